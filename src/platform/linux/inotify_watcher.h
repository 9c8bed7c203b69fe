#pragma once
// FileWatcher on inotify, read from the GLib main loop of the main thread.
#include "platform/file_watcher.h"

#include <cstddef>
#include <limits>
#include <map>
#include <string>

namespace morvo {

class InotifyWatcher : public FileWatcher {
public:
    // `most` bounds the folders watched, below the system's own limit (tests).
    explicit InotifyWatcher(size_t most = std::numeric_limits<size_t>::max());
    ~InotifyWatcher() override;
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    bool watch(std::vector<std::filesystem::path> roots,
               std::function<void(std::vector<size_t>)> changed) override;

private:
    struct Watched {
        size_t root;
        std::string folder;
    };
    bool add(size_t root, const std::string& folder);
    bool addTree(size_t root, const std::string& folder);
    void read();

    int fd_ = -1;
    unsigned source_ = 0;
    size_t most_;
    bool complete_ = true;
    size_t roots_ = 0;
    std::map<int, Watched> watches_;
    std::function<void(std::vector<size_t>)> changed_;
};

} // namespace morvo
