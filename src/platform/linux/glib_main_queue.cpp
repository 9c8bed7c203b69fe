/*
 * Runs tasks on GLib's default main context, either as soon as possible or after a delay. A
 * delayed task lives in a TimerState shared by the GLib source and the Timer handle, and its done
 * flag tells both that the task has run or was cancelled. Destroying the handle cancels the timer,
 * so the caller must keep it for as long as the task is wanted.
 */
#include "platform/linux/glib_main_queue.h"

#include <glib.h>

#include <algorithm>
#include <cassert>

namespace morvo {
namespace {

struct TimerState {
    Task task;
    guint source = 0;
    bool done = false;
    std::chrono::steady_clock::time_point due;
};

// GLib counts timeouts in 32-bit milliseconds (about 49 days): longer delays are armed in steps.
constexpr std::chrono::milliseconds longestStep = std::chrono::hours(24);

void arm(const std::shared_ptr<TimerState>& state);

class GlibTimer : public Timer {
public:
    explicit GlibTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
    ~GlibTimer() override { cancel(); }
    void cancel() override {
        // Once done, the id is stale: GLib drops the source when its callback returns, and
        // removing an unknown id logs a critical message.
        if (!s_->done && s_->source)
            g_source_remove(s_->source);
        s_->done = true;
        // What the task captured goes now, not when the handle does.
        s_->task = nullptr;
    }

private:
    std::shared_ptr<TimerState> s_;
};

} // namespace

GlibMainQueue::GlibMainQueue() : owner_(std::this_thread::get_id()) {}

void GlibMainQueue::post(Task task) {
    // GLib passes a single pointer, so the task moves to the heap; the destroy notify frees it
    // whether or not it ran.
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

namespace {

void arm(const std::shared_ptr<TimerState>& state) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(state->due - std::chrono::steady_clock::now());
    // A delay of 60 hours is armed as 24, 24 and 12. The lower bound keeps an overdue timer from
    // becoming a huge unsigned count.
    left = std::clamp(left, std::chrono::milliseconds(0), longestStep);
    auto* keep = new std::shared_ptr<TimerState>(state);
    state->source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(left.count()),
        [](gpointer data) -> gboolean {
            auto s = *static_cast<std::shared_ptr<TimerState>*>(data);
            if (s->done)
                return G_SOURCE_REMOVE;
            // True after a partial step, and also when the source fires a fraction early because
            // the milliseconds were rounded down.
            if (std::chrono::steady_clock::now() < s->due) {
                arm(s);
                return G_SOURCE_REMOVE;
            }
            // Marked done and moved out before the call, so that a task destroying its own timer
            // neither removes the running source nor frees itself midway.
            s->done = true;
            Task t = std::move(s->task);
            t();
            return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<TimerState>*>(data); });
}

} // namespace

std::unique_ptr<Timer> GlibMainQueue::after(std::chrono::milliseconds delay, Task task) {
    // The timer's state has no lock, so it is made, fired and cancelled on the main thread.
    assert(onMainThread());
    auto state = std::make_shared<TimerState>();
    state->task = std::move(task);
    state->due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
    arm(state);
    return std::make_unique<GlibTimer>(state);
}

} // namespace morvo
