/*
 * Stores one FirebaseSession as JSON under a single service and account of a SecretStore and turns
 * the store's errors into text the user can act on. Reading, saving and clearing share one shape:
 * cases that can be settled without the keyring are answered before the call returns, and
 * otherwise the completion moves into the store's callback. The two paths exclude each other, so
 * the completion is not called twice. The callbacks hold only that completion and not the vault,
 * which may therefore go away while a request is pending.
 */
#include "library/session_vault.h"

#include "base/config.h"
#include "base/language.h"

namespace morvo {
namespace {

// The keyring's own text when the user can mend its state; otherwise the caller's.
std::string explained(const SecretError& error, std::string otherwise) {
    if (error.mendable())
        return error.text;
    return otherwise;
}

std::string unreadable() {
    return L("No se pudo leer la sesión del Llavero.", "Could not read the session from the keyring.");
}

std::string notSaved() {
    return L("No se pudo guardar la sesión en el Llavero.", "Could not save the session to the keyring.");
}

std::string notRemoved() {
    return L("No se pudo eliminar la sesión del Llavero. Desbloquéalo y vuelve a intentarlo.",
             "Could not remove the session from the keyring. Unlock your keyring and try again.");
}

} // namespace

// Only a missing account falls back to the configuration; an account passed as an empty string is
// kept as it is.
SessionVault::SessionVault(std::shared_ptr<SecretStore> s, std::string svc, std::optional<std::string> acct)
    : store(std::move(s)), service(std::move(svc)),
      account(acct ? std::move(*acct) : Config::shared().keyringAccount) {}

void SessionVault::read(Done<std::optional<FirebaseSession>> done) const {
    if (!store)
        return done(fail(unreadable()));
    store->read(service, account, [done = std::move(done)](Expected<std::string, SecretError> item) mutable {
        if (!item) {
            // Nothing stored is a successful answer with no value, so a caller can tell a
            // signed-out user from a failing keyring.
            if (item.error().notFound())
                return done(std::optional<FirebaseSession>{});
            return done(fail(explained(item.error(), unreadable())));
        }
        // An item that does not decode to a usable session is a failure, not an absent session:
        // silently treating it as absent would hide a damaged keyring from the user.
        auto session = FirebaseSession::fromJson(*item);
        if (!session || !session->valid())
            return done(fail(unreadable()));
        done(std::optional<FirebaseSession>(std::move(*session)));
    });
}

void SessionVault::save(const FirebaseSession& session, Done<void> done) const {
    // Tested before the store, so an unusable session never replaces a good one already in the
    // keyring.
    if (!session.valid())
        return done(fail(L("Sesión de Firebase no válida.", "Invalid Firebase session.")));
    if (!store)
        return done(fail(notSaved()));
    // The JSON is made during this call and the callback does not touch the session, so the
    // caller's reference need not outlive the call.
    store->store(service, account, session.json(),
                 [done = std::move(done)](Expected<void, SecretError> stored) mutable {
                     if (!stored)
                         return done(fail(explained(stored.error(), notSaved())));
                     done(Result<void>{});
                 });
}

void SessionVault::clear(Done<void> done) const {
    if (!store)
        return done(fail(notRemoved()));
    store->remove(service, account, [done = std::move(done)](Expected<void, SecretError> removed) mutable {
        // A missing item already is the state the caller wants, so clearing twice succeeds both
        // times.
        if (!removed && !removed.error().notFound())
            return done(fail(explained(removed.error(), notRemoved())));
        done(Result<void>{});
    });
}

} // namespace morvo
