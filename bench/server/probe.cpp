// Latency probe: GETs one path over HTTPS keep-alive at a fixed rate, whatever the answers take, and
// times each request from when it was due to be sent, not from when it could be: a stalled server
// delays every request due meanwhile, and all of that delay is counted (no coordinated omission).
//
// usage: morvo-bench-probe PORT PATH RATE SECONDS CONNECTIONS [HEADER...]
// Prints one line: "sent N errors E p50 A p90 B p99 C p999 D max M" (milliseconds).
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

std::int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleepUntil(std::int64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

struct Link {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string pending; // bytes read past the last answer

    void close() {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
        ssl = nullptr;
        fd = -1;
        pending.clear();
    }

    bool open(SSL_CTX* ctx, int port) {
        close();
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // An address of its own, so the load's connections do not count against the probe's.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            std::perror("connect");
            return false;
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        if (SSL_connect(ssl) == 1)
            return true;
        ERR_print_errors_fp(stderr);
        return false;
    }

    // One whole answer with a Content-Length; false when the connection failed or the status is not 200.
    bool exchange(const std::string& request) {
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0)
            return false;
        std::size_t headEnd;
        char chunk[16384];
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            pending.append(chunk, static_cast<std::size_t>(n));
        }
        std::string head = pending.substr(0, headEnd);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::size_t at = head.find("\r\ncontent-length:");
        if (at == std::string::npos)
            return false;
        std::size_t total = headEnd + 4 + std::strtoull(head.c_str() + at + 17, nullptr, 10);
        while (pending.size() < total) {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            pending.append(chunk, static_cast<std::size_t>(n));
        }
        bool ok = head.compare(0, 12, "http/1.1 200") == 0;
        pending.erase(0, total);
        return ok;
    }
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s PORT PATH RATE SECONDS CONNECTIONS [HEADER...]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    std::string path = argv[2];
    double rate = std::atof(argv[3]);
    double seconds = std::atof(argv[4]);
    int connections = std::max(1, std::atoi(argv[5]));
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 6; i < argc; ++i)
        request += std::string(argv[i]) + "\r\n";
    request += "\r\n";

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    std::vector<Link> links(static_cast<std::size_t>(connections));
    for (auto& l : links)
        if (!l.open(ctx, port)) {
            std::fprintf(stderr, "cannot connect to port %d\n", port);
            return 1;
        }
    auto total = static_cast<std::int64_t>(rate * seconds);
    double interval = 1e9 / rate;
    // Each connection takes every n-th due time, so one slow answer delays only its own turns.
    std::vector<std::vector<double>> times(links.size());
    std::vector<std::vector<std::pair<double, std::int64_t>>> slow(links.size());
    std::atomic<std::int64_t> errors{0};
    std::int64_t start = nowNs() + 100000000;
    std::vector<std::thread> threads;
    for (std::size_t j = 0; j < links.size(); ++j)
        threads.emplace_back([&, j] {
            Link& link = links[j];
            for (std::int64_t k = static_cast<std::int64_t>(j); k < total; k += connections) {
                std::int64_t due = start + static_cast<std::int64_t>(static_cast<double>(k) * interval);
                sleepUntil(due);
                if (!link.exchange(request)) {
                    ++errors;
                    if (!link.open(ctx, port))
                        return;
                    continue;
                }
                times[j].push_back(static_cast<double>(nowNs() - due) / 1e6);
                slow[j].emplace_back(times[j].back(), due);
            }
        });
    for (auto& t : threads)
        t.join();
    std::vector<double> all;
    for (auto& t : times)
        all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    // PROBE_WORST=n prints the n slowest requests to stderr with when they were due, to be matched
    // with a trace of the server (perf record -k CLOCK_MONOTONIC).
    if (const char* worst = std::getenv("PROBE_WORST")) {
        std::vector<std::tuple<double, std::int64_t, std::size_t>> each;
        for (std::size_t j = 0; j < slow.size(); ++j)
            for (auto& [ms, due] : slow[j])
                each.emplace_back(ms, due, j);
        std::sort(each.rbegin(), each.rend());
        for (std::size_t i = 0; i < each.size() && i < std::strtoul(worst, nullptr, 10); ++i)
            std::fprintf(stderr, "slow %.3f ms due %.6f connection %zu\n", std::get<0>(each[i]),
                         static_cast<double>(std::get<1>(each[i])) / 1e9, std::get<2>(each[i]));
    }
    std::printf("sent %zu errors %lld p50 %.3f p90 %.3f p99 %.3f p999 %.3f max %.3f\n", all.size(),
                static_cast<long long>(errors.load()), percentile(all, 0.5), percentile(all, 0.9),
                percentile(all, 0.99), percentile(all, 0.999), all.empty() ? 0.0 : all.back());
    for (auto& l : links)
        l.close();
    SSL_CTX_free(ctx);
    return 0;
}
