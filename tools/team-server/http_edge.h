#pragma once
// The HTTPS edge: event-driven on Asio, so a slow or hostile client costs a socket and a few
// buffers, never a thread.
#include "base/digest.h"
#include "base/result.h"
#include "reply_file.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvo::team {

struct EdgeLimits {
    std::size_t headBytes = 32768; // request line and header fields together
    std::size_t headFields = 64;
    std::chrono::milliseconds headDeadline{10000}; // from the first byte of a request to its last header
    std::chrono::milliseconds idleDeadline{30000}; // a kept-alive connection waiting for its next request
    std::size_t minBodyRate = 65536;               // bytes per second, over a whole request body
    // Replies go out in chunks of `replyChunk`, each within replyChunk ÷ minReadRate seconds (16 s):
    // a client reading slower than that, averaged over a chunk, is dropped.
    std::size_t replyChunk = 65536;
    std::size_t minReadRate = 4096;
    // Request and reply bytes held in memory by all connections at once; a request that would take
    // more is answered 503 with Retry-After.
    std::size_t memoryBudget = std::size_t{128} << 20;
    // Told of each client dropped for reading too slowly; on an I/O thread.
    std::function<void(const std::string& address)> slowReader;
    std::size_t connectionsPerAddress = 64;
    std::size_t connections = 20000;
    std::size_t requestsPerConnection = 100000;
    int ioThreads = 0; // 0: one per usable core
    // I/O threads sharing one event loop, each connection on a strand of it. With one, a thread
    // taken off its core by another process holds all its connections until it is back (tens of
    // milliseconds on a busy machine); with two, the other thread serves them meanwhile. Sharing
    // costs throughput and, on cores of its own, latency too: the threads of a loop meet on its
    // lock. The config's "threadsPerLoop".
    int threadsPerContext = 1;
    // Peers whose X-Forwarded-For is believed; they are not held to connectionsPerAddress, since
    // all their clients share their address.
    std::vector<std::string> trustedProxies;
    // Bodies longer than this are streamed to an unlinked file in `spoolFolder` instead of memory.
    std::size_t spoolAbove = 262144;
    std::string spoolFolder = "/tmp";
    // Whether storage keeps spooled body files as they are: they are then synced to disk in steps
    // while the rest arrives, so little is left to sync once the body is whole.
    bool spoolKept = false;
};

// A request body written to disk as it arrived, by a thread of the edge that also hashes it: an
// unlinked file, gone with its last holder or with the process.
struct BodyFile {
    BodyFile() = default;
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // Waits until all `size` bytes are in the file; then the lower-case hex SHA-256 of exactly
    // them, or nothing when they could not be written. Not on the I/O threads.
    std::optional<std::string> digest();

    int fd = -1;
    std::uint64_t size = 0;

    // The edge's own. What the background threads of the edge have been asked to do with the file:
    // the flags are guarded by the thread pool's queue.
    struct Followed {
        bool queued = false; // asked for or under way
        bool again = false;  // asked for again meanwhile
    };
    Followed writing, syncing;
    // Bytes on their way from the I/O thread to the file, under `mutex`.
    std::mutex mutex;
    std::condition_variable drained;
    std::deque<std::string> chunks, spare;
    std::uint64_t pending = 0; // in `chunks` or being written
    bool whole = false;        // the last chunk is among them
    bool failed = false;
    std::uint64_t written = 0;
    Sha256 sha; // by the writing thread only, until the body is whole and written
    std::optional<std::string> hex;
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
    std::shared_ptr<const ReplyFile> file; // instead of `body`
};

class HttpEdge {
public:
    // Called once per request on an I/O thread; it must call `respond` exactly once, from any thread,
    // and must not block.
    using Respond = std::function<void(HttpResponse)>;
    using Handler = std::function<void(HttpRequest&&, Respond)>;
    // The most body bytes a request may carry, told from its method and path; 0 refuses any body.
    using BodyLimit = std::function<std::size_t(const std::string& method, const std::string& path)>;
    // Asked before a body longer than EdgeLimits::spoolAbove is read, with the request's head only:
    // `decide` gets nothing to go on reading, or the answer to give instead, from any thread. So a
    // client nobody signed in cannot make the server take in and write a large body.
    using Decide = std::function<void(std::optional<HttpResponse>)>;
    using Admit = std::function<void(const HttpRequest& head, Decide decide)>;

    static Result<std::unique_ptr<HttpEdge>> create(const std::string& certFile, const std::string& keyFile,
                                                    EdgeLimits limits, BodyLimit bodyLimit, Admit admit,
                                                    Handler handler);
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
