#include "platform/linux/curl_transport.h"

#include "fakes/fake_platform.h"
#include "fakes/https_server.h"

#include <gtest/gtest.h>

#include <atomic>

namespace morvo {
namespace {
using namespace std::chrono_literals;

struct CurlFixture : ::testing::Test {
    void SetUp() override {
        server.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("hi " + req.get_header_value("X-Who"), "text/plain");
        });
        server.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(req.body, "application/octet-stream");
        });
        server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/hello");
        });
        // Holds its reply until the test lets go, so a request cancelled meanwhile can only end
        // as cancelled if the cancellation really stops the transfer.
        server.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            ++slowArrivals;
            for (int i = 0; i < 3000 && !release; ++i)
                std::this_thread::sleep_for(10ms);
            res.set_content("late", "text/plain");
        });
        server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'x'), "text/plain");
        });
        // Promises 4096 bytes and closes after ten.
        server.server().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(4096, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("0123456789", 10);
                return false;
            });
        });
        server.start();
    }
    void TearDown() override { release = true; }

    HttpResult fetch(HttpTransport& http, HttpRequest r, Delivery d = Delivery::Main) {
        std::optional<HttpResult> out;
        std::atomic<bool> done{false};
        http.send(std::move(r), d, [&](HttpResult res) {
            out = std::move(res);
            done = true;
        });
        if (d == Delivery::Main) {
            EXPECT_TRUE(main->runUntil([&] { return done.load(); }, 20s));
        } else {
            for (int i = 0; i < 2000 && !done; ++i)
                std::this_thread::sleep_for(10ms);
        }
        return std::move(*out);
    }

    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    std::shared_ptr<test::FakeMainQueue> main = std::make_shared<test::FakeMainQueue>(clock);
    test::TestHttpsServer server;
    std::atomic<bool> release{false};
    std::atomic<int> slowArrivals{0};
    // Until the slow request has reached the server, so what follows acts on a transfer in flight.
    // The main queue has nothing to run meanwhile, so this waits on the server itself.
    void awaitSlow() {
        for (int i = 0; i < 2000 && slowArrivals.load() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(slowArrivals.load(), 0);
    }
};

// A trusted server answers with status, headers and body; the body goes out as sent.
TEST_F(CurlFixture, GetAndPostWithTheCaFile) {
    CurlTransport http(main, server.caFile().string());
    auto r = fetch(http, HttpRequest{"GET", server.origin() + "/hello", {{"X-Who", "me"}}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(toText(r->body), "hi me");
    EXPECT_EQ(r->header("Content-Type"), "text/plain");
    auto p = fetch(http, HttpRequest{"POST", server.origin() + "/echo", {}, toBytes(std::string("a\0b", 3))},
                   Delivery::Worker);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 201);
    EXPECT_EQ(p->body.size(), 3u);
}

// A redirect is the reply; it is never followed.
TEST_F(CurlFixture, RedirectIsNotFollowed) {
    CurlTransport http(main, server.caFile().string());
    auto r = fetch(http, HttpRequest{"GET", server.origin() + "/moved"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("location"), "/hello");
}

TEST_F(CurlFixture, TimeoutCapAndCancel) {
    CurlTransport http(main, server.caFile().string());
    auto t = fetch(http, HttpRequest{"GET", server.origin() + "/slow", {}, {}, 200ms});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, HttpError::Kind::TimedOut);

    HttpRequest big{"GET", server.origin() + "/big"};
    big.maxBody = 1000;
    auto b = fetch(http, big);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, HttpError::Kind::TooLarge);

    std::optional<HttpResult> out;
    auto task = http.send(HttpRequest{"GET", server.origin() + "/slow"}, Delivery::Main,
                          [&](HttpResult r) { out = std::move(r); });
    awaitSlow();
    task->cancel();
    task->cancel();
    ASSERT_TRUE(main->runUntil([&] { return out.has_value(); }, 10s));
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind, HttpError::Kind::Cancelled);
    main->drain();
}

// A reply that breaks off after it began is told apart from a connection that never came.
TEST_F(CurlFixture, ReplyCutOff) {
    CurlTransport http(main, server.caFile().string());
    auto r = fetch(http, HttpRequest{"GET", server.origin() + "/broken"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::Cut);
    auto none = fetch(http, HttpRequest{"GET", "https://127.0.0.1:1/"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, HttpError::Kind::Network);
}

// Without the server's own authority the connection is refused as a TLS failure.
TEST_F(CurlFixture, UntrustedCertificateFails) {
    CurlTransport http(main);
    auto r = fetch(http, HttpRequest{"GET", server.origin() + "/hello"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::Tls);
}

// Requests still open when the transport goes away complete as cancelled.
TEST_F(CurlFixture, DestructionCancelsOpenRequests) {
    std::optional<HttpResult> out;
    {
        CurlTransport http(main, server.caFile().string());
        http.send(HttpRequest{"GET", server.origin() + "/slow"}, Delivery::Worker,
                  [&](HttpResult r) { out = std::move(r); });
        awaitSlow();
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->error().kind, HttpError::Kind::Cancelled);
}

} // namespace
} // namespace morvo
