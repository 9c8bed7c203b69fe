/*
 * Keeps one pending state and hands it to a single worker thread. schedule() fills the slot and
 * wakes run(), which empties it and writes, while flush() waits for that loop to go idle and the
 * destructor for it to end.
 */
#include "base/latest_writer.h"

namespace morvo {

LatestWriter::LatestWriter(Write write) : write_(std::move(write)), thread_([this] { run(); }) {}

LatestWriter::~LatestWriter() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LatestWriter::schedule(std::string content, Done done) {
    {
        std::lock_guard g(lock_);
        next_ = std::move(content);
        if (done)
            waiting_.push_back(std::move(done));
    }
    wake_.notify_one();
}

void LatestWriter::flush() {
    std::unique_lock g(lock_);
    idle_.wait(g, [this] { return !next_ && !writing_; });
}

size_t LatestWriter::writes() const {
    std::lock_guard g(lock_);
    return writes_;
}

void LatestWriter::run() {
    std::unique_lock g(lock_);
    for (;;) {
        wake_.wait(g, [this] { return next_ || stopping_; });
        // What was handed over before the stop is still written.
        if (!next_)
            return;
        std::string content = std::move(*next_);
        next_.reset();
        std::vector<Done> done = std::move(waiting_);
        waiting_.clear();
        writing_ = true;
        // Unlocked, so schedule() need not wait for a write in progress. writing_ stays true until
        // the callbacks return, so flush() waits for them too, and a callback must not call
        // flush().
        g.unlock();
        Result<void> written = write_(content);
        for (auto& d : done)
            d(written);
        g.lock();
        writing_ = false;
        ++writes_;
        idle_.notify_all();
    }
}

} // namespace morvo
