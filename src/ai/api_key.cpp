/*
 * Keeps one API key per provider in the keyring and runs the sheets through which the user saves,
 * replaces or removes it. configure() settles the provider, then askKey() reads the keyring to
 * learn whether a key exists, shows the key sheet and hands the typed text to store() or calls
 * remove(); showResult() reports how that went. The steps are chained through callbacks that hold
 * a copy of the Dialog. store() checks the format first, then reads the item, and only then
 * writes.
 */
#include "ai/api_key.h"

#include "base/language.h"
#include "base/utf8.h"

#include <algorithm>

namespace morvo {
namespace {

// Space (0x20), control characters and bytes from 0x80 up all fail. The signedness of char makes
// no difference: such a high byte is either negative or above 0x7E.
bool printableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// What the dialog's sheets need. The window system is held weakly: it keeps the pending sheets,
// and a sheet that held it back would never be freed.
struct Dialog {
    std::weak_ptr<WindowSystem> windows;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<Window> window;
};

void showResult(const Dialog& dialog, std::string message, std::string informative = {}) {
    // lock() gives null once the window system is gone; the result is then dropped, as there is
    // nowhere to show it.
    auto windows = dialog.windows.lock();
    if (!windows)
        return;
    Alert alert;
    alert.message = std::move(message);
    alert.informative = std::move(informative);
    alert.buttons = {L("Aceptar", "OK")};
    alert.style = AlertStyle::Informational;
    // The handler has nothing to do; it captures the window to keep it alive for as long as the
    // handler exists.
    windows->showAlert(dialog.window.get(), std::move(alert), [window = dialog.window](AlertResult) {});
}

// A locked keyring or one that does not answer is said under the dialog's own text, with what to do.
std::string keyringState(const Result<void>& outcome) {
    // Success and errors that aboutTheKeyring() does not recognise give an empty text, so the
    // sheet then shows only its general message.
    return !outcome && SecretError::aboutTheKeyring(outcome.error().text) ? outcome.error().text
                                                                          : std::string();
}

void askKey(const Dialog& dialog, Provider provider, bool stored) {
    auto windows = dialog.windows.lock();
    if (!windows)
        return;
    const std::string raw = provider.rawValue();

    Alert alert;
    alert.message = L("Clave de API de " + raw, raw + " API Key");
    alert.informative =
        (stored ? L("Ya hay una clave en el Llavero. Puedes cambiarla o quitarla.",
                    "A key is already stored in the keyring. You can replace or remove it.")
                : L("Guarda tu clave personal en el Llavero de este equipo.",
                    "Save your personal key in the keyring on this computer.")) +
        L(" Cada propuesta se cobra en tu cuenta de API según el modelo elegido.",
          " Your API account will be charged for each proposal at the selected model’s rate.");
    AlertField field;
    field.secure = true;
    field.placeholder = std::string(provider.keyPrefix()) + "…";
    field.width = 340;
    field.focus = true;
    alert.field = field;
    alert.buttons = {stored ? L("Reemplazar", "Replace") : L("Guardar", "Save"), L("Cancelar", "Cancel")};
    if (stored)
        alert.buttons.push_back(L("Quitar clave", "Remove Key"));
    // These are indexes into buttons: 0 saves, 1 cancels and 2 removes. The third button exists
    // only when a key is stored, so its index is set under the same condition.
    alert.cancel = 1;
    if (stored)
        alert.destructive = 2;

    windows->showAlert(
        dialog.window.get(), std::move(alert), [dialog, provider, stored](AlertResult result) mutable {
            // The reason stays out of the sheet's message: its text is the one the dialog always shows.
            auto finished = [dialog](const char* es, const char* en) {
                // Capturing the bare pointers is enough because the callers below pass string
                // literals, which outlive any callback.
                return [dialog, es, en](Result<void> outcome) {
                    if (outcome)
                        return showResult(dialog, L(es, en));
                    showResult(dialog,
                               L("Revisa la clave y el acceso al Llavero.",
                                 "Check your key and access to the keyring."),
                               keyringState(outcome));
                };
            };
            // printableAscii() refuses whitespace, so the text is trimmed before it is checked.
            // store() makes its own copy of the key before returning, which lets the field be
            // wiped below while the write is still pending. Cancel matches neither branch.
            if (result.button == 0)
                APIKey::store(dialog.secrets, Utf8::trim(result.fieldText), true, provider,
                              finished("Clave guardada en el Llavero", "Key saved to the keyring"));
            else if (result.button == 2 && stored)
                APIKey::remove(dialog.secrets, provider, finished("Clave eliminada", "Key removed"));
            // The typed key lives only in this result; clear it before anything else is shown.
            std::fill(result.fieldText.begin(), result.fieldText.end(), '\0');
            result.fieldText.clear();
        });
}

// Whether a key is stored decides the dialog's buttons, so the keyring is asked first.
void askKey(const Dialog& dialog, Provider provider) {
    APIKey::read(dialog.secrets, provider, [dialog, provider](Result<std::optional<std::string>> key) {
        // An error that aboutTheKeyring() does not recognise passes this test and opens the sheet
        // as if no key were stored: it offers Save and no Remove button.
        if (!key && SecretError::aboutTheKeyring(key.error().text))
            return showResult(dialog,
                              L("Clave de API de " + provider.rawValue(), provider.rawValue() + " API Key"),
                              key.error().text);
        askKey(dialog, provider, key && key->has_value());
    });
}

} // namespace

std::string APIKey::service(Provider provider) {
    // Together with account() this names the keyring item. read(), store() and remove() must use
    // the same pair, and changing either string would leave keys already saved out of reach.
    return provider == Provider::claude ? "app.quon.morvolibrary.anthropic" : "app.quon.morvolibrary.openai";
}

std::string APIKey::account(Provider provider) {
    return provider.rawValue();
}

void APIKey::read(const std::shared_ptr<SecretStore>& secrets, Provider provider,
                  Done<std::optional<std::string>> done) {
    secrets->read(service(provider), account(provider),
                  [done = std::move(done)](Expected<std::string, SecretError> key) mutable {
                      // A mendable error keeps its own text, since the user can act on it; the
                      // others get one general sentence.
                      if (!key && !key.error().notFound()) {
                          return done(fail(key.error().mendable()
                                               ? key.error().text
                                               : L("No se pudo leer la clave del Llavero.",
                                                   "Could not read the key from the keyring.")));
                      }
                      // The only error that can still be here is notFound(). It is tested first so
                      // that *key is read only when there is a value.
                      if (!key || !Utf8::valid(*key))
                          return done(std::optional<std::string>());
                      done(std::optional<std::string>(std::move(*key)));
                  });
}

void APIKey::store(const std::shared_ptr<SecretStore>& secrets, const std::string& key, bool replace,
                   Provider provider, Done<void> done) {
    const std::string raw = provider.rawValue();
    auto malformed = [&] {
        done(fail(L("La clave no tiene la forma de una clave de " + raw + ".",
                    "The key does not look like an " + raw + " key.")));
    };
    // The first test ties the key to its provider in both directions: a Claude key is refused for
    // GPT, and a key without the Claude prefix is refused for Claude. The second test runs for
    // both providers, so a Claude key must satisfy both prefixes.
    const bool anthropic = key.starts_with(Provider(Provider::claude).keyPrefix());
    if (anthropic != (provider == Provider::claude))
        return malformed();
    if (!key.starts_with(Provider(Provider::gpt).keyPrefix()))
        return malformed();
    // Both limits are inclusive and count bytes: 16 and 1023 pass, 15 and 1024 do not.
    if (key.size() < 16 || key.size() > 1023)
        return malformed();
    if (!printableAscii(key))
        return malformed();
    // The store replaces an existing item, so an add that must not replace looks first.
    secrets->read(service(provider), account(provider),
                  [secrets, key = std::string(key), replace, provider, raw,
                   done = std::move(done)](Expected<std::string, SecretError> existing) mutable {
                      if (existing && !replace)
                          return done(fail(L("Ya hay una clave de " + raw + " en el Llavero.",
                                             "An " + raw + " key is already in the keyring.")));
                      // Only a missing item may go on to the write. Any other read failure ends
                      // here with its own text, even when replace is true.
                      if (!existing && !existing.error().notFound())
                          return done(fail(existing.error().text));
                      // done moves into the inner callback, and the branches above return right
                      // after using it, so the caller gets a single answer.
                      secrets->store(service(provider), account(provider), key,
                                     [done = std::move(done)](Expected<void, SecretError> stored) mutable {
                                         if (!stored)
                                             return done(fail(stored.error().text));
                                         done(Result<void>{});
                                     });
                      std::fill(key.begin(), key.end(), '\0');
                  });
}

void APIKey::remove(const std::shared_ptr<SecretStore>& secrets, Provider provider, Done<void> done) {
    secrets->remove(service(provider), account(provider),
                    [done = std::move(done)](Expected<void, SecretError> removed) mutable {
                        if (!removed && !removed.error().notFound())
                            return done(fail(removed.error().text));
                        done(Result<void>{});
                    });
}

void APIKey::configure(const Platform& platform, std::shared_ptr<Window> window,
                       std::optional<Provider> provider) {
    Dialog dialog{platform.windows, platform.secrets, std::move(window)};
    if (provider) {
        askKey(dialog, *provider);
        return;
    }
    Alert alert;
    alert.message = L("Claves de IA", "AI Keys");
    alert.informative = L("Elige el proveedor que quieres configurar en este equipo.",
                          "Choose the provider to configure on this computer.");
    // The handler below relies on this order: 0 is Claude, 1 is GPT, and Cancel at 2 matches
    // neither branch, so nothing more is shown.
    alert.buttons = {"Claude · Anthropic", "GPT · OpenAI", L("Cancelar", "Cancel")};
    alert.cancel = 2;
    alert.style = AlertStyle::Informational;
    platform.windows->showAlert(dialog.window.get(), std::move(alert), [dialog](AlertResult result) {
        if (result.button == 0)
            askKey(dialog, Provider::claude);
        else if (result.button == 1)
            askKey(dialog, Provider::gpt);
    });
}

} // namespace morvo
