#include "http_edge.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/ascii.h"
#include "base/cores.h"
#include "base/digest.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

namespace morvo::team {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A deadline that grows with the bytes to move, so a client slower than the minimum rate is let go.
std::chrono::milliseconds transferDeadline(const EdgeLimits& limits, std::uint64_t bytes) {
    return limits.headDeadline +
           std::chrono::milliseconds(bytes * 1000 / std::max<std::size_t>(limits.minBodyRate, 1));
}

// The usual text form, with IPv4 peers of a dual-stack socket written as IPv4.
std::string addressText(const asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_string();
    return ip.to_string();
}

std::optional<std::string> parseAddress(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    beast::error_code ec;
    auto ip = asio::ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return addressText(ip);
}

// Threads of their own that follow spooled bodies while they arrive, doing `work` with each file
// asked for, one file on one thread at a time. The I/O threads only decrypt and hand the bytes on:
// writing and hashing them is done here. Kept body files are also synced in steps, so the disk (and
// the host below a virtual one) takes most of a large body before it is whole, instead of all of it
// in the one sync durability asks for at the end.
class Follower {
public:
    using Work = std::function<void(const std::shared_ptr<BodyFile>&)>;
    Follower(BodyFile::Followed BodyFile::*flags, int threads, Work work)
        : flags_(flags), work_(std::move(work)) {
        for (int i = 0; i < std::max(1, threads); ++i)
            running_.emplace_back([this] { run(); });
    }
    ~Follower() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wanted_.notify_all();
        for (auto& t : running_)
            t.join();
    }

    // Does the work with what there is so far; once more after the round under way, if any.
    void ask(const std::shared_ptr<BodyFile>& file) {
        {
            std::lock_guard lock(mutex_);
            auto& f = (*file).*flags_;
            if (f.queued) {
                f.again = true;
                return;
            }
            f.queued = true;
            files_.push_back(file);
        }
        wanted_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wanted_.wait(lock, [this] { return stopping_ || !files_.empty(); });
            if (stopping_)
                return;
            auto file = std::move(files_.front());
            files_.pop_front();
            lock.unlock();
            work_(file);
            lock.lock();
            auto& f = (*file).*flags_;
            if (f.again) {
                f.again = false;
                files_.push_back(std::move(file));
                continue;
            }
            f.queued = false;
            // The last holder closes the file, which takes a while when it was not kept.
            lock.unlock();
            file.reset();
            lock.lock();
        }
    }

    BodyFile::Followed BodyFile::*flags_;
    Work work_;
    std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<std::shared_ptr<BodyFile>> files_;
    bool stopping_ = false;
    std::vector<std::thread> running_;
};

