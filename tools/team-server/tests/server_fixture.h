/*
 * Runs a real TeamServer inside the test process, on a background thread, and talks to it over
 * verified HTTPS. The constructor fills `config`, `start` creates, binds and runs the server from
 * it, and the request helpers then use the bound port. The server's callbacks share two things
 * with the test: the clock `now`, which is atomic, and the log lines, which are guarded by a
 * mutex. A test that needs other settings calls `stop`, changes `config` and calls `start` again;
 * the data folder stays, so stored sessions outlive such a restart.
 */
#pragma once
// A team server on loopback for one test, with a hand-moved clock and its own data folder.
#include "copy_check.h"
#include "credentials.h"
#include "postgres_cluster.h"
#include "sign_in_brake.h"
#include "team_server.h"

#include "base/json.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvo::team::testing {

// mkdtemp overwrites the six X's in place, so it needs a mutable buffer. `made` points into
// `pattern`, and the returned path copies the text before that string goes away.
inline std::filesystem::path makeTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "team-server-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made)
        throw std::runtime_error("mkdtemp failed");
    return made;
}

constexpr const char* apiKey = "AIzaTestKey_0123456789abcdef";
constexpr const char* label = "morvo-auth-v2-k1";
constexpr const char* password = "correct horse";

// A status of 0 means that no HTTP answer came. A body that is not JSON reads as a default Json
// value.
struct Reply {
    int status = 0;
    std::string body;
    Json json() const { return JsonText::parse(body).value_or(Json()); }
};

enum class Engine { Sqlite, Postgres };

// Suffix for the names of parameterized tests; GoogleTest accepts only letters, digits and
// underscores there.
inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

class ServerFixture : public ::testing::Test {
protected:
    std::mutex logMutex;
    std::condition_variable logGrew;
    std::vector<std::string> logLines;

    // Log lines so far whose "event" is `event`.
    std::vector<Json> logged(const std::string& event) {
        std::lock_guard lock(logMutex);
        std::vector<Json> out;
        for (const auto& l : logLines)
            if (auto j = JsonText::parse(l); j && j->value("event", "") == event)
                out.push_back(*j);
        return out;
    }

    // Waits until a line whose "event" is `event` is logged; false only if none came at all.
    bool awaitLogged(const std::string& event) {
        std::unique_lock lock(logMutex);
        // Searches from the first line on, so an event logged before the call counts too and the
        // wait returns at once. It runs with the mutex held, as it reads `logLines`.
        auto seen = [&] {
            return std::any_of(logLines.begin(), logLines.end(), [&](const std::string& l) {
                auto j = JsonText::parse(l);
                return j && j->value("event", "") == event;
            });
        };
        // Only a guard against a test hanging for ever.
        return logGrew.wait_for(lock, std::chrono::seconds(30), seen);
    }

    // Points the server at a fresh PostgreSQL database; false when none can be had.
    bool usePostgres() {
        // Has to be called before `start`, because the server is created from `config`.
        auto* cluster = PostgresCluster::shared();
        if (!cluster) {
            // Under CTest the cluster is there by construction: its absence is a failure, not a skip.
            if (const char* shared = std::getenv("MORVO_TEST_POSTGRES"); shared && *shared)
                ADD_FAILURE() << "the shared PostgreSQL cluster in " << shared << " is not running";
            return false;
        }
        config.database = cluster->newDatabase();
        return true;
    }

