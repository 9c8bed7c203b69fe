// The main bridge: every message the catalog and sign-in pages post to "library".
#include "app/app.h"

#include "base/config.h"
#include "base/files.h"
#include "base/language.h"
#include "base/trace.h"
#include "base/utf8.h"
#include "library/library_server.h"
#include "platform/page_language.h"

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

// Who may send an action: either page in its own state, the sign-in page while signed out, the
// catalog page while signed in, or the catalog page about one entry of the current catalog.
enum class App::Gate { page, signIn, catalog, entry };

// One message on its way to its handler; entry actions also get the entry and its catalog.
struct App::Call {
    std::string_view action;
    const Json& body;
    Reply reply;
    std::shared_ptr<const Catalog> catalog = nullptr;
    const Entry* entry = nullptr;
};

struct App::Handler {
    std::string_view action;
    Gate gate;
    void (*run)(App& app, Call& call);
};

const std::vector<App::Handler>& App::handlers() {
    static const std::vector<Handler> table = {
        {"language", Gate::page, [](App& a, Call& c) { a.language(c.body, std::move(c.reply)); }},
        {"cancelLogin", Gate::signIn,
         [](App& a, Call& c) {
             a.server_->cancelLogin();
             c.reply.value(true);
         }},
        {"login", Gate::signIn, [](App& a, Call& c) { a.signIn(SignIn::browser, std::move(c.reply)); }},
        {"signInMethod", Gate::signIn, [](App& a, Call& c) { a.signInMethod(std::move(c.reply)); }},
        {"restore", Gate::signIn,
         [](App& a, Call& c) { a.signIn(SignIn::storedSession, std::move(c.reply)); }},
        {"logout", Gate::catalog, [](App& a, Call& c) { a.logout(std::move(c.reply)); }},
        {"share", Gate::catalog, sharing},
        {"listShared", Gate::catalog, sharing},
        {"saveShared", Gate::catalog, sharing},
        {"previewShared", Gate::catalog, sharing},
        {"withdraw", Gate::catalog, sharing},
        {"serverInfo", Gate::catalog, sharing},
        {"credentials", Gate::catalog,
         [](App& a, Call& c) {
             a.configure();
             c.reply.value(true);
         }},
        {"importModel", Gate::catalog, [](App& a, Call& c) { a.chooseModel(std::move(c.reply)); }},
        {"saveModel", Gate::catalog, [](App& a, Call& c) { a.saveModel(c.body, std::move(c.reply)); }},
        {"add", Gate::catalog,
         [](App& a, Call& c) {
             a.add();
             c.reply.value(true);
         }},
        {"remove", Gate::catalog, [](App& a, Call& c) { a.remove(c.body, std::move(c.reply)); }},
        {"palette", Gate::catalog, [](App& a, Call& c) { a.palette(std::move(c.reply)); }},
        {"index", Gate::catalog, [](App& a, Call& c) { a.scan(c.body, std::move(c.reply)); }},
        {"edit", Gate::entry, [](App& a, Call& c) { a.openStudio(c.catalog, *c.entry, std::move(c.reply)); }},
        {"teskar", Gate::entry, [](App& a, Call& c) { a.teskar(c, TeskarCopy::shown); }},
        {"teskarFile", Gate::entry, [](App& a, Call& c) { a.teskar(c, TeskarCopy::saved); }},
        {"reveal", Gate::entry,
         [](App& a, Call& c) { a.locate(*c.entry, c.body, Locate::reveal, std::move(c.reply)); }},
        {"copy", Gate::entry,
         [](App& a, Call& c) { a.locate(*c.entry, c.body, Locate::copyPath, std::move(c.reply)); }},
        {"preview", Gate::entry, [](App& a, Call& c) { a.preview(*c.entry, c.body, std::move(c.reply)); }},
        {"usage", Gate::catalog, [](App& a, Call& c) { a.usage(std::move(c.reply)); }},
        {"catalogRows", Gate::catalog, [](App& a, Call& c) { a.catalogRows(c.body, std::move(c.reply)); }},
        {"catalogEntry", Gate::catalog, [](App& a, Call& c) { a.catalogEntry(c.body, std::move(c.reply)); }},
        {"copyOrigins", Gate::catalog, [](App& a, Call& c) { a.copyOrigins(std::move(c.reply)); }},
        {"graph", Gate::entry,
         [](App& a, Call& c) { a.graph(c.catalog, *c.entry, c.body, std::move(c.reply)); }},
        {"backups", Gate::entry,
         [](App& a, Call& c) { a.listBackups(c.catalog, *c.entry, std::move(c.reply)); }},
        {"restoreBackup", Gate::entry,
         [](App& a, Call& c) { a.restoreBackup(c.catalog, *c.entry, c.body, std::move(c.reply)); }},
        {"reorganisePlan", Gate::entry,
         [](App& a, Call& c) { a.reorganisePlan(c.catalog, *c.entry, c.body, std::move(c.reply)); }},
        {"reorganiseApply", Gate::catalog,
         [](App& a, Call& c) { a.reorganiseApply(c.body, std::move(c.reply)); }},
        {"reorganiseUndo", Gate::catalog, [](App& a, Call& c) { a.reorganiseUndo(std::move(c.reply)); }},
        {"reorganiseNotices", Gate::catalog,
         [](App& a, Call& c) { a.reorganiseNotices(std::move(c.reply)); }},
    };
    return table;
}