bool writeAll(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Followers {
    static constexpr std::uint64_t syncStep = 2 << 20;

    Followers(int writers, bool kept)
        : kept(kept),
          writer(&BodyFile::writing, writers, [this](const std::shared_ptr<BodyFile>& f) { write(f); }) {}

    // Writes and hashes the chunks handed on so far, then asks for a sync of the file when it is to
    // be kept and enough was written since the last, or the body is whole.
    void write(const std::shared_ptr<BodyFile>& file) {
        BodyFile& f = *file;
        std::unique_lock lock(f.mutex);
        std::uint64_t before = f.written;
        while (!f.chunks.empty()) {
            std::string chunk = std::move(f.chunks.front());
            f.chunks.pop_front();
            lock.unlock();
            bool ok = !f.failed && writeAll(f.fd, chunk);
            if (ok)
                f.sha.update(chunk);
            lock.lock();
            f.failed = f.failed || !ok;
            f.pending -= chunk.size();
            f.written += chunk.size();
            chunk.clear();
            f.spare.push_back(std::move(chunk));
        }
        bool done = f.whole && f.pending == 0;
        bool sync = kept && (done || f.written / syncStep != before / syncStep);
        lock.unlock();
        if (done)
            f.drained.notify_all();
        if (sync)
            syncer.ask(file);
    }

    const bool kept;
    // A failure of a sync here is met again by the sync storage makes before it keeps the file.
    Follower syncer{&BodyFile::syncing, 1, [](const std::shared_ptr<BodyFile>& f) { ::fdatasync(f->fd); }};
    Follower writer;
};

// A request body kept in memory when small, streamed to an unlinked file and hashed when large,
// so an upload is held nowhere but on disk until storage takes it.
struct SpoolBody {
    struct value_type {
        std::string text;
        std::shared_ptr<BodyFile> file;
        std::size_t spoolAbove = 0;
        std::string folder;
        Followers* followers = nullptr;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            ec = {};
            std::uint64_t n = length.value_or(0);
            if (n <= body_.spoolAbove) {
                body_.text.reserve(static_cast<std::size_t>(n));
                return;
            }
            auto file = std::make_shared<BodyFile>();
            file->fd = unlinkedFile(body_.folder);
            if (file->fd < 0) {
                ec = beast::errc::make_error_code(beast::errc::io_error);
                return;
            }
            body_.file = std::move(file);
        }

        template <class Buffers> std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            ec = {};
            std::size_t total = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                std::string_view bytes(static_cast<const char*>(b.data()), b.size());
                total += bytes.size();
                if (!body_.file) {
                    body_.text.append(bytes);
                    continue;
                }
                body_.file->size += bytes.size();
                while (!bytes.empty()) {
                    if (chunk_.capacity() < chunkSize)
                        chunk_.reserve(chunkSize);
                    std::size_t n = std::min(bytes.size(), chunkSize - chunk_.size());
                    chunk_.append(bytes.substr(0, n));
                    bytes.remove_prefix(n);
                    if (chunk_.size() == chunkSize)
                        handOn(false);
                }
            }
            return total;
        }

        void finish(beast::error_code& ec) {
            ec = {};
            if (body_.file)
                handOn(true);
        }

    private:
        static constexpr std::size_t chunkSize = 256 << 10;

        // Gives the chunk to the writing threads, taking a spare one back for the next.
        void handOn(bool whole) {
            BodyFile& f = *body_.file;
            {
                std::lock_guard lock(f.mutex);
                f.pending += chunk_.size();
                f.chunks.push_back(std::move(chunk_));
                f.whole = whole;
                chunk_.clear();
                if (!f.spare.empty()) {
                    chunk_ = std::move(f.spare.front());
                    f.spare.pop_front();
                }
            }
            body_.followers->writer.ask(body_.file);
        }

        value_type& body_;
        std::string chunk_;
    };
};

using RequestParser = http::request_parser<SpoolBody>;

} // namespace

int unlinkedFile(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string pattern = folder + "/.body-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(pattern.c_str());
    return fd;
}

BodyFile::~BodyFile() {
    if (fd >= 0)
        ::close(fd);
}

std::optional<std::string> BodyFile::digest() {
    std::unique_lock lock(mutex);
    drained.wait(lock, [this] { return whole && pending == 0; });
    if (failed)
        return std::nullopt;
    if (!hex) {
        auto value = sha.finish();
        hex = Digest::hex(ByteView(value.data(), value.size()));
    }
    spare.clear();
    return hex;
}

struct HttpEdge::Impl {
    EdgeLimits limits;
    BodyLimit bodyLimit;
    Admit admitBody;
    Handler handler;
    std::mutex mutex;
    std::unordered_map<std::string, std::size_t> perAddress;
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> closed{0};   // since memory was last handed back
    std::atomic<std::size_t> buffered{0}; // request and reply bytes held, against memoryBudget
    ssl::context tls{ssl::context::tls_server};
    std::optional<Followers> followers; // made with the I/O threads
    // A context for every few I/O threads (EdgeLimits::threadsPerContext), each running its own
    // connections from accept to close. Declared after everything a connection touches when it
    // ends, so pending connections are destroyed with the contexts while those are still there.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::size_t nextThread = 0; // touched by the accepting thread only
    int threads = 1;
    int group = 1; // EdgeLimits::threadsPerContext
    // The context each I/O thread runs; a thread left over joins the last one, so none runs alone.
    std::size_t contextOf(std::size_t thread) const { return std::min(thread / group, contexts.size() - 1); }
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> pause;
    std::optional<asio::steady_timer> trim;

    bool admit(const std::string& address) {
        std::lock_guard lock(mutex);
        if (open >= limits.connections)
            return false;
        std::size_t& n = perAddress[address];
        if (n >= limits.connectionsPerAddress && !trusted(address))
            return false;
        ++n;
        ++open;
        return true;
    }
    void release(const std::string& address) {
        ++closed;
        std::lock_guard lock(mutex);
        auto it = perAddress.find(address);
        if (it != perAddress.end() && --it->second == 0)
            perAddress.erase(it);
        --open;
    }
    void accept();

