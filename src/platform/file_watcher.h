#pragma once
// Tells the main thread when something below a set of folders changed on disk.
#include <filesystem>
#include <functional>
#include <vector>

namespace morvo {

class FileWatcher {
public:
    virtual ~FileWatcher() = default;
    // Replaces what is watched with every folder below each root (hidden folders and symbolic
    // links left out). `changed` runs on the main thread with the positions in `roots` that saw a
    // change. False when not every folder can be watched (the system's watch limit, a file system
    // without change events); what could be watched still reports.
    virtual bool watch(std::vector<std::filesystem::path> roots,
                       std::function<void(std::vector<size_t>)> changed) = 0;
};

} // namespace morvo
