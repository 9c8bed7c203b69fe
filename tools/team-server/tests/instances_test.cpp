// Several instances on one PostgreSQL database serve one team library; one killed mid-upload
// leaves nothing half-visible.
#include "server_fixture.h"

#include "base/digest.h"
#include "base/files.h"

#include <csignal>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace morvo::team::testing {
namespace {

// Runs two servers in one process against a shared database, then a separate server process that
// is killed and relaunched on its own data folder. The fixture tests send one request through the
// inherited helpers, which reach the first instance, and its counterpart through secondClient(),
// then check that the answers agree. The racing tests give each request a thread and join both
// before judging, since either instance may win. In the kill test, uploader threads record
// answered ids under a mutex until an atomic flag stops them, and the relaunched server's list is
// compared with that record.
std::string copy(const std::string& name) {
    return JsonText::write(Json{
        {"kind", "native"}, {"name", name}, {"model", {{"kind", "primitives"}, {"parts", Json::array()}}}});
}

// A second server on the same database, with a data folder (and certificate authority) of its own.
class TwoInstances : public ServerFixture {
protected:
    std::unique_ptr<TeamServer> second;
    std::thread secondThread;
    int secondPort = 0;

    void SetUp() override {
        // A skip returns from SetUp at once but TearDown still runs, so second may be null and
        // secondThread not started there.
        if (!usePostgres())
            GTEST_SKIP() << "PostgreSQL is not installed";
        start();
        // Copied after start(), so both servers share every setting but the data folder; the
        // lambda below also gives them the same test clock.
        ServerConfig other = config;
        other.dataFolder = folder / "second";
        auto made = TeamServer::create(other, [this] { return now.load(); });
        ASSERT_TRUE(made) << made.error().text;
        second = std::move(*made);
        // Binding comes before the thread starts, so the port is known and a failure ends SetUp
        // with no thread running.
        auto bound = second->bind();
        ASSERT_TRUE(bound);
        secondPort = *bound;
        secondThread = std::thread([this] { second->run(); });
    }
    void TearDown() override {
        // The order matters: stop() lets run() return, the join waits for that, and only then may
        // the object that run() uses be destroyed.
        if (second)
            second->stop();
        if (secondThread.joinable())
            secondThread.join();
        second.reset();
    }

