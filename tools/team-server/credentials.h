#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace morvo::team {

// Secrets handed to clients. Only their hashes are ever stored.
struct Credentials {
    Credentials() = delete;
    // 256 random bits, base64url without padding (43 characters, no dots).
    static std::string randomToken();
    // 128 random bits as 32 lower-case hexadecimal digits: the id of a shared copy.
    static std::string randomId();
    // What the store keeps for a token: lower-case hex SHA-256.
    static std::string tokenHash(std::string_view token);

    // What a session keeps of the account's password hash, so that a new password ends it; it
    // tells nothing of the password without the salt it hides.
    static std::string passwordMark(std::string_view stored);

    // "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>".
    static std::string hashPassword(std::string_view password, int iterations = 600000);
    static bool checkPassword(std::string_view password, std::string_view stored);
    // The iteration count of a stored hash, when it is one.
    static std::optional<int> iterations(std::string_view stored);
};

} // namespace morvo::team
