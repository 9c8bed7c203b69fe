#pragma once
// FileWatcher driven by the test: it records what it was asked to watch and reports changes on demand.
#include "platform/file_watcher.h"

#include <functional>
#include <vector>

namespace morvo::test {

class FakeWatcher : public FileWatcher {
public:
    bool watch(std::vector<std::filesystem::path> roots,
               std::function<void(std::vector<size_t>)> changed) override {
        watched.push_back(std::move(roots));
        changed_ = std::move(changed);
        return complete;
    }
    // A change below the watched root at `position`, as the main thread would hear of it.
    void change(size_t position) {
        if (changed_)
            changed_({position});
    }

    // What `watch` answers: false stands for the watch limit.
    bool complete = true;
    std::vector<std::vector<std::filesystem::path>> watched;

private:
    std::function<void(std::vector<size_t>)> changed_;
};

} // namespace morvo::test
