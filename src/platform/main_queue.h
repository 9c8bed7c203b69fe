#pragma once
#include <chrono>
#include <functional>
#include <memory>

namespace morvo {

using Task = std::move_only_function<void()>;

// A pending one-shot timer. Destroying the handle or calling cancel() stops it from firing.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
};

// The main thread's run loop. Owners capture themselves weakly in what they post, so a closure
// that outlives its owner does nothing.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Runs `task` on the main thread, later, in posting order. Safe to call from any thread.
    virtual void post(Task task) = 0;
    // Runs `task` once on the main thread after `delay`, unless the handle is cancelled or gone.
    [[nodiscard]] virtual std::unique_ptr<Timer> after(std::chrono::milliseconds delay, Task task) = 0;
    virtual bool onMainThread() const = 0;
};

// The shared background queue of user-initiated work (scans, previews, packing, thumbnails).
class Background {
public:
    virtual ~Background() = default;
    virtual void run(Task task) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

} // namespace morvo
