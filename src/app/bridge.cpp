// The main bridge: every message the catalog and sign-in pages post to "library".
#include "app/app.h"

#include "base/config.h"
#include "base/files.h"
#include "base/language.h"
#include "base/utf8.h"
#include "library/library_server.h"

#include <array>

namespace morvo {

namespace {

std::string invalidRequest() {
    return L("Solicitud inválida", "Invalid request");
}
std::string signInToContinue() {
    return L("Inicia sesión para continuar.", "Sign in to continue.");
}
std::string invalidSelection() {
    return L("Selección inválida", "Invalid selection");
}

// Actions that a signed-in catalog page may send without selecting an entry.
bool sharingAction(const std::string& a) {
    static constexpr std::array<std::string_view, 6> names = {"share",         "listShared", "saveShared",
                                                              "previewShared", "withdraw",   "serverInfo"};
    return std::find(names.begin(), names.end(), a) != names.end();
}

constexpr size_t paletteCap = 64 << 20;

// The page's reply to a sign-in. The library server drops the answer of an exchange that a stop
// made stale; by then the page that asked has been replaced, so it gets a plain refusal.
struct PendingSignIn {
    explicit PendingSignIn(Reply r) : reply(std::move(r)) {}
    PendingSignIn(const PendingSignIn&) = delete;
    PendingSignIn& operator=(const PendingSignIn&) = delete;
    ~PendingSignIn() {
        if (reply.pending())
            reply.error(signInToContinue());
    }
    Reply reply;
};

} // namespace

void App::userContentController(ScriptMessage message, Reply reply) {
    onMain();
    const Json& body = message.body;
    const Json* actionValue = JsonText::member(body, "action");
    if (!message.mainFrame || !body.is_object() || body.empty() || !actionValue ||
        !actionValue->is_string()) {
        reply.error(invalidRequest());
        return;
    }
    const std::string action = actionValue->get<std::string>();
    const bool authenticated = signedIn();

    if (action == "language" && fromPage(authenticated ? "index.html" : "login.html")) {
        language(body, std::move(reply));
        return;
    }

    if (!authenticated && fromPage("login.html")) {
        if (action == "cancelLogin") {
            server_->cancelLogin();
            reply.value(true);
        } else if (action == "login" || action == "restore") {
            signIn(action == "login", std::move(reply));
        } else {
            reply.error(signInToContinue());
        }
        return;
    }

    // Anything else needs an open access and the catalog page; a message from another page while
    // signed in means the page is not the one this access was granted to, so the access ends.
    if (!authenticated || !fromPage("index.html")) {
        server_->lock();
        reply.error(signInToContinue());
        return;
    }

    if (action == "logout")
        return logout(std::move(reply));
    if (sharingAction(action))
        return sharedAction(action, body, std::move(reply));
    if (action == "credentials") {
        configure();
        reply.value(true);
        return;
    }
    if (action == "importModel")
        return chooseModel(std::move(reply));
    if (action == "saveModel")
        return saveModel(body, std::move(reply));
    if (action == "add") {
        add();
        reply.value(true);
        return;
    }
    if (action == "remove") {
        remove(body);
        reply.value(true);
        return;
    }
    if (action == "palette")
        return palette(std::move(reply));
    if (action == "index")
        return scan(body, std::move(reply));
    if (action == "usage")
        return usage(std::move(reply));

    // Everything below acts on one entry of the current catalog.
    std::shared_ptr<const Catalog> catalog = catalog_;
    const Json* indexValue = JsonText::member(body, "index");
    std::optional<std::int64_t> index = indexValue ? JsonText::integer(*indexValue) : std::nullopt;
    if (!catalog || !index || *index < 0 || *index >= static_cast<std::int64_t>(catalog->items.size())) {
        reply.error(invalidSelection());
        return;
    }
    const Entry& entry = catalog->items[static_cast<size_t>(*index)];

    if (action == "edit")
        return openStudio(catalog, entry, std::move(reply));
    if (action == "teskar" || action == "teskarFile") {
        const Json* hash = JsonText::member(body, "hash");
        if (!hash || !hash->is_string() || hash->get<std::string>().empty() ||
            hash->get<std::string>() != entry.hash) {
            reply.error(L("Actualiza el catálogo y vuelve a elegir el modelo.",
                          "Refresh the catalog and select the model again."));
            return;
        }
        return prepareTeskar(catalog, entry, action == "teskarFile", std::move(reply));
    }
    if (action == "reveal" || action == "copy")
        return locate(entry, body, action == "copy", std::move(reply));
    if (action == "preview")
        return preview(entry, std::move(reply));
    if (action == "graph")
        return graph(catalog, entry, body, std::move(reply));
    reply.error(L("Acción desconocida", "Unknown action"));
}

void App::language(const Json& body, Reply reply) {
    const Json* raw = JsonText::member(body, "language");
    std::optional<MorvoLanguage> chosen =
        raw && raw->is_string() ? Language::from(raw->get<std::string>()) : std::nullopt;
    if (!chosen) {
        reply.error(L("Idioma no válido.", "Invalid language."));
        return;
    }
    bool differs = *chosen != Language::current();
    Language::save(*chosen);
    if (differs) {
        installMenu();
        if (view_)
            Language::apply(*view_, *chosen);
        if (signedIn() && !studios_.empty()) {
            Alert notice;
            notice.message = L("Los editores abiertos conservarán su idioma.",
                               "Open editors will keep their current language.");
            notice.informative = L("Para cambiarlo, guarda los cambios y vuelve a abrir el editor.",
                                   "To switch languages, save your work and reopen the editor.");
            notice.buttons = {L("Aceptar", "OK")};
            notice.style = AlertStyle::Informational;
            platform_.windows->showAlert(sheetParent(), std::move(notice), [](AlertResult) {});
        }
    }
    reply.value(true);
}

void App::signIn(bool login, Reply reply) {
    // With editors open only the account that opened them may sign in again, so the hidden
    // editors are never shown to someone else.
    std::optional<std::string> requiredAuthor = studios_.empty() ? std::nullopt : editorOwner_;
    std::weak_ptr<App> weak = weak_from_this();
    auto page = std::make_shared<PendingSignIn>(std::move(reply));
    LibraryServer::Answer wrapper = [weak, login, page](Result<bool> answer) mutable {
        bool opened = answer && *answer;
        if (answer)
            page->reply.value(*answer);
        else
            page->reply.error(answer.error().text);
        auto self = weak.lock();
        if (!opened || !self)
            return;
        for (auto& [key, editor] : self->studios_) {
            if (editor.view)
                editor.view->setHidden(false);
            if (editor.window)
                editor.window->showBehind();
        }
        self->showPage("index.html");
        if (login) {
            if (self->window_)
                self->window_->show();
            self->platform_.windows->activate();
        }
    };
    if (login)
        server_->login(requiredAuthor, std::move(wrapper));
    else
        server_->restore(requiredAuthor, std::move(wrapper));
}

void App::logout(Reply reply) {
    if (!studios_.empty()) {
        reply.error(
            L("Cierra los editores antes de salir de tu cuenta.", "Close all editors before signing out."));
        return;
    }
    auto done = server_->logout();
    if (!done)
        reply.error(done.error().text);
    else
        reply.value(true);
}

void App::palette(Reply reply) {
    auto text = Files::read(Resources::file("materials.json"), paletteCap);
    if (!text) {
        reply.error(L("Paleta no disponible", "Palette unavailable"));
        return;
    }
    reply.value(Utf8::lossy(asText(*text)));
}

void App::preview(const Entry& entry, Reply reply) {
    std::shared_ptr<const Catalog> catalog = catalog_;
    // Previews are not versioned: one that finishes after a rescan or sign-out is still delivered.
    platform_.background->run([catalog, entry, main = platform_.main, reply = std::move(reply)]() mutable {
        std::optional<Json> result = catalog->preview(entry, true);
        main->post([result = std::move(result), reply = std::move(reply)]() mutable {
            if (result)
                reply.value(std::move(*result));
            else
                reply.error(L("No se encontraron el modelo o sus dependencias.",
                              "The model or one of its dependencies could not be found."));
        });
    });
}

} // namespace morvo