    // Takes `n` bytes of the memory budget, or nothing when that would pass it.
    bool hold(std::size_t n) {
        std::size_t now = buffered.load();
        do {
            if (now + n > limits.memoryBudget)
                return false;
        } while (!buffered.compare_exchange_weak(now, now + n));
        return true;
    }
    void unhold(std::size_t& n) {
        buffered -= n;
        n = 0;
    }

    // Each I/O thread's allocator keeps what its closed connections took (TLS state, buffers, a
    // flood's heads); hand it back to the system once a second while connections come and go.
    void trimNow() {
        trim->expires_after(1s);
        trim->async_wait([this](beast::error_code ec) {
            if (ec)
                return;
            if (closed.exchange(0) > 0)
                malloc_trim(0);
            trimNow();
        });
    }

    bool trusted(const std::string& address) const {
        return std::find(limits.trustedProxies.begin(), limits.trustedProxies.end(), address) !=
               limits.trustedProxies.end();
    }

    // Each proxy appends the address it heard from, so the list is read from its end: the first
    // entry no trusted proxy wrote about itself is the client. Anything a client wrote further left
    // is ignored, and a list that cannot be read leaves the peer's own address.
    std::string clientAddress(const std::string& peer, const http::fields& req) const {
        if (!trusted(peer))
            return peer;
        std::vector<std::string_view> hops;
        auto [from, to] = req.equal_range("X-Forwarded-For");
        for (auto field = from; field != to; ++field) {
            std::string_view v(field->value().data(), field->value().size());
            for (std::size_t start = 0; start <= v.size();) {
                std::size_t comma = std::min(v.find(',', start), v.size());
                hops.push_back(v.substr(start, comma - start));
                start = comma + 1;
            }
        }
        std::string client = peer;
        for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
            auto hop = parseAddress(*it);
            if (!hop)
                return peer;
            client = *hop;
            if (!trusted(client))
                break;
        }
        return client;
    }
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, HttpEdge::Impl& edge, std::string address)
        : stream_(std::move(socket), edge.tls), edge_(edge), address_(std::move(address)) {}
    ~Connection() {
        edge_.unhold(held_);
        edge_.release(address_);
    }

    void start() {
        beast::error_code ec;
        lowest().socket().set_option(tcp::no_delay(true), ec);
        lowest().expires_after(edge_.limits.headDeadline);
        stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code e) {
            if (!e)
                self->awaitRequest(true);
        });
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // Waits for the first byte of the next request, then gives the whole head its own deadline.
    void awaitRequest(bool first) {
        if (buffer_.size() > 0)
            return readHead();
        lowest().expires_after(first ? edge_.limits.headDeadline : edge_.limits.idleDeadline);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec)
                                        return;
                                    self->buffer_.commit(n);
                                    self->readHead();
                                });
    }

    void readHead() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(edge_.limits.headBytes));
        // The body's own limit depends on the route, known only once the head is read; until then
        // the parser must not judge the declared length itself.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        lowest().expires_after(edge_.limits.headDeadline);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
    }

    void onHead(beast::error_code ec) {
        if (ec == http::error::header_limit)
            return refuse(431, "the request head is too large");
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == ssl::error::stream_truncated)
            return;
        if (ec)
            return refuse(400, "malformed request");
        auto& req = parser_->get();
        if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > edge_.limits.headFields)
            return refuse(431, "the request head has too many fields");
        if (req.count(http::field::transfer_encoding) > 0)
            return refuse(411, "a request body needs a Content-Length");
        // RFC 9112: none in HTTP/1.1, or two in any version, is a 400; a proxy and this server could
        // otherwise each take a different one.
        if (std::size_t hosts = req.count(http::field::host);
            hosts > 1 || (hosts == 0 && req.version() >= 11))
            return refuse(400, "a request needs exactly one Host header");
        std::string target(req.target());
        std::size_t q = target.find('?');
        request_ = HttpRequest{};
        request_.method = std::string(req.method_string());
        request_.path = target.substr(0, q);
        request_.query = q == std::string::npos ? std::string() : target.substr(q + 1);
        request_.authorization = std::string(req[http::field::authorization]);
        request_.address = edge_.clientAddress(address_, req);
        keepAlive_ = req.keep_alive() && ++served_ < edge_.limits.requestsPerConnection;

        std::uint64_t length = parser_->content_length().value_or(0);
        if (length == 0)
            return dispatch();
        std::size_t limit = edge_.bodyLimit(request_.method, request_.path);
        if (length > limit)
            return refuse(413, "the request body is too large");
        // A body kept in memory is held against the budget until its reply is written.
        if (length <= edge_.limits.spoolAbove && !edge_.hold(static_cast<std::size_t>(length)))
            return answerInstead(busy());
        if (length <= edge_.limits.spoolAbove)
            held_ = static_cast<std::size_t>(length);
        parser_->body_limit(limit);
        parser_->get().body().spoolAbove = edge_.limits.spoolAbove;
        parser_->get().body().folder = edge_.limits.spoolFolder;
        parser_->get().body().followers = &*edge_.followers;
        lowest().expires_after(transferDeadline(edge_.limits, length));
        const bool large = length > edge_.limits.spoolAbove;
        if (large && edge_.admitBody) {
            auto self = shared_from_this();
            return edge_.admitBody(request_, [self](std::optional<HttpResponse> answer) {
                asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
                    if (answer)
                        return self->answerInstead(std::move(*answer));
                    self->startBody(true);
                });
            });
        }
        startBody(large);
    }

    void startBody(bool large) {
        // Beast reads only as much as the buffer holds spare, which after a head is a few KiB: a
        // large body would come in 4 KiB reads, each a write to the spool file and a trip through
        // the event loop.
        if (large)
            buffer_.reserve(buffer_.max_size());
        auto expect = parser_->get()[http::field::expect];
        if (Ascii::equalIgnoringCase(std::string_view(expect.data(), expect.size()), "100-continue")) {
            auto going = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            return http::async_write(stream_, *going,
                                     [self = shared_from_this(), going](beast::error_code e, std::size_t) {
                                         if (!e)
                                             self->readBody();
                                     });
        }
        readBody();
    }

    // Read by parts: while the writing threads are behind with this body (a slow disk), reading
    // waits, so what is on its way to the file stays bounded.
    void readBody() {
        if (auto& file = parser_->get().body().file; file && backlog(*file) > maxBacklog) {
            pause_.expires_after(1ms);
            return pause_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec)
                    self->readBody();
            });
        }
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec == http::error::body_limit)
                                      return self->refuse(413, "the request body is too large");
                                  if (ec == beast::errc::io_error)
                                      return self->refuse(500, "storage failure");
                                  if (ec)
                                      return;
                                  if (!self->parser_->is_done())
                                      return self->readBody();
                                  self->dispatch();
                              });
    }

    static constexpr std::uint64_t maxBacklog = 4 << 20;
    static std::uint64_t backlog(BodyFile& f) {
        std::lock_guard lock(f.mutex);
        return f.pending;
    }

    void dispatch() {
        request_.body = std::move(parser_->get().body().text);
        request_.file = std::move(parser_->get().body().file);
        parser_.reset();
        // What a large body made the buffer grow to is not kept while the connection waits.
        buffer_.shrink_to_fit();
        lowest().expires_never();
        auto self = shared_from_this();
        edge_.handler(std::move(request_), [self](HttpResponse r) {
            asio::post(self->stream_.get_executor(),
                       [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
        });
    }

    // An answer the edge gives itself; the rest of the request is never read, so the connection ends.
    void refuse(int status, std::string_view why) {
        HttpResponse r;
        r.status = status;
        r.body = "{\"error\":\"" + std::string(why) + "\"}";
        answerInstead(std::move(r));
    }
    void answerInstead(HttpResponse r) {
        keepAlive_ = false;
        linger_ = true;
        write(std::move(r));
    }

    static constexpr std::size_t smallReply = 16384;

    static HttpResponse busy() {
        HttpResponse r;
        r.status = 503;
        r.body = "{\"error\":\"the server is busy; try again shortly\"}";
        r.headers.emplace_back("Retry-After", "2");
        return r;
    }

    // The head, then the body in chunks of limits.replyChunk, from memory or read from its file as it
    // goes: each chunk is written within the time the minimum read rate gives it, so a client that
    // stops reading holds a chunk for that long, never a whole copy for minutes.
    void write(HttpResponse r) {
        // The request's body is gone by now; what the reply holds while it goes out is held instead.
        edge_.unhold(held_);
        // A small reply is always sent: it may tell of a change already made (a stored upload),
        // and it costs what a connection does. Large ones come only from reads, which can be asked again.
        std::size_t hold = r.file ? edge_.limits.replyChunk : r.body.size();
        if (hold <= smallReply)
            edge_.buffered += hold;
        else if (!edge_.hold(hold)) {
            r = busy();
            hold = 0;
        }
        held_ = hold;
        http::response<http::empty_body> res{static_cast<http::status>(r.status), 11};
        res.set(http::field::server, "morvo-team-server");
        res.set(http::field::content_type, r.type);
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        for (auto& [name, value] : r.headers)
            res.set(name, value);
        res.keep_alive(keepAlive_);
        reply_ = std::move(r);
        total_ = reply_.file ? reply_.file->size : reply_.body.size();
        res.content_length(total_);
        std::ostringstream head;
        head << res.base();
        head_ = head.str();
        sent_ = 0;
        sendMore();
    }

    void sendMore() {
        const std::size_t step = std::max<std::size_t>(edge_.limits.replyChunk, 1);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(step, total_ - sent_));
        std::string_view part;
        if (reply_.file) {
            chunk_.resize(n);
            for (std::size_t done = 0; done < n;) {
                ssize_t got = ::pread(reply_.file->fd, chunk_.data() + done, n - done,
                                      static_cast<off_t>(sent_ + done));
                if (got < 0 && errno == EINTR)
                    continue;
                // The file cannot be read (or was cut short): the reply cannot be finished.
                if (got <= 0)
                    return lowest().close();
                done += static_cast<std::size_t>(got);
            }
            part = chunk_;
        } else {
            part = std::string_view(reply_.body).substr(static_cast<std::size_t>(sent_), n);
        }
        // One buffer per write: the TLS stream writes nothing of a sequence that starts with an
        // empty buffer before a large one. The head goes with the first chunk, in one record when small.
        asio::const_buffer out = asio::buffer(part.data(), part.size());
        if (!head_.empty()) {
            head_.append(part);
            out = asio::buffer(head_);
        }
        lowest().expires_after(
            std::chrono::milliseconds(step * 1000 / std::max<std::size_t>(edge_.limits.minReadRate, 1)));
        // The completion condition is spelled out: a handler alone would be taken for one.
        asio::async_write(stream_, out, asio::transfer_all(),
                          [self = shared_from_this(), n](beast::error_code ec, std::size_t) {
                              if (ec) {
                                  if (ec == beast::error::timeout && self->edge_.limits.slowReader)
                                      self->edge_.limits.slowReader(self->address_);
                                  return;
                              }
                              self->head_.clear();
                              self->sent_ += n;
                              if (self->sent_ < self->total_)
                                  return self->sendMore();
                              self->written();
                          });
    }

    void written() {
        edge_.unhold(held_);
        reply_ = HttpResponse{};
        std::string().swap(chunk_);
        std::string().swap(head_);
        if (keepAlive_)
            return awaitRequest(false);
        if (linger_)
            return drain(0);
        lowest().expires_after(5s);
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->lowest().close(); });
    }

    // After a refusal the client may still be sending the body it announced: read and drop it for
    // a short while, so it sees the answer instead of a reset connection.
    void drain(std::size_t dropped) {
        if (dropped == 0)
            lingerEnd_ = std::chrono::steady_clock::now() + edge_.limits.headDeadline / 2;
        if (dropped > 2 * 25165824 || std::chrono::steady_clock::now() >= lingerEnd_)
            return lowest().close();
        lowest().expires_after(std::min<std::chrono::steady_clock::duration>(
            500ms, lingerEnd_ - std::chrono::steady_clock::now()));
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(65536),
                                [self = shared_from_this(), dropped](beast::error_code ec, std::size_t n) {
                                    if (ec)
                                        return self->lowest().close();
                                    self->drain(dropped + n + 1);
                                });
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    HttpEdge::Impl& edge_;
    std::string address_;
    beast::flat_buffer buffer_{65536};
    asio::steady_timer pause_{stream_.get_executor()};
    std::optional<RequestParser> parser_;
    HttpResponse reply_;
    std::string head_;  // of the reply, until it is written with its first chunk
    std::string chunk_; // read from the reply's file
    std::uint64_t total_ = 0, sent_ = 0;
    std::size_t held_ = 0; // of the memory budget
    HttpRequest request_;
    bool keepAlive_ = false;
    bool linger_ = false;
    std::chrono::steady_clock::time_point lingerEnd_;
    std::size_t served_ = 0;
};

} // namespace

