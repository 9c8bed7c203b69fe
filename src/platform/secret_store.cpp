/*
 * Builds the errors shown when the keyring is locked, silent or absent, and recognises their texts
 * again later. Each Spanish and English pair comes from one function that both the factories and
 * the check call, so a reworded message is still recognised.
 */
#include "platform/secret_store.h"

#include "base/language.h"

namespace morvo {
namespace {

// Spanish first, then English: the factories unpack the pair in this order for `L`.
std::pair<std::string, std::string> lockedText() {
    return {"El Llavero está bloqueado. Desbloquéalo con tu contraseña (por ejemplo en Contraseñas y "
            "claves) y vuelve a intentarlo.",
            "Your keyring is locked. Unlock it with your password (for example in Passwords and Keys) "
            "and try again."};
}

std::pair<std::string, std::string> noAnswerText() {
    return {"El Llavero no responde. Comprueba que el servicio de contraseñas del escritorio está en "
            "marcha, o reinicia la sesión, y vuelve a intentarlo.",
            "The keyring is not answering. Check that the desktop's password service is running, or "
            "log in again, and try again."};
}

std::pair<std::string, std::string> noServiceText() {
    return {"No responde ningún Llavero: este escritorio no tiene servicio de contraseñas. Instala uno, "
            "como GNOME Keyring (el paquete gnome-keyring), vuelve a iniciar la sesión y vuelve a "
            "intentarlo.",
            "No keyring answers: this desktop has no password service. Install one, such as GNOME "
            "Keyring (the package gnome-keyring), log in again and try again."};
}

} // namespace

SecretError SecretError::locked() {
    auto [es, en] = lockedText();
    return {Kind::Locked, L(es, en)};
}

SecretError SecretError::noAnswer() {
    auto [es, en] = noAnswerText();
    return {Kind::NoAnswer, L(es, en)};
}

// Shares its kind with `noAnswer`, so only the text tells the two apart.
SecretError SecretError::noService() {
    auto [es, en] = noServiceText();
    return {Kind::NoAnswer, L(es, en)};
}

// Compares with both languages, so a text made before a language change still matches. The match
// is exact: a message with anything added before or after it gives false.
bool SecretError::aboutTheKeyring(const std::string& text) {
    for (const auto& [es, en] : {lockedText(), noAnswerText(), noServiceText()})
        if (text == es || text == en)
            return true;
    return false;
}

} // namespace morvo
