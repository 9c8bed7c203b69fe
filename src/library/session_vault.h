#pragma once
// Keeps exactly one FirebaseSession in the keyring, never synchronised elsewhere.
#include "base/result.h"
#include "library/firebase_session.h"
#include "platform/secret_store.h"

#include <memory>
#include <optional>
#include <string>

namespace morvo {

struct SessionVault {
    static constexpr const char* defaultService = "app.quon.morvolibrary.firebase";

    std::shared_ptr<SecretStore> store;
    std::string service = defaultService;
    std::string account; // the fixed keyring account from the deployment settings

    // The account defaults to Config::shared().keyringAccount.
    explicit SessionVault(std::shared_ptr<SecretStore> store, std::string service = defaultService,
                          std::optional<std::string> account = std::nullopt);

    // No value when nothing is stored; an error when the keyring fails or holds an unusable item.
    Result<std::optional<FirebaseSession>> read() const;
    // Replaces any stored session; an invalid session is refused and nothing is written.
    Result<void> save(const FirebaseSession& session) const;
    // Removing a session that is not there succeeds.
    Result<void> clear() const;
};

} // namespace morvo
