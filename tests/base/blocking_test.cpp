#include "base/blocking.h"

#include "base/files.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace morvo {
namespace {
namespace fs = std::filesystem;

#ifndef NDEBUG
std::vector<std::string> reports;
void record(const std::string& message) {
    reports.push_back(message);
}

// Marks the test's thread as a main thread that records what it is told.
class BlockingTest : public ::testing::Test {
protected:
    BlockingTest() {
        reports.clear();
        Blocking::setHandler(record);
        Blocking::forbidHere();
    }
    ~BlockingTest() override {
        Blocking::forbidHere(false);
        Blocking::setHandler(nullptr);
    }
    test::TempDir tmp;
};

// Each file helper on a marked thread is reported once, naming the helper, its path and the caller.
TEST_F(BlockingTest, EveryFileHelperIsReportedWithItsCaller) {
    const fs::path file = tmp / "a.txt";
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"Files::writeAtomic", [&] { (void)Files::writeAtomic(file, "one"); }},
        {"Files::writeNew", [&] { (void)Files::writeNew(tmp / "b.txt", asBytes("two")); }},
        {"Files::read", [&] { (void)Files::read(file, 100); }},
        {"Files::readText", [&] { (void)Files::readText(file, 100); }},
        {"Files::makeFolders", [&] { (void)Files::makeFolders(tmp / "c/d"); }},
        {"Files::moveNew", [&] { (void)Files::moveNew(tmp / "b.txt", tmp / "e.txt"); }},
        {"Files::syncFolder", [&] { (void)Files::syncFolder(tmp.path); }},
        {"Files::removeStale", [&] { (void)Files::removeStale(tmp.path); }},
    };
    for (const auto& [name, call] : calls) {
        reports.clear();
        call();
        ASSERT_EQ(reports.size(), 1u) << name; // the helpers it calls itself are not told again
        const std::string& r = reports[0];
        // readText is reported as the read it makes, still with the test's line as the caller.
        const std::string helper = name == "Files::readText" ? "Files::read" : name;
        EXPECT_TRUE(r.starts_with("blocking call on the main thread: " + helper + "(" + tmp.path.string()))
            << r;
        EXPECT_NE(r.find("blocking_test.cpp:"), std::string::npos) << r;
    }
}

// Off the marked thread, in an AllowBlocking scope, or in code standing for background work,
// nothing is reported.
TEST_F(BlockingTest, AllowedWhereBlockingMayHappen) {
    std::thread([&] { (void)Files::writeAtomic(tmp / "worker.txt", "w"); }).join();
    {
        AllowBlocking allowed;
        (void)Files::writeAtomic(tmp / "allowed.txt", "a");
    }
    {
        OffMainScope background;
        (void)Files::writeAtomic(tmp / "background.txt", "b");
        AllowBlocking nested;
    }
    EXPECT_TRUE(reports.empty()) << reports.front();
    EXPECT_TRUE(Blocking::forbiddenHere()); // the scopes give the mark back
    (void)Files::read(tmp / "allowed.txt", 10);
    EXPECT_EQ(reports.size(), 1u);
}

// Without a handler of its own the program stops, naming the call.
TEST(BlockingDeathTest, AbortsNamingTheCall) {
    test::TempDir tmp;
    EXPECT_DEATH(
        {
            Blocking::forbidHere();
            (void)Files::writeAtomic(tmp / "x.txt", "x");
        },
        "blocking call on the main thread: Files::writeAtomic\\(.*x\\.txt\\), called from "
        ".*blocking_test\\.cpp");
}
#endif

} // namespace
} // namespace morvo