void HttpEdge::Impl::accept() {
    // Connections go round the threads, so a context gets its share by its threads.
    auto& context = *contexts[contextOf(nextThread++ % static_cast<std::size_t>(threads))];
    auto home = group > 1 ? asio::any_io_executor(asio::make_strand(context))
                          : asio::any_io_executor(context.get_executor());
    acceptor->async_accept(home, [this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor->is_open())
            return;
        if (ec) {
            // Out of descriptors or a similar passing want: try again shortly instead of spinning.
            pause->expires_after(50ms);
            pause->async_wait([this](beast::error_code) { accept(); });
            return;
        }
        beast::error_code peerError;
        auto peer = socket.remote_endpoint(peerError);
        std::string address = peerError ? std::string() : addressText(peer.address());
        // A refused connection is simply closed: answering it would cost a TLS handshake.
        if (!peerError && admit(address))
            std::make_shared<Connection>(std::move(socket), *this, address)->start();
        accept();
    });
}

HttpEdge::HttpEdge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpEdge::~HttpEdge() {
    stop();
}

Result<std::unique_ptr<HttpEdge>> HttpEdge::create(const std::string& certFile, const std::string& keyFile,
                                                   EdgeLimits limits, BodyLimit bodyLimit, Admit admit,
                                                   Handler handler) {
    auto impl = std::make_shared<Impl>();
    impl->limits = limits;
    impl->bodyLimit = std::move(bodyLimit);
    impl->admitBody = std::move(admit);
    impl->handler = std::move(handler);
    int threads = limits.ioThreads > 0 ? limits.ioThreads : static_cast<int>(availableCores());
    impl->threads = threads;
    impl->group = std::max(1, limits.threadsPerContext);
    int loops = std::max(1, threads / impl->group);
    for (int i = 0; i < loops; ++i)
        impl->contexts.push_back(
            std::make_unique<asio::io_context>(i + 1 < loops ? impl->group : threads - i * impl->group));
    // A writer for every four I/O threads: each writes and hashes at several times what one I/O
    // thread decrypts.
    impl->followers.emplace(std::max(1, threads / 4), limits.spoolKept);
    impl->acceptor.emplace(*impl->contexts.front());
    impl->pause.emplace(*impl->contexts.front());
    impl->trim.emplace(*impl->contexts.front());
    beast::error_code ec;
    impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                          ssl::context::single_dh_use);
    // TLS 1.2 with forward secrecy and authenticated encryption only, in this order rather than the
    // client's; TLS 1.3 has nothing else to offer.
    SSL_CTX_set_options(impl->tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(impl->tls.native_handle(),
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
        return fail("cannot set the TLS 1.2 suites");
    impl->tls.use_certificate_chain_file(certFile, ec);
    if (!ec)
        impl->tls.use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec)
        return fail("cannot load the server certificate");
    return std::unique_ptr<HttpEdge>(new HttpEdge(std::move(impl)));
}

