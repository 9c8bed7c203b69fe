#include "platform/linux/glib_main_queue.h"

#include <glib.h>

#include <cassert>

namespace morvo {
namespace {

struct TimerState {
    Task task;
    guint source = 0;
    bool done = false;
};

class GlibTimer : public Timer {
public:
    explicit GlibTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
    ~GlibTimer() override { cancel(); }
    void cancel() override {
        if (!s_->done && s_->source) g_source_remove(s_->source);
        s_->done = true;
    }

private:
    std::shared_ptr<TimerState> s_;
};

} // namespace

GlibMainQueue::GlibMainQueue() : owner_(std::this_thread::get_id()) {}

void GlibMainQueue::post(Task task) {
    auto* heap = new Task(std::move(task));
    // g_idle_add_full attaches to the default context and is safe from any thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<Task*>(data); });
}

std::unique_ptr<Timer> GlibMainQueue::after(std::chrono::milliseconds delay, Task task) {
    assert(onMainThread());
    auto state = std::make_shared<TimerState>();
    state->task = std::move(task);
    auto* keep = new std::shared_ptr<TimerState>(state);
    state->source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(0, delay.count())),
        [](gpointer data) -> gboolean {
            auto& s = *static_cast<std::shared_ptr<TimerState>*>(data);
            if (!s->done) {
                s->done = true;
                Task t = std::move(s->task);
                t();
            }
            return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<TimerState>*>(data); });
    return std::make_unique<GlibTimer>(state);
}

} // namespace morvo
