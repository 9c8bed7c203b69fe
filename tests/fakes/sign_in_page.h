#pragma once
// The browser side of the sign-in handshake, as the wire format fixes it: reads the outgoing
// fragment, makes its own one-time P-256 key and seals the session for the application.
#include "base/bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace morvo::test {

struct SignInPage {
    struct Callback {
        std::string state;
        Bytes pageKey; // uncompressed X9.63
        Bytes box;     // nonce, ciphertext, tag
        std::string fragment() const;
        std::string url(std::string_view prefix = "morvolibrary://auth#") const {
            return std::string(prefix) + fragment();
        }
    };

    // From "v2." + state + "." + base64url(public key); no value when it does not have that form.
    static std::optional<SignInPage> open(std::string_view fragment);

    // Seals `plaintext` for the application's key, deriving the key with `label`.
    Callback seal(std::string_view plaintext, std::string_view label = "morvo-auth-v2-k1") const;
    // The callback carrying {"token", "apiKey"}, sealed by the team server's sign-in page script
    // under Node (an independent implementation); `seal` is for plaintexts the page never sends.
    std::string callback(std::string_view token, std::string_view apiKey) const;

    std::string state;
    Bytes appKey;
};

// {"token": …, "apiKey": …} as the page writes it.
std::string sessionJson(std::string_view token, std::string_view apiKey);

} // namespace morvo::test
