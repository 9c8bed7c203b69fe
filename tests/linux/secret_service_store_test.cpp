/*
 * Drives SecretServiceStore against real D-Bus session buses: the one the run provides, a private
 * one with its own gnome-keyring, and one that offers no password service. The store answers
 * through callbacks on the GLib main loop, so `await` turns that loop until the answer is in and
 * lets the tests read as straight-line code. GLib keeps one session connection per process, so a
 * test that needs its own bus must set the environment before anything connects; `sharedBusUsed`
 * makes such a test skip when it comes too late. Tests that need a keyring also skip unless
 * MORVO_TEST_KEYRING is set.
 */
#include "platform/linux/glib_main_queue.h"
#include "platform/linux/secret_service_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace morvo {
namespace {

using namespace std::chrono_literals;

// Set once a test has talked to the shared bus: this process's connection and libsecret's
// service are kept for the whole process after that.
bool sharedBusUsed = false;

// Runs the GLib main loop until the store answers.
template <class T> Expected<T, SecretError> await(const std::function<void(SecretStore::Done<T>)>& call) {
    // Lives in this stack frame and is filled by the callback through a reference, so the function
    // must not return before the answer is in.
    std::optional<Expected<T, SecretError>> answer;
    call([&](Expected<T, SecretError> r) { answer = std::move(r); });
    // Never before the call returns.
    EXPECT_FALSE(answer.has_value());
    // Each turn blocks until there is work, and there is no limit here: a call whose callback
    // never runs hangs the test.
    while (!answer)
        g_main_context_iteration(nullptr, TRUE);
    return std::move(*answer);
}

// Gives what a shell command writes to standard output, read to its end, or an empty string if the
// pipe cannot be opened. The exit status is dropped, so callers judge by the text alone.
std::string output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, f))
            out.append(buffer, n);
        ::pclose(f);
    }
    return out;
}

// A session bus and an unlocked gnome-keyring of this test's own, so that locking or stopping it
// touches no other test. The process's bus connection is made on it, so it must come first.
struct PrivateKeyring {
    std::filesystem::path dir;
    // Both stay 0 until the process is known. The destructor signals only values above 0, because
    // kill with pid 0 would reach this test's own process group.
    pid_t bus = 0, daemon = 0;
    GDBusConnection* connection = nullptr;

    PrivateKeyring() {
        char name[] = "/tmp/morvo-keyring-test.XXXXXX";
        if (!::mkdtemp(name))
            return;
        dir = name;
        std::filesystem::create_directories(dir / "run");
        std::filesystem::create_directories(dir / "data");
        std::string info = output("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        // The bus prints its address on one line and its pid on the next. With an address of 20
        // characters, `line` is 20, the address is characters 0 to 19, and atoi starts at 21, just
        // after the newline.
        const size_t line = info.find('\n');
        if (line == std::string::npos)
            return;
        const std::string address = info.substr(0, line);
        bus = static_cast<pid_t>(std::atoi(info.c_str() + line + 1));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        (void)output("printf morvo-test-keyring | HOME='" + dir.string() + "' XDG_DATA_HOME='" +
                     (dir / "data").string() +
                     "' gnome-keyring-daemon --unlock --components=secrets 2>/dev/null");
        // GLib looks up the bus address when it first connects and then shares that connection, so
        // the variables above must be set by now.
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!connection)
            return;
        // The daemon takes its name on the bus a little after it has started.
        GVariant* pid = nullptr;
        // The call fails and gives null while nobody owns the name. Up to 200 tries with 50 ms
        // between them make about 10 s of sleep, besides the time the calls take.
        for (int attempt = 0; attempt < 200 && !pid; ++attempt) {
            pid = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (!pid)
                g_usleep(50000);
        }
        if (pid) {
            guint32 value = 0;
            g_variant_get(pid, "(u)", &value);
            // The pid is asked of the bus because the output of the command that started the
            // daemon is dropped. Tests need it to stop and continue the process.
            daemon = static_cast<pid_t>(value);
            g_variant_unref(pid);
        }
    }
    ~PrivateKeyring() {
        // A stopped process does not act on SIGTERM until it is continued, and a failed assertion
        // can leave the test while the daemon is still stopped; hence SIGCONT first.
        if (daemon > 0) {
            ::kill(daemon, SIGCONT);
            ::kill(daemon, SIGTERM);
        }
        if (connection)
            g_object_unref(connection);
        if (bus > 0)
            ::kill(bus, SIGTERM);
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        // `dir` is empty when no directory was made.
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    // The daemon's pid is the last thing the constructor sets, after the directory, the bus and
    // the connection, so this one check covers every early return.
    bool ready() const { return daemon > 0; }
    // Locks the default collection as the desktop does after idle time or at screen lock.
    bool lock() {
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "Lock",
            g_variant_new_parsed("([objectpath '/org/freedesktop/secrets/collection/login'],)"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        // Tells only that the call was answered without an error; what the reply holds is not
        // read. After the unref the pointer is compared with null and no longer followed.
        return reply != nullptr;
    }
};

// A macro and not a function, since GTEST_SKIP and ASSERT_TRUE return from the function they stand
// in, and `keyring` has to live in the test's own scope. The skips come first, so a skipped test
// starts no process. Use it as the first statement: the store declared after it is then destroyed
// before the bus goes away.
#define NEED_PRIVATE_KEYRING(keyring)                                                                        \
    if (!std::getenv("MORVO_TEST_KEYRING"))                                                                  \
        GTEST_SKIP() << "no keyring tests in this run";                                                      \
    if (sharedBusUsed)                                                                                       \
        GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";                           \
    PrivateKeyring keyring;                                                                                  \
    ASSERT_TRUE(keyring.ready())

const std::string service = "app.quon.morvolibrary.test";
// The pid keeps runs that share a keyring apart: process 4321 uses "acct-4321". The first read of
// a test can then count on finding nothing.
const std::string account = "acct-" + std::to_string(::getpid());

// Runs only inside the private session bus with an unlocked keyring that scripts/test starts.
TEST(SecretServiceStore, AbsentReplaceAndDeleteTwice) {
    if (!std::getenv("MORVO_TEST_KEYRING"))
        GTEST_SKIP() << "no private keyring in this run";
    // Set before the first store call, so that a later test in this process that needs another bus
    // skips.
    sharedBusUsed = true;
    auto main = std::make_shared<GlibMainQueue>();
    SecretServiceStore store(main);
    using S = std::string;
    // Takes the account, unlike the two helpers below, so that an account nothing was stored under
    // can be read too.
    auto read = [&](const S& a) {
        return await<S>([&](SecretStore::Done<S> done) { store.read(service, a, std::move(done)); });
    };
    auto put = [&](const S& secret) {
        return await<void>(
            [&](SecretStore::Done<void> done) { store.store(service, account, secret, std::move(done)); });
    };
    auto remove = [&] {
        return await<void>(
            [&](SecretStore::Done<void> done) { store.remove(service, account, std::move(done)); });
    };
    auto absent = read(account);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().notFound());
    ASSERT_TRUE(put("one"));
    // The same service and account again: this must overwrite the first secret, not fail or add a
    // second one.
    ASSERT_TRUE(put("two"));
    EXPECT_EQ(*read(account), "two");
    // One character more than the stored account must not match it.
    EXPECT_TRUE(read(account + "x").error().notFound());
    ASSERT_TRUE(remove());
    // Deleting what is already gone is an error of kind not found, which callers can tell from a
    // real failure.
    auto again = remove();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().notFound());
}

