// The program as a team starts it: its first lines, a clean stop on SIGTERM, clear refusals.
#include "server_fixture.h"

#include "base/files.h"

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace morvo::team::testing {
namespace {

// The caller closes `out` and reaps `pid`. If the pipe cannot be made, the defaults remain, so
// tests check `pid` before they read.
struct Started {
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Runs the server program with `args`, its standard output on a pipe.
Started launch(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 1 now refers to the pipe, so both original descriptors can be closed in the
        // child.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // The first entry is the program itself. execv takes non-const pointers but does not
        // change the strings, and the list has to end with a null pointer.
        std::vector<char*> argv{const_cast<char*>(SERVER_PROGRAM)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SERVER_PROGRAM, argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output copied
        // from the test process, which would otherwise run or be written twice.
        _exit(127);
    }
    // While the parent held a write end, reading would never reach end of file, and tests that
    // expect no output would hang.
    close(fds[1]);
    return {pid, fdopen(fds[0], "r")};
}

// Blocks until a line or end of file. The newline is kept, so an empty result means the output has
// ended, while a blank line would be "\n".
std::string line(FILE* f) {
    char buf[1024];
    return fgets(buf, sizeof buf, f) ? std::string(buf) : std::string();
}

// Blocks until the process ends, and reaps it. Death by a signal gives -1, so a 0 after SIGTERM
// proves that the program handled the signal instead of being killed by it.
int waitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unlike ServerFixture, these tests run the built executable as a separate process; configuration
// and data share one temporary folder.
struct ServerProgram : ::testing::Test {
    std::filesystem::path folder = makeTempFolder();
    ~ServerProgram() override { std::filesystem::remove_all(folder); }

    // `extra` is pasted in before the closing brace, so it has to begin with a comma, as in `,
    // "port": "eight"`.
    std::filesystem::path writeConfig(const std::string& extra) {
        auto path = folder / "team-server.json";
        std::string text = R"({"dataFolder": "data", "projectId": "morvo-test", "apiKey": ")" +
                           std::string(apiKey) + R"(", "hkdfLabel": ")" + label + R"(", "accounts": [])" +
                           extra + "}";
        EXPECT_TRUE(Files::writeAtomic(path, text));
        return path;
    }
};

// It says where the CA file is and where it listens, serves, and ends cleanly on SIGTERM.
TEST_F(ServerProgram, StartsAndStops) {
    auto run = launch({"--config", writeConfig("").string(), "--port", "0"});
    ASSERT_GT(run.pid, 0);
    // Declarators are initialized from left to right, so the first line read is the CA file and
    // the second the address.
    std::string ca = line(run.out), listening = line(run.out);
    // The relative data folder is taken from where the configuration file lies, not from the
    // working directory.
    EXPECT_EQ(ca, "CA file: " + (folder / "data/tls/ca.pem").string() + "\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(listening, m,
                                 std::regex(R"(Listening on https://localhost:(\d+)/ \(127\.0\.0\.1\)\n)")))
        << listening;
    // Connecting by name also checks that the certificate is valid for "localhost"; the port is
    // the one the system chose for `--port 0`.
    httplib::SSLClient client("localhost", std::stoi(m[1]));
    client.set_ca_cert_path((folder / "data/tls/ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    auto r = client.Get("/config.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    kill(run.pid, SIGTERM);
    EXPECT_EQ(waitExit(run.pid), 0);
    fclose(run.out);
}

// "revoke" ends an account's sessions in the storage of a server that keeps running.
TEST_F(ServerProgram, RevokeEndsSessionsWhileTheServerRuns) {
    // Written by hand because `writeConfig` leaves the list of accounts empty, and this test needs
    // someone to sign in.
    auto path = folder / "team-server.json";
    ASSERT_TRUE(Files::writeAtomic(
        path, R"({"dataFolder": "data", "projectId": "morvo-test", "apiKey": ")" + std::string(apiKey) +
                  R"(", "hkdfLabel": ")" + label +
                  R"(", "accounts": [{"account": "pub@team.test", "author": "Pablo", "role": "publisher",)"
                  R"( "password": ")" +
                  Credentials::hashPassword(password, 1000) + R"("}]})"));
    auto run = launch({"--config", path.string(), "--port", "0"});
    ASSERT_GT(run.pid, 0);
    // Skips the CA line; the address comes second.
    line(run.out);
    std::smatch m;
    std::string listening = line(run.out);
    ASSERT_TRUE(std::regex_search(listening, m, std::regex(R"(:(\d+)/)"))) << listening;
    httplib::SSLClient client("localhost", std::stoi(m[1]));
    client.set_ca_cert_path((folder / "data/tls/ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    auto signedIn = client.Post(
        "/v1/signin", R"({"account": "pub@team.test", "password": ")" + std::string(password) + R"("})",
        "application/json");
    ASSERT_TRUE(signedIn && signedIn->status == 200);
    // This refresh token is not used before the revocation, so the 400 below cannot come from
    // using it twice.
    const std::string form =
        "grant_type=refresh_token&refresh_token=" + JsonText::parse(signedIn->body)->value("token", "");

    // A second process with the same configuration reaches the same storage. The single sign-in
    // above accounts for the count of 1.
    auto revoke = launch({"--config", path.string(), "revoke", "pub@team.test"});
    EXPECT_EQ(line(revoke.out), "1 session of pub@team.test ended\n");
    EXPECT_EQ(waitExit(revoke.pid), 0);
    fclose(revoke.out);
    auto refreshed =
        client.Post(std::string("/v1/token?key=") + apiKey, form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->status, 400);

    kill(run.pid, SIGTERM);
    EXPECT_EQ(waitExit(run.pid), 0);
    fclose(run.out);
}

