#pragma once
// The application's one client of the team library server. It owns the signed-in state: the
// browser sign-in, the stored session, the trade for an ID token, the confirmation by the server
// ("v1/me"), renewal before the end of access and the lock at its end. Every other library request
// goes through `request` with the ID token as bearer token.
//
// A main-thread object held by std::shared_ptr; timers and completions hold it weakly.
#include "base/bytes.h"
#include "base/result.h"
#include "library/firebase_session.h"
#include "library/morvo_sign_in.h"
#include "library/session_vault.h"
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvo {

class LibraryServer : public std::enable_shared_from_this<LibraryServer> {
public:
    // A bridge-style answer: a boolean value, or the error text already in the current language.
    using Answer = std::move_only_function<void(Result<bool>)>;
    // The response body, or the user-facing error.
    using Completion = std::move_only_function<void(Result<Bytes>)>;

    // Base URL and ID token used instead of the current access.
    struct Login {
        std::string base;
        std::string token;
    };

    struct Request {
        std::string endpoint; // "team", "public" or "me"
        std::string method = "GET";
        std::optional<std::string> id; // 32 lower-case hexadecimal digits
        std::optional<Bytes> body;     // sent as application/json
        std::optional<Login> login;
        // Worker: the completion runs on the transport's thread (callers move to the main thread
        // themselves). Main: it is posted to the main queue. Early refusals always run at once.
        Delivery delivery = Delivery::Worker;
    };

    static constexpr std::chrono::seconds meTimeout{12};
    static constexpr std::chrono::seconds requestTimeout{35};
    static constexpr size_t largestResponse = 25165824;
    static constexpr std::chrono::seconds renewalLead{90};
    static constexpr std::chrono::seconds shortestRenewable{120};

    // The vault on the platform's secret store and the support folder "Morvo Library" in the
    // user's data folder; the server address comes from Config::shared().
    static std::shared_ptr<LibraryServer> create(Platform platform);
    static std::shared_ptr<LibraryServer> create(Platform platform, SessionVault vault,
                                                 std::filesystem::path support);
    ~LibraryServer();
    LibraryServer(const LibraryServer&) = delete;
    LibraryServer& operator=(const LibraryServer&) = delete;

    // Called whenever an open access is closed by lock, logout, expiry or an unauthorized reply.
    std::function<void()> locked;

    // A token is held and the access has not ended.
    bool authenticated() const;
    // "author · host of the server address".
    std::string label() const;
    // The host of the server address.
    std::string host() const;
    // The folder "Downloads" inside the support folder.
    std::filesystem::path downloads() const;

    const std::filesystem::path& support() const { return support_; }
    const SessionVault& vault() const { return vault_; }
    const std::string& address() const { return address_; }
    const std::string& role() const { return role_; }
    const std::string& author() const { return author_; }
    std::chrono::system_clock::time_point expiry() const { return expiry_; }
    std::int64_t generation() const { return generation_; }
    bool checking() const { return checking_; }
    // The running browser sign-in attempt, if any.
    const std::shared_ptr<MorvoSignIn>& signIn() const { return signIn_; }
    // The last login or restore failed because the token service or the team server could not be
    // reached (no reply, or a gateway's 502 to 504), not because the session was refused.
    bool unreachable() const { return unreachable_; }

    // Browser sign-in, then the exchange. `requiredAuthor`: the account that must come back.
    void login(std::optional<std::string> requiredAuthor, Answer reply);
    // The stored session, then the exchange; (false) when nothing is stored.
    void restore(std::optional<std::string> requiredAuthor, Answer reply);
    // Hands a URL the application was asked to open to the running sign-in attempt. A sign-in
    // callback that it does not take is logged and its reason given back; other URLs give none.
    std::optional<MorvoSignIn::Refusal> receive(const std::string& url);
    // Ends the running sign-in attempt with nothing.
    void cancelLogin();
    // Closes an open access (and calls `locked`).
    void lock();
    // Removes the stored session, then closes an open access and asks the server to end the
    // session; on a keyring failure nothing else happens. `done` runs exactly once, on the main
    // thread, without waiting for the server.
    void logout(std::move_only_function<void(Result<void>)> done);
    // Cancels timers and requests, drops the results of work in flight, forgets the access.
    void stop();
    // One library request; `complete` runs exactly once.
    void request(Request call, Completion complete);

private:
    LibraryServer(Platform platform, SessionVault vault, std::filesystem::path support);
    struct Exchange;
    Result<Login> connection() const;
    void scheduleRenewal();
    void exchange(FirebaseSession session, std::optional<std::string> requiredAuthor, bool restoring,
                  Answer reply);
    void refreshed(std::shared_ptr<Exchange> x, std::optional<int> status, Bytes body);
    void confirmed(std::shared_ptr<Exchange> x, Result<Bytes> me);
    void opened(std::shared_ptr<Exchange> x);
    void unauthorized(const std::string& token);
    // Asks the server to end the session of `refreshToken`, without waiting for its answer.
    void signOut(const std::string& refreshToken);
    // The HTTP form of a checked library request: https only, with the bearer token.
    static Result<HttpRequest> httpRequest(Request& call, Login& target, const std::string& host);
    // What a library reply means: its body, or the user's text for its status.
    static Result<Bytes> reading(HttpResult reply, const std::string& host);
    std::shared_ptr<HttpTask> send(HttpRequest request, Delivery delivery, HttpCompletion done);
    void renew();
    // Arms `slot` to run `fire` at `when`, in steps short enough for any platform timer.
    void arm(std::unique_ptr<Timer> LibraryServer::*slot, std::chrono::system_clock::time_point when,
             void (LibraryServer::*fire)());

    Platform platform_;
    std::filesystem::path support_;
    std::shared_ptr<MorvoSignIn> signIn_;
    SessionVault vault_;
    std::int64_t generation_ = 0;
    bool checking_ = false;
    bool unreachable_ = false;
    std::unique_ptr<Timer> renewal_;
    std::shared_ptr<HttpTransport> transport_;
    std::string remoteToken_;
    // The refresh token of the session last opened, kept past a lock so that a logout can end it.
    std::string sessionToken_;
    std::chrono::system_clock::time_point expiry_{};
    std::unique_ptr<Timer> timer_;
    std::string role_;
    std::string author_;
    std::string address_;
    // Tasks in flight, so that stop can cancel them all; pruned as they finish.
    struct InFlight {
        std::shared_ptr<HttpTask> task;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<InFlight> inFlight_;
};

} // namespace morvo