// A call from another thread is made on the main loop and answered on the main thread.
TEST(SecretServiceStore, CallFromAWorkerIsAnsweredOnTheMainThread) {
    if (!std::getenv("MORVO_TEST_KEYRING"))
        GTEST_SKIP() << "no private keyring in this run";
    sharedBusUsed = true;
    auto main = std::make_shared<GlibMainQueue>();
    SecretServiceStore store(main);
    // Serves as result and as finished flag: empty until the callback has run, then whether it ran
    // on the main thread.
    std::optional<bool> onMain;
    std::thread worker([&] {
        store.read(service, account + "-worker", [&](Expected<std::string, SecretError> r) {
            EXPECT_TRUE(!r && r.error().notFound());
            onMain = main->onMainThread();
        });
    });
    // Joined before the loop turns, so `read` has to return without waiting for its answer; a read
    // that waited for the main loop would hang here.
    worker.join();
    while (!onMain)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(*onMain);
}

// A collection that stays locked (no prompter here dismisses the unlock) is said, not read as empty.
TEST(SecretServiceStore, LockedCollectionIsSaid) {
    NEED_PRIVATE_KEYRING(keyring);
    auto main = std::make_shared<GlibMainQueue>();
    SecretServiceStore store(main);
    using S = std::string;
    // Stored while the collection is still unlocked, so that one of the reads below is for an item
    // that exists.
    ASSERT_TRUE(
        await<void>([&](SecretStore::Done<void> d) { store.store(service, account, "kept", std::move(d)); }));
    ASSERT_TRUE(keyring.lock());
    // One account has an item and the other has none. Both must say Locked: a "not found" for the
    // second would claim knowledge the locked collection does not give.
    for (const auto& r :
         {await<S>([&](SecretStore::Done<S> d) { store.read(service, account, std::move(d)); }),
          await<S>([&](SecretStore::Done<S> d) { store.read(service, account + "x", std::move(d)); })}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, SecretError::Kind::Locked);
        EXPECT_EQ(r.error().text, SecretError::locked().text);
    }
    auto stored =
        await<void>([&](SecretStore::Done<void> d) { store.store(service, account, "new", std::move(d)); });
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, SecretError::Kind::Locked);
    auto removed =
        await<void>([&](SecretStore::Done<void> d) { store.remove(service, account, std::move(d)); });
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, SecretError::Kind::Locked);
}