// A configuration mistake stops the program with a status of 1 and writes nothing to standard output.
// print-ca hands out the authority before any start (making it as a first start would), and the
// server started later keeps that same authority.
TEST_F(ServerProgram, PrintsTheAuthority) {
    auto config = writeConfig("").string();
    auto run = launch({"--config", config, "print-ca"});
    ASSERT_GT(run.pid, 0);
    std::string printed;
    // Reads to end of file. Lines keep their newlines, so the joined text can be compared with the
    // file byte for byte.
    for (std::string l = line(run.out); !l.empty(); l = line(run.out))
        printed += l;
    fclose(run.out);
    EXPECT_EQ(waitExit(run.pid), 0);
    auto ca = Files::readText(folder / "data/tls/ca.pem", 1 << 20);
    ASSERT_TRUE(ca);
    EXPECT_TRUE(printed.starts_with("-----BEGIN CERTIFICATE-----\n")) << printed;
    EXPECT_EQ(printed, *ca);

    auto server = launch({"--config", config, "--port", "0"});
    ASSERT_GT(server.pid, 0);
    EXPECT_EQ(line(server.out), "CA file: " + (folder / "data/tls/ca.pem").string() + "\n");
    EXPECT_TRUE(line(server.out).starts_with("Listening on"));
    kill(server.pid, SIGTERM);
    EXPECT_EQ(waitExit(server.pid), 0);
    fclose(server.out);
    // Read again after the server has run and stopped: a new authority made at startup would
    // differ from the one already handed out.
    auto kept = Files::readText(folder / "data/tls/ca.pem", 1 << 20);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *ca);

    // Nothing to print from a configuration that cannot be read; --port does not go with it.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--config", (folder / "missing.json").string(), "print-ca"},
                                               {"--config", config, "print-ca", "--port", "1"}}) {
        auto refused = launch(args);
        ASSERT_GT(refused.pid, 0);
        // End of file without a line: a refusal leaves standard output empty, so a script that
        // saves it does not take an error message for a certificate.
        EXPECT_EQ(line(refused.out), "");
        fclose(refused.out);
        EXPECT_NE(waitExit(refused.pid), 0);
    }
}

TEST_F(ServerProgram, RefusesABadConfiguration) {
    // The file is still valid JSON; only the type of the port is wrong.
    auto run = launch({"--config", writeConfig(R"(, "port": "eight")").string()});
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(line(run.out), "");
    EXPECT_EQ(waitExit(run.pid), 1);
    fclose(run.out);
    // The configuration is checked before anything is created on disk, so a refused start leaves
    // no data folder behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "data"));
}

} // namespace
} // namespace morvo::team::testing