    std::filesystem::path folder = makeTempFolder();
    // Atomic because the server reads it on its own threads while the test moves it forward.
    std::atomic<std::int64_t> now{1'800'000'000};
    ServerConfig config;
    std::unique_ptr<TeamServer> server;
    std::thread thread;
    int port = 0;

    ServerFixture() {
        // Port 0 lets the system choose a free one, so tests running side by side do not collide;
        // `start` stores the real number in `port`.
        config.port = 0;
        config.dataFolder = folder / "data";
        config.projectId = "morvo-test";
        config.apiKey = apiKey;
        config.hkdfLabel = label;
        // Few iterations: the hash format is what is tested, not its cost.
        std::string hash = Credentials::hashPassword(password, 1000);
        // Tests pick some of these by index, such as accounts[0] for Rita and accounts[2] for
        // Paula, so the order matters. All share one hash because they share one password.
        config.accounts = {
            {"reader@team.test", "Rita", Role::Reader, "team", hash},
            {"pub@team.test", "Pablo", Role::Publisher, "team", hash},
            {"pub2@team.test", "Paula", Role::Publisher, "team", hash},
            {"editor@team.test", "Elena", Role::Editor, "team", hash},
            {"editor@other.test", "Otto", Role::Editor, "other", hash},
        };
    }

    ~ServerFixture() override {
        // The server thread has to be joined before the folder is removed and before the members
        // its callbacks use are destroyed.
        stop();
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // Binding comes before the thread starts, so `port` is known when this returns. A failed
    // ASSERT only leaves this function, perhaps with a server but no thread; `stop` copes with
    // that.
    void start() {
        auto made = TeamServer::create(
            config, [this] { return now.load(); },
            [this](const std::string& line) {
                {
                    // The inner scope frees the mutex before the notification, so a woken waiter
                    // does not block on it straight away.
                    std::lock_guard lock(logMutex);
                    logLines.push_back(line);
                }
                logGrew.notify_all();
            });
        ASSERT_TRUE(made) << made.error().text;
        server = std::move(*made);
        auto bound = server->bind();
        ASSERT_TRUE(bound) << bound.error().text;
        port = *bound;
        thread = std::thread([this] { server->run(); });
    }

    // Stopping makes `run` return, joining waits for that, and only then is the server destroyed;
    // resetting earlier would pull the object from under its own thread. Both checks make a second
    // call, or one after a failed start, harmless.
    void stop() {
        if (server)
            server->stop();
        if (thread.joinable())
            thread.join();
        server.reset();
    }

    void SetUp() override { start(); }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }

    std::unique_ptr<httplib::SSLClient> client() {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
        c->set_ca_cert_path(server->certificates().ca.c_str());
        c->enable_server_certificate_verification(true);
        c->set_read_timeout(30, 0);
        c->set_write_timeout(30, 0);
        return c;
    }

    static Reply reply(const httplib::Result& r) {
        // The error text takes the place of the body, so assertions that print `r.body` show why
        // the connection failed.
        if (!r)
            return {0, "transport error " + httplib::to_string(r.error())};
        return {r->status, r->body};
    }

    Reply get(const std::string& path, const std::string& token = {}) {
        httplib::Headers h;
        if (!token.empty())
            h.emplace("Authorization", "Bearer " + token);
        return reply(client()->Get(path.c_str(), h));
    }
    Reply post(const std::string& path, const std::string& body, const std::string& token = {},
               const char* type = "application/json") {
        httplib::Headers h;
        if (!token.empty())
            h.emplace("Authorization", "Bearer " + token);
        return reply(client()->Post(path.c_str(), h, body, type));
    }
    Reply del(const std::string& path, const std::string& token) {
        return reply(client()->Delete(path.c_str(), {{"Authorization", "Bearer " + token}}));
    }

    // The refresh token the sign-in page receives for `account`.
    std::string signIn(const std::string& account) {
        // EXPECT is used because ASSERT needs a function returning void; the test goes on after a
        // failure.
        auto r = post("/v1/signin", JsonText::write(Json{{"account", account}, {"password", password}}));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("token", "");
    }
    Reply refresh(const std::string& refreshToken, const std::string& key = apiKey) {
        // The token goes into the form unencoded, which works as long as it has no characters such
        // as "&", "+" or "%".
        return post("/v1/token?key=" + key, "grant_type=refresh_token&refresh_token=" + refreshToken, {},
                    "application/x-www-form-urlencoded");
    }
    // An ID token for `account`, as the program holds it after a refresh.
    std::string idToken(const std::string& account) {
        // Sign-in yields only a refresh token, so one refresh is needed to get an ID token. Each
        // call opens a new session, and the rotated refresh token is dropped.
        auto r = refresh(signIn(account));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("id_token", "");
    }
};

} // namespace morvo::team::testing
