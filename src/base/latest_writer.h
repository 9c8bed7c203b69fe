#pragma once
// Writes the newest state of one file on a thread of its own, in order and never two writes at
// once. A state handed over while another still waits replaces it (both are answered by the write
// that stores the newer), so a burst of changes costs at most two writes. The destructor waits
// for every state handed over.
#include "base/result.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvo {

class LatestWriter {
public:
    // Stores one state; runs on the writer's thread.
    using Write = std::function<Result<void>(const std::string& content)>;
    // Told how the write that stored a state went; runs on the writer's thread.
    using Done = std::move_only_function<void(Result<void>)>;

    explicit LatestWriter(Write write);
    ~LatestWriter();
    LatestWriter(const LatestWriter&) = delete;
    LatestWriter& operator=(const LatestWriter&) = delete;

    // Any thread; returns at once.
    void schedule(std::string content, Done done = {});
    // Waits until every state handed over so far is written (at quit).
    void flush();
    // How many writes were made, for tests.
    size_t writes() const;

private:
    void run();

    Write write_;
    mutable std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::optional<std::string> next_;
    std::vector<Done> waiting_;
    bool writing_ = false;
    bool stopping_ = false;
    size_t writes_ = 0;
    std::thread thread_; // last: started once the rest is there
};

} // namespace morvo