Result<int> HttpEdge::bind(const std::string& address, int port) {
    beast::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec)
        return fail("cannot listen on " + address + ": not an address");
    tcp::endpoint at(ip, static_cast<unsigned short>(port));
    auto& a = *impl_->acceptor;
    a.open(at.protocol(), ec);
    if (!ec)
        a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        a.bind(at, ec);
    if (!ec)
        a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        a.close(ec);
        return fail("cannot listen on " + address + ":" + std::to_string(port));
    }
    return static_cast<int>(a.local_endpoint().port());
}

void HttpEdge::run() {
    impl_->accept();
    impl_->trimNow();
    auto& contexts = impl_->contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    for (auto& c : contexts)
        busy.push_back(asio::make_work_guard(*c));
    std::vector<std::thread> threads;
    for (int i = 1; i < impl_->threads; ++i)
        threads.emplace_back(
            [c = contexts[impl_->contextOf(static_cast<std::size_t>(i))].get()] { c->run(); });
    contexts.front()->run();
    // The listening socket failed or stop was called: the others end too.
    for (auto& c : contexts)
        c->stop();
    for (auto& t : threads)
        t.join();
}

void HttpEdge::stop() {
    if (impl_)
        for (auto& c : impl_->contexts)
            c->stop();
}

std::size_t HttpEdge::openConnections() const {
    return impl_->open.load();
}

} // namespace morvo::team
