#pragma once
// Tells the main thread when something below a set of folders changed on disk.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace morvo {

class FileWatcher {
public:
    virtual ~FileWatcher() = default;

    // Watches made ready off the main thread, reporting nothing until installed.
    class Prepared {
    public:
        virtual ~Prepared() = default;
    };
    // Any thread: watches every folder below each root (hidden folders and symbolic links left
    // out), walking them all. Each folder is watched before it is listed, and what changes from
    // then on is kept for `install`, so a walk of the folders that starts after this returns
    // misses nothing.
    virtual std::unique_ptr<Prepared> prepare(std::vector<std::filesystem::path> roots) const = 0;
    // Main thread: replaces what is watched with `prepared` (from this watcher). `changed` runs on
    // the main thread with the positions in the prepared roots that saw a change, including the
    // changes kept since `prepare`. False when not every folder can be watched (the system's watch
    // limit, a file system without change events); what could be watched still reports.
    virtual bool install(std::unique_ptr<Prepared> prepared,
                         std::function<void(std::vector<size_t>)> changed) = 0;

    // Both steps at once on the main thread (tests and small trees).
    bool watch(std::vector<std::filesystem::path> roots, std::function<void(std::vector<size_t>)> changed) {
        return install(prepare(std::move(roots)), std::move(changed));
    }
};

} // namespace morvo
