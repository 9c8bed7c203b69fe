// Outside input of the library client: secure-token replies, stored sessions and sign-in callbacks.
#include "library/firebase_session.h"
#include "library/morvo_sign_in.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace morvo;

// The first input byte picks one of four readers and the remaining bytes become its text. The
// stubs let a sign-in attempt start without network, timers or queued tasks, and that one attempt
// is shared by all inputs that reach the callback reader.
struct NoTimer : Timer {
    void cancel() override {}
};
struct IdleQueue : MainQueue {
    void post(Task) override {}
    // The task is dropped and never fires, but the caller still gets a timer it can cancel.
    std::unique_ptr<Timer> after(std::chrono::milliseconds, Task) override {
        return std::make_unique<NoTimer>();
    }
    bool onMainThread() const override { return true; }
};
struct NoHttp : HttpTransport {
    std::shared_ptr<HttpTask> send(HttpRequest, Delivery, HttpCompletion) override { return nullptr; }
};
struct FixedClock : Clock {
    std::chrono::system_clock::time_point now() const override {
        // A constant time keeps results the same whenever an input is replayed.
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    }
};

const std::shared_ptr<MorvoSignIn>& attempt() {
    static Platform platform{std::make_shared<IdleQueue>(), nullptr, std::make_shared<FixedClock>(),
                             std::make_shared<NoHttp>()};
    static std::shared_ptr<MorvoSignIn> a = [] {
        auto s = MorvoSignIn::create(platform);
        s->start([](std::optional<FirebaseSession>) {});
        return s;
    }();
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a selector byte, size - 1 below would wrap around.
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    FirebaseSession old{"refresh-token-0123456789", "AIzaSyA-abcdefghij_0123456789"};
    // For example, a first byte of 6 gives 6 % 4 = 2, a stored session.
    switch (data[0] % 4) {
    case 0:
        (void)RefreshOutcome::read(old, 200, asBytes(text));
        break;
    case 1:
        (void)RefreshOutcome::read(old, 400, asBytes(text));
        break;
    case 2:
        (void)FirebaseSession::fromJson(text);
        break;
    case 3:
        // Uses the attempt's own state, so the input varies only what follows it.
        attempt()->receive("morvolibrary://auth#" + attempt()->state() + "." + text);
        break;
    }
    return 0;
}
