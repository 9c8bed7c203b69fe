/*
 * Turns a sign-in session into JSON and back, builds the request that renews it, and sorts the
 * reply into one of four outcomes. Parsing checks only the shape of the JSON, so valid() has to
 * pass before refreshRequest() puts the fields into a URL and a form body. The reply then goes to
 * RefreshOutcome::read() with the session that was sent, and an accepted one yields both an ID
 * token and the next session to keep. Nothing is sent or stored here; the only outside state is
 * the shared configuration, which picks the service address and the wording of messages.
 */
#include "library/firebase_session.h"

#include "base/config.h"
#include "base/language.h"
#include "base/percent.h"

#include <array>

namespace morvo {

namespace {

// Space (0x20), DEL (0x7F), control characters and all bytes from 0x80 up fail. An empty string
// passes, so callers check the length themselves.
bool visibleAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

bool alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only letters and digits stay literal: the secure-token service decodes any escape, and
// escaping the rest leaves no character whose meaning in a form body is in doubt.
std::string formEscape(std::string_view s) {
    // In a form body a raw "+" would be read as a space and a raw "&" would end the field, so
    // either one would corrupt the token.
    return Percent::encode(s, "");
}

std::string withoutTrailingSlash(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// How the team signs in, for the texts that name it: nullopt for Google's sign-in (Firebase),
// an empty name for the team's own accounts, else the provider's name. Without a configured
// method, a team server that is also the sign-in site and the token service signs in with its
// own accounts.
std::optional<std::string> otherSignIn() {
    const Config& config = Config::shared();
    const std::string& method = config.signInMethod;
    if (method == "account")
        return std::string();
    // The comparison is exact: any other spelling of "Google" counts as another provider's name
    // and appears in the messages as written.
    if (!method.empty())
        return method == "Google" ? std::nullopt : std::optional<std::string>(method);
    const std::string team = withoutTrailingSlash(config.libraryServer);
    // Both addresses must match the team server. Trailing slashes are dropped on each side, so
    // "x/" and "x" count as the same.
    if (withoutTrailingSlash(config.secureTokenBase) == team &&
        withoutTrailingSlash(config.signInOrigin) == team)
        return std::string();
    return std::nullopt;
}

} // namespace

bool FirebaseSession::valid() const {
    if (apiKey.size() < 20 || apiKey.size() > 100)
        return false;
    for (unsigned char c : apiKey)
        if (!alnum(c) && c != '_' && c != '-')
            return false;
    if (token.size() < 16 || token.size() > 16000)
        return false;
    return visibleAscii(token);
}

std::string FirebaseSession::json() const {
    Json j = Json::object();
    j["token"] = token;
    j["apiKey"] = apiKey;
    return JsonText::write(j);
}

std::optional<FirebaseSession> FirebaseSession::fromObject(const Json& object) {
    const Json* t = JsonText::member(object, "token");
    const Json* k = JsonText::member(object, "apiKey");
    // The null tests come first because is_string() is called through these pointers.
    if (!t || !k || !t->is_string() || !k->is_string())
        return std::nullopt;
    return FirebaseSession{t->get<std::string>(), k->get<std::string>()};
}

std::optional<FirebaseSession> FirebaseSession::fromJson(std::string_view text) {
    auto j = JsonText::parse(text);
    if (!j)
        return std::nullopt;
    return fromObject(*j);
}

HttpRequest FirebaseSession::refreshRequest() const {
    return refreshRequest(Config::shared().secureTokenBase);
}

HttpRequest FirebaseSession::refreshRequest(std::string_view base) const {
    HttpRequest r;
    r.method = "POST";
    std::string url(base);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    // The validity rule limits the key to URL-safe characters, so it goes in unescaped.
    r.url = url + "/v1/token?key=" + apiKey;
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = toBytes("grant_type=refresh_token&refresh_token=" + formEscape(token));
    r.timeout = std::chrono::seconds(12);
    return r;
}

std::string RefreshOutcome::message() const {
    switch (kind) {
    case Kind::Accepted:
        return {};
    case Kind::Invalid:
        // Only whether there is a value matters here: own accounts and a named provider share this
        // text, which names neither.
        if (otherSignIn())
            return L("Respuesta del servicio de inicio de sesión no válida.",
                     "Invalid response from the sign-in service.");
        return L("Respuesta de Firebase no válida.", "Invalid response from Firebase.");
    case Kind::Expired:
        // An empty name must be told apart from no value: it means team accounts, and joining it
        // into the second text would leave the sentence without a name.
        if (auto other = otherSignIn())
            return other->empty() ? L("La sesión caducó. Vuelve a iniciar sesión con tu cuenta del equipo.",
                                      "Your session expired. Sign in again with your team account.")
                                  : L("La sesión caducó. Vuelve a iniciar sesión con " + *other + ".",
                                      "Your session expired. Sign in again with " + *other + ".");
        return L("La sesión caducó. Vuelve a iniciar sesión con Google.",
                 "Your session expired. Sign in again with Google.");
    case Kind::RenewFailed:
        if (otherSignIn())
            return L("No se pudo renovar la sesión. Comprueba la conexión.",
                     "Could not renew your session. Check your connection.");
        return L("No se pudo renovar la sesión con Firebase. Comprueba la conexión.",
                 "Could not renew your Firebase session. Check your connection.");
    }
    return {};
}

// Anything not recognised ends as RenewFailed, including a missing status, a body that is not a
// JSON object and a 400 with an unlisted message. LibraryServer clears the stored session on
// Expired while restoring, so a doubtful reply must not be reported as that.
RefreshOutcome RefreshOutcome::read(const FirebaseSession& refreshed, std::optional<int> status,
                                    ByteView body) {
    std::optional<Json> parsed = JsonText::parse(asText(body));
    // Points into `parsed`, as do the members looked up below, so `parsed` has to outlive them.
    const Json* object = parsed && parsed->is_object() ? &*parsed : nullptr;

    if (status == 200 && object) {
        const Json* id = JsonText::member(*object, "id_token");
        const Json* refresh = JsonText::member(*object, "refresh_token");
        if (id && id->is_string() && refresh && refresh->is_string()) {
            const auto& idToken = id->get_ref<const std::string&>();
            // An unusable ID token falls through to RenewFailed, while a bad refresh token beside
            // a good ID token gives Invalid. For example, a 5-character refresh token is under the
            // minimum of 16 and ends as Invalid.
            if (!idToken.empty() && idToken.size() <= 16000 && visibleAscii(idToken)) {
                // The key is carried over from the session that was sent; only the token is taken
                // from the reply.
                FirebaseSession next{refresh->get<std::string>(), refreshed.apiKey};
                if (!next.valid())
                    return {Kind::Invalid, {}, std::nullopt};
                return {Kind::Accepted, idToken, std::move(next)};
            }
        }
    }
    if (status == 400 && object) {
        const Json* error = JsonText::member(*object, "error");
        const Json* message = error && error->is_object() ? JsonText::member(*error, "message") : nullptr;
        if (message && message->is_string()) {
            static constexpr std::array<std::string_view, 5> expired = {
                "TOKEN_EXPIRED", "INVALID_REFRESH_TOKEN", "USER_DISABLED", "USER_NOT_FOUND", "INVALID_GRANT"};
            const auto& m = message->get_ref<const std::string&>();
            // The whole message must match: "TOKEN_EXPIRED" is Expired, but the same word with
            // text after it is RenewFailed.
            for (auto e : expired)
                if (m == e)
                    return {Kind::Expired, {}, std::nullopt};
        }
    }
    return {Kind::RenewFailed, {}, std::nullopt};
}

} // namespace morvo
