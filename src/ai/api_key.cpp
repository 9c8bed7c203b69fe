#include "ai/api_key.h"

#include "base/language.h"
#include "base/utf8.h"

#include <algorithm>

namespace morvo {
namespace {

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

void showResult(const Dialog& dialog, std::string message) {
    auto windows = dialog.windows.lock();
    if (!windows)
        return;
    Alert alert;
    alert.message = std::move(message);
    alert.buttons = {L("Aceptar", "OK")};
    alert.style = AlertStyle::Informational;
    windows->showAlert(dialog.window.get(), std::move(alert), [window = dialog.window](AlertResult) {});
}

void askKey(const Dialog& dialog, Provider provider) {
    auto windows = dialog.windows.lock();
    if (!windows)
        return;
    const std::string raw = provider.rawValue();
    const bool stored = APIKey::read(*dialog.secrets, provider).has_value();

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
    alert.cancel = 1;
    if (stored)
        alert.destructive = 2;

    windows->showAlert(
        dialog.window.get(), std::move(alert), [dialog, provider, stored](AlertResult result) mutable {
            std::optional<std::string> message;
            if (result.button == 0) {
                // The reason stays out of the sheet: its text is the one the dialog always shows.
                const bool ok =
                    APIKey::store(*dialog.secrets, Utf8::trim(result.fieldText), true, provider).has_value();
                message = ok ? L("Clave guardada en el Llavero", "Key saved to the keyring")
                             : L("Revisa la clave y el acceso al Llavero.",
                                 "Check your key and access to the keyring.");
            } else if (result.button == 2 && stored) {
                const bool ok = APIKey::remove(*dialog.secrets, provider).has_value();
                message = ok ? L("Clave eliminada", "Key removed")
                             : L("Revisa la clave y el acceso al Llavero.",
                                 "Check your key and access to the keyring.");
            }
            // The typed key lives only in this result; clear it before anything else is shown.
            std::fill(result.fieldText.begin(), result.fieldText.end(), '\0');
            result.fieldText.clear();
            if (message)
                showResult(dialog, std::move(*message));
        });
}

} // namespace

std::string APIKey::service(Provider provider) {
    return provider == Provider::claude ? "app.quon.morvolibrary.anthropic" : "app.quon.morvolibrary.openai";
}

std::string APIKey::account(Provider provider) {
    return provider.rawValue();
}

std::optional<std::string> APIKey::read(SecretStore& secrets, Provider provider) {
    auto key = secrets.read(service(provider), account(provider));
    if (!key || !Utf8::valid(*key))
        return std::nullopt;
    return std::move(*key);
}

Result<void> APIKey::store(SecretStore& secrets, const std::string& key, bool replace, Provider provider) {
    const std::string raw = provider.rawValue();
    auto malformed = [&] {
        return fail(L("La clave no tiene la forma de una clave de " + raw + ".",
                      "The key does not look like an " + raw + " key."));
    };
    const bool anthropic = key.starts_with(Provider(Provider::claude).keyPrefix());
    if (anthropic != (provider == Provider::claude))
        return malformed();
    if (!key.starts_with(Provider(Provider::gpt).keyPrefix()))
        return malformed();
    if (key.size() < 16 || key.size() > 1023)
        return malformed();
    if (!printableAscii(key))
        return malformed();
    // The store replaces an existing item, so an add that must not replace looks first.
    auto existing = secrets.read(service(provider), account(provider));
    if (existing && !replace)
        return fail(L("Ya hay una clave de " + raw + " en el Llavero.",
                      "An " + raw + " key is already in the keyring."));
    if (!existing && !existing.error().notFound())
        return fail(existing.error().text);
    auto stored = secrets.store(service(provider), account(provider), key);
    if (!stored)
        return fail(stored.error().text);
    return {};
}

Result<void> APIKey::remove(SecretStore& secrets, Provider provider) {
    auto removed = secrets.remove(service(provider), account(provider));
    if (!removed && !removed.error().notFound())
        return fail(removed.error().text);
    return {};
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
