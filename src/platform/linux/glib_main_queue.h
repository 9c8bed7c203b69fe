#pragma once
#include "platform/main_queue.h"

#include <thread>

namespace morvo {

// The main queue on GLib's default main context, which the GTK application runs.
class GlibMainQueue : public MainQueue {
public:
    GlibMainQueue();
    void post(Task task) override;
    std::unique_ptr<Timer> after(std::chrono::milliseconds delay, Task task) override;
    bool onMainThread() const override { return std::this_thread::get_id() == owner_; }

private:
    std::thread::id owner_;
};

} // namespace morvo
