// The sign-in the configured site offers, so the sign-in page can name it on its button.
#include "app/app.h"

#include "base/config.h"
#include "base/utf8.h"
#include "library/morvo_sign_in.h"

#include <algorithm>

namespace morvo {

namespace {

constexpr size_t largestProviderName = 40;

// "account" for the site's own accounts, else a provider's name; anything else names nothing.
Json method(std::string_view word) {
    if (word == "account")
        return Json{{"method", "account"}};
    const bool printable = std::all_of(
        word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
    if (!word.empty() && word.size() <= largestProviderName && printable && Utf8::valid(word))
        return Json{{"method", "provider"}, {"provider", std::string(word)}};
    return Json{{"method", "browser"}};
}

// The site's /config.json: the team server offers its own accounts ("localSignIn"); another site
// may name its provider; a Firebase site of the expected project signs in with Google.
Json fromSite(const HttpResult& reply, const std::string& project) {
    if (!reply || reply->status != 200)
        return method("");
    auto json = JsonText::parse(asText(reply->body));
    if (!json || !json->is_object())
        return method("");
    if (const Json* local = JsonText::member(*json, "localSignIn"); local && *local == Json(true))
        return method("account");
    if (const Json* provider = JsonText::member(*json, "provider"); provider && provider->is_string())
        return method(provider->get_ref<const std::string&>());
    const Json* id = JsonText::member(*json, "projectId");
    if (id && id->is_string() && id->get_ref<const std::string&>() == project)
        return method("Google");
    return method("");
}

} // namespace

void App::signInMethod(Reply reply) {
    const Config& config = Config::shared();
    if (!config.signInMethod.empty())
        return reply.value(method(config.signInMethod));
    HttpRequest request;
    request.url = config.signInOrigin + "/config.json";
    request.timeout = MorvoSignIn::configTimeout;
    request.maxBody = 1 << 20;
    // The task is not kept: its completion runs exactly once, so the page always gets an answer.
    (void)platform_.http->send(std::move(request), Delivery::Main,
                               [reply = std::move(reply), project = config.firebaseProject](
                                   HttpResult r) mutable { reply.value(fromSite(r, project)); });
}

} // namespace morvo
