#include "library/session_vault.h"

#include "base/config.h"
#include "base/language.h"

namespace morvo {

SessionVault::SessionVault(std::shared_ptr<SecretStore> s, std::string svc, std::optional<std::string> acct)
    : store(std::move(s)), service(std::move(svc)),
      account(acct ? std::move(*acct) : Config::shared().keyringAccount) {}

Result<std::optional<FirebaseSession>> SessionVault::read() const {
    auto unreadable = [] {
        return fail(
            L("No se pudo leer la sesión del Llavero.", "Could not read the session from the keyring."));
    };
    if (!store)
        return unreadable();
    auto item = store->read(service, account);
    if (!item) {
        if (item.error().notFound())
            return std::optional<FirebaseSession>{};
        return unreadable();
    }
    // An item that does not decode to a usable session is a failure, not an absent session:
    // silently treating it as absent would hide a damaged keyring from the user.
    auto session = FirebaseSession::fromJson(*item);
    if (!session || !session->valid())
        return unreadable();
    return std::optional<FirebaseSession>(std::move(*session));
}

Result<void> SessionVault::save(const FirebaseSession& session) const {
    if (!session.valid())
        return fail(L("Sesión de Firebase no válida.", "Invalid Firebase session."));
    if (!store || !store->store(service, account, session.json()))
        return fail(
            L("No se pudo guardar la sesión en el Llavero.", "Could not save the session to the keyring."));
    return {};
}

Result<void> SessionVault::clear() const {
    auto failed = [] {
        return fail(L("No se pudo eliminar la sesión del Llavero. Desbloquéalo y vuelve a intentarlo.",
                      "Could not remove the session from the keyring. Unlock your keyring and try again."));
    };
    if (!store)
        return failed();
    auto removed = store->remove(service, account);
    if (!removed && !removed.error().notFound())
        return failed();
    return {};
}

} // namespace morvo