// A stopped keyring is given up on after the bound while the loop keeps running; it is used again
// once it answers.
TEST(SecretServiceStore, KeyringThatDoesNotAnswer) {
    NEED_PRIVATE_KEYRING(keyring);
    auto main = std::make_shared<GlibMainQueue>();
    // The short bound is only for the stopped daemon; a loaded machine may need more for the rest.
    SecretServiceStore patient(main);
    // Both bounds are cut to 300 ms, so the two calls to the stopped daemon end soon.
    SecretServiceStore store(main, {.answer = 300ms, .prompt = 300ms});
    using S = std::string;
    ASSERT_TRUE(await<void>(
        [&](SecretStore::Done<void> d) { patient.store(service, account, "kept", std::move(d)); }));
    // A stopped process keeps its connection and its name on the bus, so calls still reach an
    // owner but get no reply. Killing it would test a missing service instead.
    ASSERT_EQ(::kill(keyring.daemon, SIGSTOP), 0);
    bool otherWork = false;
    // The handle must be kept, since dropping it cancels the timer. It is due after 1 ms, well
    // inside the 300 ms wait, so it fires only if the loop turns meanwhile.
    auto timer = main->after(1ms, [&] { otherWork = true; });
    auto silent = await<S>([&](SecretStore::Done<S> d) { store.read(service, account, std::move(d)); });
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, SecretError::Kind::NoAnswer);
    EXPECT_EQ(silent.error().text,
              "The keyring is not answering. Check that the desktop's password service is "
              "running, or log in again, and try again.");
    EXPECT_TRUE(otherWork);
    auto notStored =
        await<void>([&](SecretStore::Done<void> d) { store.store(service, account, "x", std::move(d)); });
    EXPECT_EQ(notStored.error().kind, SecretError::Kind::NoAnswer);

    // The value must still be "kept": the store of "x" that was given up on may not take effect
    // once the daemon runs again.
    ASSERT_EQ(::kill(keyring.daemon, SIGCONT), 0);
    EXPECT_EQ(*await<S>([&](SecretStore::Done<S> d) { patient.read(service, account, std::move(d)); }),
              "kept");
}

// A desktop without any Secret Service provider: a session bus that can start none. The text says
// what to install, not the bus's own reason.
TEST(SecretServiceStore, DesktopWithoutAPasswordService) {
    // MORVO_TEST_KEYRING is not asked for, as this test starts its own bus and wants no keyring on
    // it.
    if (sharedBusUsed)
        GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
    char name[] = "/tmp/morvo-no-keyring.XXXXXX";
    ASSERT_TRUE(::mkdtemp(name));
    const std::filesystem::path dir = name;
    // Stays empty: it is the only service directory the bus is given, so there is nothing it could
    // start on demand.
    std::filesystem::create_directories(dir / "services");
    {
        FILE* f = std::fopen((dir / "session.conf").c_str(), "w");
        ASSERT_TRUE(f);
        std::fprintf(f,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:tmpdir=%s</listen>"
                     "<servicedir>%s/services</servicedir><policy context=\"default\">"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                     "<allow own=\"*\"/></policy></busconfig>\n",
                     name, name);
        // Closing writes out the buffered text, which must be on disk before dbus-daemon reads the
        // file.
        std::fclose(f);
    }
    std::string info = output("dbus-daemon --config-file='" + (dir / "session.conf").string() +
                              "' --fork --print-address=1 --print-pid=1 2>/dev/null");
    const size_t line = info.find('\n');
    if (line == std::string::npos) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        GTEST_SKIP() << "dbus-daemon could not be started";
    }
    const pid_t bus = static_cast<pid_t>(std::atoi(info.c_str() + line + 1));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", info.substr(0, line).c_str(), 1);
    sharedBusUsed = true;
    auto main = std::make_shared<GlibMainQueue>();
    SecretServiceStore store(main);
    using S = std::string;
    auto read = await<S>([&](SecretStore::Done<S> d) { store.read(service, account, std::move(d)); });
    auto stored =
        await<void>([&](SecretStore::Done<void> d) { store.store(service, account, "x", std::move(d)); });
    ::kill(bus, SIGTERM);
    // Cleaned up before the assertions, since a failing ASSERT returns at once and would leave the
    // directory behind.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ASSERT_FALSE(read);
    ASSERT_FALSE(stored);
    // The kind is the same as for a keyring that stays silent; only the text tells the user that a
    // service has to be installed.
    for (const auto* outcome : {&read.error(), &stored.error()}) {
        EXPECT_EQ(outcome->kind, SecretError::Kind::NoAnswer);
        EXPECT_EQ(outcome->text,
                  "No keyring answers: this desktop has no password service. Install one, "
                  "such as GNOME Keyring (the package gnome-keyring), log in again and try again.");
        EXPECT_TRUE(SecretError::aboutTheKeyring(outcome->text));
    }
}

} // namespace
} // namespace morvo
