#pragma once
// The HTTPS edge: event-driven on Asio, so a slow or hostile client costs a socket and a few
// buffers, never a thread.
#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvo::team {

// The cores this process may run on: its affinity mask (taskset, a container's cpuset), which
// std::thread::hardware_concurrency ignores. More busy threads than cores only queue behind each other.
int usableCores();

struct EdgeLimits {
    std::size_t headBytes = 32768; // request line and header fields together
    std::size_t headFields = 64;
    std::chrono::milliseconds headDeadline{10000}; // from the first byte of a request to its last header
    std::chrono::milliseconds idleDeadline{30000}; // a kept-alive connection waiting for its next request
    std::size_t minBodyRate = 65536;               // bytes per second, over a whole body in or out
    std::size_t connectionsPerAddress = 64;
    std::size_t connections = 20000;
    std::size_t requestsPerConnection = 100000;
    int ioThreads = 0; // 0: one per usable core
    // I/O threads sharing one event loop, each connection on a strand of it. With one, a thread
    // taken off its core by another process holds all its connections until it is back (tens of
    // milliseconds on a busy machine); with two, the other thread serves them meanwhile. More
    // cost throughput: the threads of a loop meet on its lock.
    int threadsPerContext = 2;
    // Peers whose X-Forwarded-For is believed; they are not held to connectionsPerAddress, since
    // all their clients share their address.
    std::vector<std::string> trustedProxies;
    // Bodies longer than this are streamed to an unlinked file in `spoolFolder` instead of memory.
    std::size_t spoolAbove = 262144;
    std::string spoolFolder = "/tmp";
};

// A request body written to disk as it arrived, hashed on the way: an unlinked file, gone with its
// last holder or with the process.
struct BodyFile {
    BodyFile() = default;
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    int fd = -1;
    std::uint64_t size = 0;
    std::string sha256; // lower-case hex, of exactly these bytes
};

struct HttpRequest {
    std::string method;
    std::string path;  // without the query, not decoded
    std::string query; // after "?", not decoded
    std::string authorization;
    std::string address;            // the client's address, as forwarded by a trusted proxy or the peer's own
    std::string body;               // bodies up to EdgeLimits::spoolAbove
    std::shared_ptr<BodyFile> file; // larger ones, instead of `body`
};

struct HttpResponse {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class HttpEdge {
public:
    // Called once per request on an I/O thread; it must call `respond` exactly once, from any thread,
    // and must not block.
    using Respond = std::function<void(HttpResponse)>;
    using Handler = std::function<void(HttpRequest&&, Respond)>;
    // The most body bytes a request may carry, told from its method and path; 0 refuses any body.
    using BodyLimit = std::function<std::size_t(const std::string& method, const std::string& path)>;

    static Result<std::unique_ptr<HttpEdge>> create(const std::string& certFile, const std::string& keyFile,
                                                    EdgeLimits limits, BodyLimit bodyLimit, Handler handler);
    ~HttpEdge();

    // Binds and listens (port 0 picks a free one); returns the port.
    Result<int> bind(const std::string& address, int port);
    // Serves on the calling thread and the I/O threads until stop.
    void run();
    // Safe from any thread, also before run; run returns soon after.
    void stop();

    // Connections open now.
    std::size_t openConnections() const;

    // Public so the connections, kept to the source file, can reach it.
    struct Impl;

private:
    explicit HttpEdge(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace morvo::team
