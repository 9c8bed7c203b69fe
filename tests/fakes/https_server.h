#pragma once
// A real HTTPS server on loopback for tests, with a certificate authority and a "localhost"
// certificate made for the run.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace morvo::test {

// A CA and a server certificate for "localhost" and 127.0.0.1, written as PEM files in `folder`.
struct TestCertificates {
    explicit TestCertificates(const std::filesystem::path& folder);
    std::filesystem::path caFile, certFile, keyFile;
};

class TestHttpsServer {
public:
    TestHttpsServer();
    ~TestHttpsServer();
    // Register handlers before start(): server().Get("/path", ...), Post, ...
    httplib::SSLServer& server() { return *server_; }
    // Binds a free loopback port and serves on a thread.
    void start();
    void stop();
    int port() const { return port_; }
    // "https://localhost:PORT"
    std::string origin() const;
    const std::filesystem::path& caFile() const { return certs_->caFile; }

private:
    std::filesystem::path folder_;
    std::unique_ptr<TestCertificates> certs_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace morvo::test