    std::unique_ptr<httplib::SSLClient> secondClient() {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", secondPort);
        // Trust comes from the second server's own authority; the first one's certificate would
        // not verify this connection.
        c->set_ca_cert_path(second->certificates().ca.c_str());
        c->enable_server_certificate_verification(true);
        c->set_read_timeout(30, 0);
        return c;
    }
};

// What is shared through one instance is listed and fetched through the other, and a token made by
// one is honoured by the other.
TEST_F(TwoInstances, BothServeOneLibrary) {
    const std::string token = idToken("pub@team.test");
    const std::string id = post("/v1/team", copy("via first"), token).json()["id"];
    auto listed = reply(secondClient()->Get("/v1/team", {{"Authorization", "Bearer " + token}}));
    ASSERT_EQ(listed.status, 200) << listed.body;
    ASSERT_EQ(listed.json()["items"].size(), 1u);
    EXPECT_EQ(listed.json()["items"][0]["id"], id);
    auto up = reply(secondClient()->Post("/v1/team", {{"Authorization", "Bearer " + token}},
                                         copy("via second"), "application/json"));
    ASSERT_EQ(up.status, 201);
    // Reading back through the first instance checks the other direction: it must see a copy it
    // did not store itself.
    EXPECT_EQ(get("/v1/team", token).json()["items"].size(), 2u);
}

// A refresh token spent at the same time through both instances is honoured once.
TEST_F(TwoInstances, RefreshTokenIsSpentOnce) {
    for (int round = 0; round < 8; ++round) {
        const std::string refreshToken = signIn("reader@team.test");
        const std::string form = "grant_type=refresh_token&refresh_token=" + refreshToken;
        // Each thread writes only its own element and both are joined before the reads, so no lock
        // is needed.
        int statuses[2] = {};
        std::thread a([&] { statuses[0] = refresh(refreshToken).status; });
        std::thread b([&] {
            statuses[1] = reply(secondClient()->Post(std::string("/v1/token?key=") + apiKey, form,
                                                     "application/x-www-form-urlencoded"))
                              .status;
        });
        a.join();
        b.join();
        EXPECT_EQ((statuses[0] == 200) + (statuses[1] == 200), 1) << statuses[0] << " " << statuses[1];
        // The count above accepts any failure for the loser; the sum pins it down. 200 + 400 gives
        // 600, while a loser answering 500 would give 700.
        EXPECT_EQ(statuses[0] + statuses[1], 600) << "one 200 and one 400";
    }
}

// A session signed out through one instance is refused by the other, which had its ID token in use.
TEST_F(TwoInstances, SignOutHoldsOnBoth) {
    const std::string token = idToken("pub@team.test");
    const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
    // The second instance must accept the token before the sign-out; otherwise the later 401s
    // would not show that a token already in use there is dropped.
    ASSERT_EQ(reply(secondClient()->Get("/v1/me", bearer)).status, 200);
    ASSERT_EQ(post("/v1/signout", "", token).status, 200);
    EXPECT_EQ(reply(secondClient()->Get("/v1/me", bearer)).status, 401);
    EXPECT_EQ(reply(secondClient()->Get("/v1/team", bearer)).status, 401);
}

// Withdrawals of one copy at the same time through both instances settle as one 200 and one 404.
TEST_F(TwoInstances, ConcurrentWithdrawalsSettle) {
    const std::string token = idToken("editor@team.test");
    for (int round = 0; round < 8; ++round) {
        const std::string id = post("/v1/team", copy("c"), token).json()["id"];
        int statuses[2] = {};
        std::thread a([&] { statuses[0] = del("/v1/team/" + id, token).status; });
        std::thread b([&] {
            statuses[1] = reply(secondClient()->Delete(("/v1/team/" + id).c_str(),
                                                       {{"Authorization", "Bearer " + token}}))
                              .status;
        });
        a.join();
        b.join();
        // Sorting the pair makes the check independent of the winner: 200, 404 and 404, 200 both
        // pass, while two 200s fail on the maximum.
        EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
        EXPECT_EQ(std::max(statuses[0], statuses[1]), 404);
    }
    EXPECT_TRUE(get("/v1/team", token).json()["items"].empty());
}

// The server program killed with SIGKILL while uploads run: after a restart every listed copy is
// whole, and every upload that was answered is there.
TEST(KilledDuringUploads, NothingIsHalfVisible) {
    // The uploads under way when the server dies write to closed connections.
    std::signal(SIGPIPE, SIG_IGN);
    auto folder = makeTempFolder();
    std::string hash = Credentials::hashPassword(password, 1000);
    auto configFile = folder / "team-server.json";
    ASSERT_TRUE(Files::writeAtomic(
        configFile, JsonText::write(Json{{"dataFolder", "data"},
                                         {"projectId", "morvo-test"},
                                         {"apiKey", apiKey},
                                         {"hkdfLabel", label},
                                         {"port", 0},
                                         {"accounts", Json::array({Json{{"account", "pub@team.test"},
                                                                        {"author", "P"},
                                                                        {"role", "publisher"},
                                                                        {"password", hash}}})}})));
    // Starts the server with its standard output on a pipe and returns its pid. Port 0 lets the
    // system choose, so the real port is read from that output, and waiting for the line also
    // means clients connect only once it is announced.
    auto launch = [&](int& port) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execl(SERVER_PROGRAM, SERVER_PROGRAM, "--config", configFile.c_str(), nullptr);
            // Reached only when execl fails; _exit ends the child without running the test
            // program's exit handlers.
            _exit(127);
        }
        // With the parent's write end closed, fgets reports end of file if the child dies early
        // instead of waiting forever.
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[512];
        EXPECT_TRUE(fgets(line, sizeof line, out)); // CA file
        EXPECT_TRUE(fgets(line, sizeof line, out)); // Listening on …
        std::string text = line;
        // Finds the last colon before "/ (". In text ending "host:8443/ (", parsing starts at 8443
        // and stoi stops at the slash.
        port = std::stoi(text.substr(text.rfind(':', text.find("/ (")) + 1));
        // The ignored SIGPIPE is inherited through fork and exec, so the server starts with it
        // ignored and later output to this closed pipe does not kill it by default.
        fclose(out);
        return pid;
    };
    auto client = [&](int port) {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
        c->set_ca_cert_path((folder / "data/tls/ca.pem").c_str());
        c->enable_server_certificate_verification(true);
        c->set_read_timeout(30, 0);
        return c;
    };
    // Signs in for a refresh token and exchanges it for an ID token; a missing field yields an
    // empty string, which the caller asserts against.
    auto token = [&](int port) {
        auto c = client(port);
        auto s =
            c->Post("/v1/signin", JsonText::write(Json{{"account", "pub@team.test"}, {"password", password}}),
                    "application/json");
        std::string refreshToken = JsonText::parse(s->body)->value("token", "");
        auto r = c->Post(std::string("/v1/token?key=") + apiKey,
                         "grant_type=refresh_token&refresh_token=" + refreshToken,
                         "application/x-www-form-urlencoded");
        return JsonText::parse(r->body)->value("id_token", "");
    };

    int port = 0;
    pid_t pid = launch(port);
    const std::string bearer = token(port);
    ASSERT_FALSE(bearer.empty());
    const std::string big =
        JsonText::write(Json{{"kind", "sdk"},
                             {"name", "big"},
                             {"png", std::string(4 << 20, 'A')},
                             {"model", {{"vertices", Json::array()}, {"triangles", Json::array()}}}});
    std::mutex mutex;
    std::vector<std::string> answered;
    std::atomic<bool> killed{false};
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 4; ++t)
        uploaders.emplace_back([&] {
            auto c = client(port);
            while (!killed) {
                auto r =
                    c->Post("/v1/team", {{"Authorization", "Bearer " + bearer}}, big, "application/json");
                // A request cut off by the kill has no response, so it is neither a failure nor
                // recorded; only an answer other than 201 fails the test.
                if (r && r->status != 201)
                    ADD_FAILURE() << r->status << r->body;
                if (r && r->status != 201)
                    return;
                if (r && r->status == 201) {
                    std::lock_guard lock(mutex);
                    answered.push_back(JsonText::parse(r->body)->value("id", ""));
                }
            }
        });
    // Kill once some uploads were answered, with more under way.
    while (true) {
        {
            std::lock_guard lock(mutex);
            if (answered.size() >= 6)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    // Waiting ensures the old process is gone before another opens the same data folder.
    waitpid(pid, nullptr, 0);
    // Set only after the death; set earlier, the uploaders could finish their loops and leave
    // nothing under way to interrupt.
    killed = true;
    for (auto& t : uploaders)
        t.join();

    // Same configuration and data folder, but possibly another port. The bearer from the first run
    // is used again, so it too must outlive the kill.
    pid = launch(port);
    auto c = client(port);
    auto list = c->Get("/v1/team", {{"Authorization", "Bearer " + bearer}});
    ASSERT_TRUE(list);
    auto items = (*JsonText::parse(list->body))["items"];
    std::set<std::string> listed;
    for (const auto& item : items) {
        listed.insert(item["id"]);
        auto body =
            c->Get("/v1/team/" + item["id"].get<std::string>(), {{"Authorization", "Bearer " + bearer}});
        ASSERT_TRUE(body);
        // Every upload sent the same body, so one size fits all; a truncated copy fails here, and
        // altered bytes fail the digest check.
        EXPECT_EQ(body->body.size(), big.size());
        EXPECT_EQ(Digest::download(body->body), item["digest"]);
    }
    // Checked in one direction only: a copy may be stored just before the kill without its answer
    // getting out, so 6 answered and 8 listed is fine.
    for (const auto& id : answered)
        EXPECT_TRUE(listed.count(id)) << id;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace morvo::team::testing