std::vector<std::string_view> App::actions() {
    std::vector<std::string_view> names;
    for (const Handler& handler : handlers())
        names.push_back(handler.action);
    return names;
}

void App::sharing(App& app, Call& call) {
    app.sharedAction(std::string(call.action), call.body, std::move(call.reply));
}

void App::teskar(Call& call, TeskarCopy copy) {
    const Json* hash = JsonText::member(call.body, "hash");
    if (!hash || !hash->is_string() || hash->get<std::string>().empty() ||
        hash->get<std::string>() != call.entry->hash) {
        call.reply.error(L("Actualiza el catálogo y vuelve a elegir el modelo.",
                           "Refresh the catalog and select the model again."));
        return;
    }
    prepareTeskar(call.catalog, *call.entry, copy, std::move(call.reply));
}

void App::userContentController(ScriptMessage message, Reply reply) {
    onMain();
    const Json& body = message.body;
    const Json* actionValue = JsonText::member(body, "action");
    if (!message.mainFrame || !body.is_object() || body.empty() || !actionValue ||
        !actionValue->is_string()) {
        reply.error(invalidRequest());
        return;
    }
    const std::string& action = actionValue->get_ref<const std::string&>();
    const auto& table = handlers();
    auto found =
        std::find_if(table.begin(), table.end(), [&](const Handler& h) { return h.action == action; });
    const Handler* handler = found == table.end() ? nullptr : &*found;
    auto gated = [&](Gate gate) { return handler && handler->gate == gate; };
    const bool authenticated = signedIn();

    if (gated(Gate::page) && fromPage(authenticated ? "index.html" : "login.html")) {
        Call call{action, body, std::move(reply)};
        return handler->run(*this, call);
    }

    if (!authenticated && fromPage("login.html")) {
        if (!gated(Gate::signIn))
            return reply.error(signInToContinue());
        Call call{action, body, std::move(reply)};
        return handler->run(*this, call);
    }

    // Anything else needs an open access and the catalog page; a message from another page while
    // signed in means the page is not the one this access was granted to, so the access ends.
    if (!authenticated || !fromPage("index.html")) {
        closeAccess();
        reply.error(signInToContinue());
        return;
    }

    if (gated(Gate::catalog)) {
        Call call{action, body, std::move(reply)};
        return handler->run(*this, call);
    }

    // Everything else acts on one entry of the current catalog.
    std::shared_ptr<const Catalog> catalog = catalog_;
    const Json* indexValue = JsonText::member(body, "index");
    std::optional<std::int64_t> index = indexValue ? JsonText::integer(*indexValue) : std::nullopt;
    if (!catalog || !index || *index < 0 || *index >= static_cast<std::int64_t>(catalog->items.size())) {
        reply.error(invalidSelection());
        return;
    }
    if (!gated(Gate::entry)) {
        reply.error(L("Acción desconocida", "Unknown action"));
        return;
    }
    Call call{action, body, std::move(reply), catalog, &catalog->items[static_cast<size_t>(*index)]};
    handler->run(*this, call);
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
            PageLanguage::apply(*view_, *chosen);
        if (signedIn() && !studios_.empty()) {
            notify(L("Los editores abiertos conservarán su idioma.",
                     "Open editors will keep their current language."),
                   L("Para cambiarlo, guarda los cambios y vuelve a abrir el editor.",
                     "To switch languages, save your work and reopen the editor."),
                   AlertStyle::Informational);
        }
    }
    reply.value(true);
}

