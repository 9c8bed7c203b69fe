/*
 * Each thread carries its own mark and its own count of open allowances. Unless NDEBUG is defined,
 * the outermost BlockingCall on a marked thread without an allowance passes a message to the one
 * handler the process shares. The scope objects change counters of the current thread, so each
 * must be destroyed on the thread that made it.
 */
#include "base/blocking.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace morvo {

namespace {
thread_local bool forbidden = false;
thread_local int allowed = 0;

void abortWith(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

std::atomic<Blocking::Handler> handler{abortWith};
} // namespace

void Blocking::forbidHere(bool forbid) {
    forbidden = forbid;
}

bool Blocking::forbiddenHere() {
    return forbidden && allowed == 0;
}

void Blocking::setHandler(Handler h) {
    // A null handler brings back the default that aborts.
    handler.store(h ? h : abortWith);
}

#ifdef NDEBUG
BlockingCall::BlockingCall(std::string_view, std::string_view, CallSite) {}
BlockingCall::~BlockingCall() = default;
#else
namespace {
thread_local int inCall = 0; // the calls under way on this thread, the outermost told
} // namespace

BlockingCall::BlockingCall(std::string_view what, std::string_view subject, CallSite caller) {
    // Counted even when nothing is reported, because the destructor always counts down.
    if (inCall++ == 0 && Blocking::forbiddenHere())
        handler.load()("blocking call on the main thread: " + std::string(what) + "(" + std::string(subject) +
                       "), called from " + caller.file + ":" + std::to_string(caller.line) + " (" +
                       caller.function + ")");
}
BlockingCall::~BlockingCall() {
    --inCall;
}
#endif

AllowBlocking::AllowBlocking() {
    ++allowed;
}
AllowBlocking::~AllowBlocking() {
    --allowed;
}

// Both values are saved, so the marked thread gets back its mark and its open allowances when the
// scope ends.
OffMainScope::OffMainScope() : forbidden_(forbidden), allowed_(allowed) {
    forbidden = false;
    allowed = 0;
}
OffMainScope::~OffMainScope() {
    forbidden = forbidden_;
    allowed = allowed_;
}

} // namespace morvo
