#pragma once
// The remembered sign-in: a Firebase refresh token and the Web API key of the project that issued
// it, the rule that decides whether one is acceptable, and the trade of the refresh token for a
// fresh ID token at the secure-token service.
#include "base/bytes.h"
#include "base/json.h"
#include "platform/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace morvo {

struct FirebaseSession {
    std::string token;  // Firebase refresh token
    std::string apiKey; // Web API key of the issuing project

    bool operator==(const FirebaseSession&) const = default;

    // Key of 20 to 100 characters from [A-Za-z0-9_-]; token of 16 to 16000 bytes, all visible ASCII.
    bool valid() const;

    // {"token": …, "apiKey": …}, compact, exactly these two members.
    std::string json() const;
    // Both members must be strings; other members are ignored. No validity check here.
    static std::optional<FirebaseSession> fromJson(std::string_view text);
    static std::optional<FirebaseSession> fromObject(const Json& object);

    // POST {secureTokenBase}/v1/token?key={apiKey}, form-encoded, 12 s. Precondition: valid().
    HttpRequest refreshRequest() const;
    HttpRequest refreshRequest(std::string_view secureTokenBase) const;
};

// What a secure-token reply means.
struct RefreshOutcome {
    enum class Kind { Accepted, Invalid, Expired, RenewFailed };
    Kind kind = Kind::RenewFailed;
    std::string idToken;                    // Accepted only: the bearer token for the library server
    std::optional<FirebaseSession> session; // Accepted only: the renewed session

    bool accepted() const { return kind == Kind::Accepted; }
    // The user-facing text of a non-accepted outcome, in the current language.
    std::string message() const;

    // `status` is absent when no HTTP response arrived; `body` is empty when there was none.
    static RefreshOutcome read(const FirebaseSession& refreshed, std::optional<int> status, ByteView body);
};

} // namespace morvo