void App::signIn(SignIn way, Reply reply) {
    const bool login = way == SignIn::browser;
    // With editors open only the account that opened them may sign in again, so the hidden
    // editors are never shown to someone else.
    // Editors opened without the team server have no account yet: the next one confirmed takes them.
    std::optional<std::string> requiredAuthor =
        studios_.empty() || !editorOwner_ || editorOwner_->empty() ? std::nullopt : editorOwner_;
    std::weak_ptr<App> weak = weak_from_this();
    auto page = std::make_shared<PendingSignIn>(std::move(reply));
    LibraryServer::Answer wrapper = [weak, login, page](Result<bool> answer) mutable {
        // A stored session the team server could not be asked about still opens the user's own
        // catalog, without sharing. Hidden editors wait for their account to be confirmed.
        if (auto self = weak.lock();
            self && !login && !answer && self->server_->unreachable() && self->studios_.empty()) {
            self->goOffline();
            answer = true;
        }
        bool opened = answer && *answer;
        if (answer)
            page->reply.value(*answer);
        else
            page->reply.error(answer.error().text);
        auto self = weak.lock();
        if (self && !opened)
            self->firstRows_.reset(); // scanned for this attempt only
        if (!opened || !self)
            return;
        self->claimEditors();
        for (auto& [key, editor] : self->studios_) {
            if (editor.view)
                editor.view->setHidden(false);
            if (editor.window)
                editor.window->showBehind();
        }
        Trace::mark("program: signed in");
        self->showPage("index.html");
        self->startFirstRows(false);
        if (login) {
            if (self->window_)
                self->window_->show();
            self->platform_.windows->activate();
        }
    };
    std::optional<std::string> refused = std::exchange(refusal_, std::nullopt);
    if (login) {
        // The user signs in in the browser meanwhile: the first rows are scanned from now on.
        if (!signedIn() && fromPage("login.html"))
            startFirstRows(true);
        server_->login(requiredAuthor, std::move(wrapper));
    } else if (refused)
        page->reply.error(*refused);
    else
        server_->restore(requiredAuthor, std::move(wrapper));
}

void App::logout(Reply reply) {
    if (!studios_.empty()) {
        reply.error(
            L("Cierra los editores antes de salir de tu cuenta.", "Close all editors before signing out."));
        return;
    }
    std::weak_ptr<App> weak = weak_from_this();
    server_->logout([weak, reply = std::move(reply)](Result<void> done) mutable {
        if (!done)
            return reply.error(done.error().text);
        // Without the team server there was no access to lock: the sign-in page comes back here.
        if (auto self = weak.lock(); self && self->offline_)
            self->showLogin();
        reply.value(true);
    });
}

void App::palette(Reply reply) {
    platform_.background->run([main = platform_.main, reply = std::move(reply)]() mutable {
        auto text = Files::read(Resources::file("materials.json"), paletteCap);
        main->post([text = std::move(text), reply = std::move(reply)]() mutable {
            if (!text)
                reply.error(L("Paleta no disponible", "Palette unavailable"));
            else
                reply.value(Utf8::lossy(asText(*text)));
        });
    });
}

void App::preview(const Entry& entry, const Json& body, Reply reply) {
    std::shared_ptr<const Catalog> catalog = catalog_;
    // A thumbnail asks for the still frame only ("still": true).
    const Json* still = JsonText::member(body, "still");
    const bool animation = !(still && *still == Json(true));
    // Previews are not versioned: one that finishes after a rescan or sign-out is still delivered.
    platform_.background->run(
        [catalog, entry, animation, main = platform_.main, reply = std::move(reply)]() mutable {
            std::optional<Json> result = catalog->preview(entry, true, animation);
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
