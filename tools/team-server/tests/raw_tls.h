#pragma once
// A bare TLS connection for sending exactly the bytes a hostile client would.
#include "base/ascii.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace morvo::team::testing {

class RawTls {
public:
    // Connects from `from` (a loopback address) to 127.0.0.1:port and shakes hands; ok() tells.
    // With `tls12Ciphers`, offers TLS 1.2 and those suites only.
    explicit RawTls(int port, const char* from = "127.0.0.1", const char* tls12Ciphers = nullptr) {
        // Writing to a connection the server has closed is what some tests expect, not a crash.
        std::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (tls12Ciphers && (SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
                             SSL_CTX_set_cipher_list(ctx_, tls12Ciphers) != 1))
            return;
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Only a guard against a test hanging for ever; no assertion is made on time.
        timeval guard{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~RawTls() {
        if (ssl_)
            SSL_free(ssl_);
        if (fd_ >= 0)
            close(fd_);
        SSL_CTX_free(ctx_);
    }
    RawTls(const RawTls&) = delete;
    RawTls& operator=(const RawTls&) = delete;

    bool ok() const { return ok_; }
    std::string cipher() const { return ok_ ? SSL_get_cipher_name(ssl_) : ""; }
    bool send(const std::string& bytes) {
        return ok_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                          static_cast<int>(bytes.size());
    }
    // Reads one response with a Content-Length body; its status, or 0 when the connection ended first.
    int response(std::string* body = nullptr) {
        while (true) {
            size_t end = in_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                size_t at = lowerHead(end).find("\r\ncontent-length:");
                if (at != std::string::npos)
                    length = std::stoul(in_.substr(at + 17));
                if (in_.size() >= end + 4 + length) {
                    int status = std::stoi(in_.substr(9, 3));
                    head_ = lowerHead(end);
                    if (body)
                        *body = in_.substr(end + 4, length);
                    in_.erase(0, end + 4 + length);
                    if (status == 100)
                        continue;
                    return status;
                }
            }
            if (!fill())
                return 0;
        }
    }
    // Reads up to the end of a response's head; its status, or 0 when the connection ended first.
    // The body's bytes read with it are kept for readAll.
    int readHead() {
        while (in_.find("\r\n\r\n") == std::string::npos)
            if (!fill())
                return 0;
        size_t end = in_.find("\r\n\r\n");
        head_ = lowerHead(end);
        int status = std::stoi(in_.substr(9, 3));
        in_.erase(0, end + 4);
        return status;
    }
    // Every byte until the connection ends (or the guard runs out), after those read so far.
    std::string readAll() {
        while (fill()) {
        }
        return std::move(in_);
    }
    // The head of the last response read, in lower case.
    const std::string& head() const { return head_; }
    // True when the server ended the connection (rather than the guard running out).
    bool closedByServer() {
        while (fill())
            in_.clear();
        return !timedOut_;
    }

private:
    std::string lowerHead(size_t end) const { return Ascii::lower(in_.substr(0, end)); }
    bool fill() {
        if (!ok_)
            return false;
        char buf[16384];
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) {
            int e = SSL_get_error(ssl_, n);
            timedOut_ = e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
            return false;
        }
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
    bool timedOut_ = false;
    std::string in_;
    std::string head_;
};

} // namespace morvo::team::testing
