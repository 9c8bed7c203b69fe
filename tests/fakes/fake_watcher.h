#pragma once
// FileWatcher driven by the test: it records what it was asked to watch and reports changes on demand.
#include "base/blocking.h"
#include "platform/file_watcher.h"

#include <atomic>
#include <functional>
#include <vector>

namespace morvo::test {

class FakeWatcher : public FileWatcher {
public:
    struct Roots : Prepared {
        std::vector<std::filesystem::path> roots;
    };
    std::unique_ptr<Prepared> prepare(std::vector<std::filesystem::path> roots) const override {
        ++prepared;
        if (Blocking::forbiddenHere())
            ++preparedOnMain;
        auto out = std::make_unique<Roots>();
        out->roots = std::move(roots);
        return out;
    }
    bool install(std::unique_ptr<Prepared> prepared,
                 std::function<void(std::vector<size_t>)> changed) override {
        watched.push_back(std::move(static_cast<Roots&>(*prepared).roots));
        changed_ = std::move(changed);
        return complete;
    }
    // A change below the watched root at `position`, as the main thread would hear of it.
    void change(size_t position) {
        if (changed_)
            changed_({position});
    }

    // What `install` answers: false stands for the watch limit.
    bool complete = true;
    // The watches installed, and how many were prepared (walked), and of those on a marked thread.
    std::vector<std::vector<std::filesystem::path>> watched;
    mutable std::atomic<int> prepared = 0, preparedOnMain = 0;

private:
    std::function<void(std::vector<size_t>)> changed_;
};

} // namespace morvo::test
