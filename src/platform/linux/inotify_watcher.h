#pragma once
// FileWatcher on inotify. The folders are walked and watched by `prepare` on any thread, each set
// on an inotify instance of its own whose events wait in the kernel until `install` reads it from
// the GLib main loop of the main thread.
#include "platform/file_watcher.h"
#include "platform/main_queue.h"

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace morvo {

class InotifyWatcher : public FileWatcher {
public:
    // `most` bounds the folders watched, below the system's own limit (tests).
    explicit InotifyWatcher(size_t most = std::numeric_limits<size_t>::max());
    // Replaced watches are let go on `background`: closing tens of thousands takes tens of
    // milliseconds.
    explicit InotifyWatcher(std::shared_ptr<Background> background,
                            size_t most = std::numeric_limits<size_t>::max());
    ~InotifyWatcher() override;
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    std::unique_ptr<Prepared> prepare(std::vector<std::filesystem::path> roots) const override;
    bool install(std::unique_ptr<Prepared> prepared,
                 std::function<void(std::vector<size_t>)> changed) override;

private:
    struct Set;
    void read();

    std::unique_ptr<Set> current_;
    unsigned source_ = 0;
    size_t most_;
    std::shared_ptr<Background> background_;
    std::function<void(std::vector<size_t>)> changed_;
};

} // namespace morvo
