#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace morvo::team {

struct GoogleIdentity {
    std::string email;
    std::int64_t expires = 0;
};

// Checks Firebase ID tokens (RS256 JWTs) of one project against the signing keys in a file: a JSON
// object mapping key ids to PEM certificates or public keys, as Google publishes them. The file is
// read again when it changes, so a team can refresh it while the server runs.
class GoogleTokens {
public:
    GoogleTokens(std::filesystem::path keysFile, std::string projectId);

    // The verified e-mail and the token's end, or nothing for any token that is not acceptable;
    // then `refused`, when given, says why in a few words (for the log, never for the reply).
    std::optional<GoogleIdentity> verify(std::string_view token, std::int64_t now,
                                         std::string_view* refused = nullptr);

private:
    void reload();

    std::filesystem::path file_;
    std::string project_;
    std::mutex mutex_;
    std::filesystem::file_time_type loaded_{};
    std::map<std::string, std::shared_ptr<EVP_PKEY>> keys_;
};

} // namespace morvo::team
