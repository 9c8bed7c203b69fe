#pragma once
// Keeps exactly one FirebaseSession in the keyring, never synchronised elsewhere.
#include "base/result.h"
#include "library/firebase_session.h"
#include "platform/secret_store.h"

#include <functional>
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

    template <class T> using Done = std::move_only_function<void(Result<T>)>;

    // Each call answers once, on the main thread; one that asks the keyring answers after it
    // returns. A locked keyring or one that does not answer fails with the text that says what to do.
    // No value when nothing is stored; an error when the keyring fails or holds an unusable item.
    void read(Done<std::optional<FirebaseSession>> done) const;
    // Replaces any stored session; an invalid session is refused and nothing is written.
    void save(const FirebaseSession& session, Done<void> done) const;
    // Removing a session that is not there succeeds.
    void clear(Done<void> done) const;
};

} // namespace morvo
