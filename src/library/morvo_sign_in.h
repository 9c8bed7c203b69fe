#pragma once
// One browser sign-in attempt: a one-time P-256 key and state go to the sign-in page in the URL
// fragment; the page answers through a morvolibrary://auth callback carrying an encrypted
// FirebaseSession. Main thread only; the completion runs exactly once, on the main thread.
#include "base/bytes.h"
#include "base/log.h"
#include "base/result.h"
#include "library/firebase_session.h"
#include "platform/platform.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvo {

class MorvoSignIn : public std::enable_shared_from_this<MorvoSignIn> {
public:
    using Completion = std::move_only_function<void(std::optional<FirebaseSession>)>;

    static constexpr std::chrono::seconds giveUpTime{600};
    static constexpr std::chrono::seconds configTimeout{4};
    static constexpr size_t largestFragment = 31999;
    static constexpr const char* fragmentVersion = "v2.";
    static constexpr const char* callbackScheme = "morvolibrary";
    static constexpr const char* callbackHost = "auth";
    static constexpr const char* preferredBrowser = "google-chrome.desktop";

    // Origins, project and key-derivation label come from Config::shared().
    static std::shared_ptr<MorvoSignIn> create(const Platform& platform);
    ~MorvoSignIn();
    MorvoSignIn(const MorvoSignIn&) = delete;
    MorvoSignIn& operator=(const MorvoSignIn&) = delete;

    const std::string& state() const { return state_; }
    std::chrono::system_clock::time_point startTime() const { return startTime_; }
    // "v2." + state + "." + base64url of the uncompressed public key: always 127 characters.
    std::string fragment() const;

    // Keeps the completion, starts the give-up timer, fetches the sign-in configuration and then
    // opens the page in the browser. Returns at once.
    void start(Completion completion);
    // Why a callback was not taken.
    enum class Refusal {
        ended,          // no attempt is waiting for it (finished, cancelled, or never started)
        malformed,      // not the callback form, or a part that does not decode
        expired,        // 600 seconds or more after the attempt began
        otherAttempt,   // the state of another attempt
        undecryptable,  // the key agreement or the sealed box fails
        invalidSession, // it decrypts to something that is not a usable session
    };
    // A word for the log.
    static LogText word(Refusal refusal);
    // Whether the URL is of the callback scheme at all.
    static bool isCallback(std::string_view url);

    // A URL the application was asked to open: an accepted callback finishes the attempt; anything
    // else is refused, with the reason, and the attempt keeps waiting.
    std::optional<Refusal> receive(const std::string& url);
    // Stops the timer and calls the completion, once; later calls do nothing.
    void finish(std::optional<FirebaseSession> session);
    bool finished() const { return !completion_; }

private:
    struct Key;
    explicit MorvoSignIn(const Platform& platform);
    void configured(const HttpResult& reply);
    void launch(const std::string& origin);
    Expected<FirebaseSession, Refusal> unpack(const std::string& url) const;

    Platform platform_;
    std::unique_ptr<Key> key_;
    std::string state_;
    std::chrono::system_clock::time_point startTime_;
    Completion completion_;
    std::unique_ptr<Timer> timer_;
    std::shared_ptr<HttpTask> configTask_;
    std::string primaryOrigin_, fallbackOrigin_, project_, label_;
};

} // namespace morvo
