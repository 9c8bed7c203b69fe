#include "base/latest_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace morvo {
namespace {

// A write that waits until the test lets it go, recording what it stored.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false, started = false;
    std::vector<std::string> stored;
    Result<void> write(const std::string& content) {
        std::unique_lock g(lock);
        started = true;
        cv.notify_all();
        cv.wait(g, [this] { return open; });
        stored.push_back(content);
        return content == "bad" ? Result<void>(fail("disk full")) : Result<void>{};
    }
    void waitStarted() {
        std::unique_lock g(lock);
        cv.wait(g, [this] { return started; });
    }
    void release() {
        std::lock_guard g(lock);
        open = true;
        cv.notify_all();
    }
};

// States handed over during a write are one write of the newest, each caller told its result.
TEST(LatestWriter, CoalescesWhileAWriteIsUnderWay) {
    Gate gate;
    LatestWriter writer([&](const std::string& c) { return gate.write(c); });
    std::vector<std::string> told;
    auto tell = [&](std::string name) {
        return [&told, name](Result<void> r) { told.push_back(name + (r ? ":ok" : ":" + r.error().text)); };
    };
    writer.schedule("1", tell("1"));
    gate.waitStarted();
    writer.schedule("2", tell("2"));
    writer.schedule("3", tell("3"));
    writer.schedule("bad", tell("4"));
    gate.release();
    writer.flush();
    EXPECT_EQ(gate.stored, (std::vector<std::string>{"1", "bad"}));
    EXPECT_EQ(told, (std::vector<std::string>{"1:ok", "2:disk full", "3:disk full", "4:disk full"}));
    EXPECT_EQ(writer.writes(), 2u);
}

// What was handed over before the writer goes is written, as at quit.
TEST(LatestWriter, WritesTheLastStateBeforeItGoes) {
    std::vector<std::string> stored;
    {
        LatestWriter writer([&](const std::string& c) {
            stored.push_back(c);
            return Result<void>{};
        });
        writer.schedule("first");
        writer.schedule("last");
    }
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back(), "last");
}

} // namespace
} // namespace morvo
