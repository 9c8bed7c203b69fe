// morvo-team-server: the team library server and sign-in site.
#include "base/files.h"
#include "certificates.h"
#include "credentials.h"
#include "team_server.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage: morvo-team-server [--config FILE] [--port N]\n"
        "       morvo-team-server hash-password   (reads the password from standard input)\n"
        "       morvo-team-server [--config FILE] revoke ACCOUNT   (ends every session of ACCOUNT)\n"
        "       morvo-team-server [--config FILE] print-ca   (prints the CA certificate clients trust)\n");
    return 2;
}

std::string urlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

int main(int argc, char** argv) {
    // Lines of the shared code join the server's own on standard error, in the same form.
    morvo::Log::setSink(std::make_shared<morvo::team::BaseLogLines>());
    std::string configPath = "team-server.json";
    int port = -1;
    std::optional<std::string> revoke;
    bool printCa = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "hash-password" && argc == 2) {
            std::string password;
            if (!std::getline(std::cin, password) || password.empty()) {
                std::fprintf(stderr, "morvo-team-server: no password given\n");
                return 1;
            }
            std::printf("%s\n", morvo::team::Credentials::hashPassword(password).c_str());
            return 0;
        }
        if (arg == "--config" && i + 1 < argc)
            configPath = argv[++i];
        else if (arg == "revoke" && i + 1 < argc && !revoke && !printCa)
            revoke = argv[++i];
        else if (arg == "print-ca" && !revoke && !printCa)
            printCa = true;
        else if (arg == "--port" && i + 1 < argc) {
            try {
                port = std::stoi(argv[++i]);
            } catch (...) {
                return usage();
            }
            if (port < 0 || port > 65535)
                return usage();
        } else
            return usage();
    }

    // Buffers of large copies are mapped on their own and unmapped when freed, so the resident size
    // falls back after uploads instead of staying with the allocator's free lists.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    auto config = morvo::team::ServerConfig::load(configPath);
    if (!config) {
        std::fprintf(stderr, "morvo-team-server: %s\n", config.error().text.c_str());
        return 1;
    }
    if (printCa) {
        // Made here as at a first start when there is none yet, so it can be handed out before.
        if (port >= 0)
            return usage();
        auto certs = morvo::team::Certificates::ensure(config->dataFolder / "tls", config->hostNames);
        if (!certs) {
            std::fprintf(stderr, "morvo-team-server: %s\n", certs.error().text.c_str());
            return 1;
        }
        auto pem = morvo::Files::readText(certs->ca, 1 << 20);
        if (!pem) {
            std::fprintf(stderr, "morvo-team-server: %s\n", pem.error().text.c_str());
            return 1;
        }
        std::fputs(pem->c_str(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (revoke) {
        if (port >= 0)
            return usage();
        auto ended = morvo::team::TeamServer::revoke(*config, *revoke);
        if (!ended) {
            std::fprintf(stderr, "morvo-team-server: %s\n", ended.error().text.c_str());
            return 1;
        }
        std::printf("%d session%s of %s ended\n", *ended, *ended == 1 ? "" : "s", revoke->c_str());
        return 0;
    }
    if (port >= 0)
        config->port = port;
    std::string address = config->address;
    std::string host = config->hostNames.front();

    // Signals are taken by one thread so the server threads never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto server = morvo::team::TeamServer::create(std::move(*config));
    if (!server) {
        std::fprintf(stderr, "morvo-team-server: %s\n", server.error().text.c_str());
        return 1;
    }
    auto bound = (*server)->bind();
    if (!bound) {
        std::fprintf(stderr, "morvo-team-server: %s\n", bound.error().text.c_str());
        return 1;
    }
    std::printf("CA file: %s\n", (*server)->certificates().ca.c_str());
    std::printf("Listening on https://%s:%d/ (%s)\n", urlHost(host).c_str(), *bound, address.c_str());
    std::fflush(stdout);

    std::thread waiter([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        (*server)->stop();
    });
    (*server)->run();
    // run also ends when the listening socket fails; wake the waiter so the process can end.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 0;
}
