#include "http_edge.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace morvo::team {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A deadline that grows with the bytes to move, so a client slower than the minimum rate is let go.
std::chrono::milliseconds transferDeadline(const EdgeLimits& limits, std::uint64_t bytes) {
    return limits.headDeadline +
           std::chrono::milliseconds(bytes * 1000 / std::max<std::size_t>(limits.minBodyRate, 1));
}

} // namespace

struct HttpEdge::Impl {
    EdgeLimits limits;
    BodyLimit bodyLimit;
    Handler handler;
    std::mutex mutex;
    std::unordered_map<std::string, std::size_t> perAddress;
    std::atomic<std::size_t> open{0};
    ssl::context tls{ssl::context::tls_server};
    // Declared after everything a connection touches when it ends, so pending connections are
    // destroyed with the context while those are still there.
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer pause{ioc};

    bool admit(const std::string& address) {
        std::lock_guard lock(mutex);
        if (open >= limits.connections)
            return false;
        std::size_t& n = perAddress[address];
        if (n >= limits.connectionsPerAddress)
            return false;
        ++n;
        ++open;
        return true;
    }
    void release(const std::string& address) {
        std::lock_guard lock(mutex);
        auto it = perAddress.find(address);
        if (it != perAddress.end() && --it->second == 0)
            perAddress.erase(it);
        --open;
    }
    void accept();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, HttpEdge::Impl& edge, std::string address)
        : stream_(std::move(socket), edge.tls), edge_(edge), address_(std::move(address)) {}
    ~Connection() { edge_.release(address_); }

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
        std::string target(req.target());
        std::size_t q = target.find('?');
        request_ = HttpRequest{};
        request_.method = std::string(req.method_string());
        request_.path = target.substr(0, q);
        request_.query = q == std::string::npos ? std::string() : target.substr(q + 1);
        request_.authorization = std::string(req[http::field::authorization]);
        request_.address = address_;
        keepAlive_ = req.keep_alive() && ++served_ < edge_.limits.requestsPerConnection;

        std::uint64_t length = parser_->content_length().value_or(0);
        if (length == 0)
            return dispatch();
        std::size_t limit = edge_.bodyLimit(request_.method, request_.path);
        if (length > limit)
            return refuse(413, "the request body is too large");
        parser_->body_limit(limit);
        lowest().expires_after(transferDeadline(edge_.limits, length));
        auto expect = req[http::field::expect];
        if (sameWord(std::string_view(expect.data(), expect.size()), "100-continue")) {
            auto going = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            return http::async_write(stream_, *going,
                                     [self = shared_from_this(), going](beast::error_code e, std::size_t) {
                                         if (!e)
                                             self->readBody();
                                     });
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec == http::error::body_limit)
                                 return self->refuse(413, "the request body is too large");
                             if (ec)
                                 return;
                             self->dispatch();
                         });
    }

    void dispatch() {
        request_.body = std::move(parser_->get().body());
        parser_.reset();
        lowest().expires_never();
        auto self = shared_from_this();
        edge_.handler(std::move(request_), [self](HttpResponse r) {
            asio::post(self->stream_.get_executor(),
                       [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
        });
    }

    // An answer the edge gives itself; the rest of the request is never read, so the connection ends.
    void refuse(int status, std::string_view why) {
        keepAlive_ = false;
        linger_ = true;
        HttpResponse r;
        r.status = status;
        r.body = "{\"error\":\"" + std::string(why) + "\"}";
        write(std::move(r));
    }

    void write(HttpResponse r) {
        response_.emplace(static_cast<http::status>(r.status), 11);
        auto& res = *response_;
        res.set(http::field::server, "morvo-team-server");
        res.set(http::field::content_type, r.type);
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        for (auto& [name, value] : r.headers)
            res.set(name, value);
        res.body() = std::move(r.body);
        res.keep_alive(keepAlive_);
        res.prepare_payload();
        lowest().expires_after(transferDeadline(edge_.limits, res.body().size()));
        http::async_write(stream_, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            bool again = self->keepAlive_;
            self->response_.reset();
            if (again)
                return self->awaitRequest(false);
            if (self->linger_)
                return self->drain(0);
            self->lowest().expires_after(5s);
            self->stream_.async_shutdown([self](beast::error_code) { self->lowest().close(); });
        });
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
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    HttpRequest request_;
    bool keepAlive_ = false;
    bool linger_ = false;
    std::chrono::steady_clock::time_point lingerEnd_;
    std::size_t served_ = 0;
};

} // namespace

void HttpEdge::Impl::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors or a similar passing want: try again shortly instead of spinning.
            pause.expires_after(50ms);
            pause.async_wait([this](beast::error_code) { accept(); });
            return;
        }
        beast::error_code peerError;
        auto peer = socket.remote_endpoint(peerError);
        std::string address = peerError ? std::string() : peer.address().to_string();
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
                                                   EdgeLimits limits, BodyLimit bodyLimit, Handler handler) {
    auto impl = std::make_shared<Impl>();
    impl->limits = limits;
    impl->bodyLimit = std::move(bodyLimit);
    impl->handler = std::move(handler);
    beast::error_code ec;
    impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                          ssl::context::single_dh_use);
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
    auto& a = impl_->acceptor;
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
    int n = impl_->limits.ioThreads > 0 ? impl_->limits.ioThreads
                                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (int i = 1; i < n; ++i)
        threads.emplace_back([this] { impl_->ioc.run(); });
    impl_->ioc.run();
    for (auto& t : threads)
        t.join();
}

void HttpEdge::stop() {
    if (impl_)
        impl_->ioc.stop();
}

std::size_t HttpEdge::openConnections() const {
    return impl_->open.load();
}

} // namespace morvo::team
