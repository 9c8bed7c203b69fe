/*
 * Launches the application, decides which of two local pages the main view may show, and keeps the
 * program running until the editors agree to a quit. Launching builds the menu, view and window,
 * registers the callbacks and ends in showLogin, which every later lock also comes back to.
 * signedIn() is the shared switch: it picks the permitted page and gates the key dialog, the wake
 * handling and the early scan. Quitting is asynchronous once studios_ holds an editor: shouldQuit
 * answers false, collects the pages' answers in quitQuestion_, and confirmQuit later calls
 * terminate itself. Before launch window_ and view_ are null, which showPage, fromPage and reopen
 * check for.
 */
#include "app/app.h"
#include "app/setting_names.h"

#include "ai/api_key.h"
#include "base/config.h"
#include "base/file_url.h"
#include "base/language.h"
#include "base/trace.h"
#include "library/library_server.h"
#include "library/morvo_sign_in.h"
#include "platform/page_language.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

namespace morvo {
namespace fs = std::filesystem;

namespace {
// These names serve both to load a page and to recognise it in navigationAllowed and fromPage, so
// both sides have to use the same constants.
constexpr const char* loginPage = "login.html";
constexpr const char* indexPage = "index.html";
} // namespace

bool App::exitsAtOnce(std::span<const std::string> arguments) {
    // The program path is skipped, and std::min keeps the start inside an empty span. {"morvo",
    // "--index"} gives true, while {"--index"} alone gives false because its only element counts
    // as the path.
    return std::find(arguments.begin() + std::min<size_t>(1, arguments.size()), arguments.end(),
                     indexArgument) != arguments.end();
}

std::shared_ptr<App> App::create(Platform platform) {
    // The server is made first, since the next line moves platform away.
    auto server = LibraryServer::create(platform);
    return create(std::move(platform), std::move(server));
}

std::shared_ptr<App> App::create(Platform platform, std::shared_ptr<LibraryServer> server) {
    // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr
    // is required, because the callbacks use weak_from_this().
    return std::shared_ptr<App>(new App(std::move(platform), std::move(server)));
}

// settings_ reads the member platform_, not the parameter, which has been moved from by then. This
// relies on platform_ being declared before settings_ in the class.
App::App(Platform platform, std::shared_ptr<LibraryServer> server)
    : platform_(std::move(platform)), server_(std::move(server)), settings_(platform_.settings),
      editorFactory_(standardEditorFactory()) {}

App::~App() {
    // Requests still waiting for an editor to open are answered, not dropped.
    for (auto& [key, replies] : opening_)
        for (auto& r : replies)
            r.error(L("Solicitud inválida", "Invalid request"));
}

bool App::signedIn() const {
    // Working offline counts as signed in, so the catalog page stays permitted without an
    // authenticated server session.
    return server_->authenticated() || offline_;
}

void App::applicationDidFinishLaunching() {
    onMain();
    installMenu();

    view_ = platform_.windows->createWebView(WebViewOptions{1320, 818});
    PageLanguage::inject(*view_, Language::current());
    // Every callback below holds the controller weakly: the platform may outlive it.
    std::weak_ptr<App> weak = weak_from_this();
    view_->addMessageHandler("library", [weak](ScriptMessage message, Reply reply) {
        if (auto self = weak.lock())
            self->userContentController(std::move(message), std::move(reply));
        else
            reply.error(L("Solicitud inválida", "Invalid request"));
    });
    // Set before showLogin loads the first page at the end of launching. Once the controller is
    // gone every navigation is refused.
    view_->setNavigationPolicy([weak](const std::optional<std::string>& url) {
        auto self = weak.lock();
        return self && self->navigationAllowed(url);
    });

    WindowOptions options;
    options.title = "Morvo Library";
    options.width = 1320;
    options.height = 818;
    options.minWidth = 930;
    options.minHeight = 610;
    options.centre = true;
    options.autosaveName = "MorvoLibraryWindow";
    window_ = platform_.windows->createWindow(options, view_);
    // Closing the main window ends the application when it is the last window. While editors are
    // on screen it is only hidden, so a reopen can bring it back; while they are hidden (signed
    // out) nothing would be left on screen, so it asks as a quit does.
    window_->setCloseHandler([weak] {
        // Returning true lets the window close, and the closed handler below then terminates the
        // application. Returning false keeps the window object alive.
        auto self = weak.lock();
        if (!self || self->studios_.empty())
            return true;
        bool editorsShown = std::any_of(self->studios_.begin(), self->studios_.end(), [](const auto& s) {
            return s.second.window && s.second.window->visible();
        });
        if (editorsShown)
            self->window_->hide();
        else
            self->shouldQuit();
        // The result of shouldQuit can be ignored here: with editors open it is false in every
        // case, and confirmQuit terminates later if the quit goes through.
        return false;
    });
    window_->setClosedHandler([weak] {
        if (auto self = weak.lock())
            self->platform_.windows->terminate();
    });
    window_->show();
    platform_.windows->activate();
    resolveReorganisations();
    // Settings or a configuration found unreadable were moved aside on loading; the user hears once.
    for (const auto& aside : {settings_->takeSetAside(), Config::takeSetAside()})
        if (aside)
            notify(aside->message(), aside->informative());

    server_->locked = [weak] {
        if (auto self = weak.lock())
            self->showLogin();
    };

    AppEvents events;
    // With the controller gone there are no editors left to ask, so the quit is allowed.
    events.shouldQuit = [weak] {
        auto self = weak.lock();
        return !self || self->shouldQuit();
    };
    events.willTerminate = [weak] {
        if (auto self = weak.lock())
            self->applicationWillTerminate();
    };
    events.reopen = [weak] {
        if (auto self = weak.lock())
            self->reopen();
    };
    events.wake = [weak] {
        if (auto self = weak.lock())
            self->wake();
    };
    events.openUrls = [weak](std::vector<std::string> urls) {
        if (auto self = weak.lock())
            self->openUrls(urls);
    };
    events.networkChanged = [weak] {
        if (auto self = weak.lock())
            self->networkChanged();
    };
    platform_.windows->setEvents(std::move(events));

    showLogin();
}

void App::showLogin() {
    onMain();
    // Offline mode ends before the page is loaded, because navigationAllowed expects the login
    // page only while signedIn() is false.
    endOffline();
    // The number moves on as the catalog is dropped, so a version noted before the lock no longer
    // equals version_.
    ++version_;
    catalog_.reset();
    // Editors are hidden, not closed: they stay in studios_ with their edits, and shouldQuit still
    // asks them. Either pointer may be null.
    for (auto& [key, editor] : studios_) {
        if (editor.view)
            editor.view->setHidden(true);
        if (editor.window)
            editor.window->hide();
    }
    showPage(loginPage);
    if (window_)
        window_->show();
}

void App::showPage(const std::string& name) {
    if (!view_)
        return;
    // navigationAllowed builds its expected URL from this same folder, and the two must agree for
    // the page to match.
    fs::path folder = Resources::folder();
    view_->loadFile(folder / name, folder);
}

bool App::navigationAllowed(const std::optional<std::string>& url) const {
    std::optional<std::string> requested = url ? FileUrl::standardized(*url) : std::nullopt;
    fs::path folder = Resources::folder();
    std::optional<std::string> expected;
    if (!folder.empty())
        expected = FileUrl::standardized(FileUrl::from(folder / (signedIn() ? indexPage : loginPage)));
    // A URL that is not a file URL never equals the expected page.
    if (url && !requested)
        return false;
    // Without a resources folder `expected` stays empty, and a URL that is not a file URL would
    // equal it, being empty too. The check above has to come first for that reason.
    return requested == expected;
}

// Compares just the last component of the URL, so the folder plays no part. A missing view or URL
// gives false.
bool App::fromPage(const std::string& page) const {
    if (!view_)
        return false;
    auto url = view_->url();
    return url && FileUrl::lastComponent(*url) == page;
}

// The order is built-in sources, downloads, then the user's folders. Only the user's folders are
// checked for duplicates, so the earlier source wins.
std::vector<Source> App::sources() const {
    std::vector<Source> list = Source::defaults();
    fs::path downloads = server_->downloads();
    std::error_code ec;
    // symlink_status looks at the link itself, so a downloads folder that is a link with a missing
    // target is still listed.
    if (fs::exists(fs::symlink_status(downloads, ec)) || fs::exists(downloads, ec)) {
        fs::path root = fs::weakly_canonical(downloads, ec);
        // When the path cannot be resolved, its textual normal form is used, so the source is
        // listed either way.
        if (ec)
            root = downloads.lexically_normal();
        list.push_back(Source{"Descargas", root, true, true});
    }
    // By their text, as a few hundred folders are compared with each other.
    std::unordered_set<std::string> known;
    for (const auto& s : list)
        known.insert(s.root.native());
    for (const auto& folder : extra()) {
        Source s = Source::select(fs::path(folder));
        // insert reports false for a root already known. Two added folders that select the same
        // root therefore give one source.
        if (known.insert(s.root.native()).second)
            list.push_back(std::move(s));
    }
    return list;
}

std::vector<std::string> App::extra() const {
    return settings_->strings(foldersKey).value_or(std::vector<std::string>{});
}

void App::installMenu() {
    onMain();
    std::weak_ptr<App> weak = weak_from_this();
    // Turns a member function into a menu callback that does nothing once the controller is gone.
    // Items with a StandardAction pass nullptr instead.
    auto action = [weak](void (App::*member)()) {
        return [weak, member] {
            if (auto self = weak.lock())
                (self.get()->*member)();
        };
    };
    Menu application;
    application.items = {
        MenuItem{L("Añadir carpeta…", "Add Folder…"), "<Control>o", action(&App::add)},
        MenuItem{L("Actualizar", "Refresh"), "<Control>r", action(&App::refresh)},
        MenuItem{L("Buscar", "Find"), "<Control>f", action(&App::search)},
        MenuItem{L("Claves de IA…", "AI API Keys…"), "<Control>comma", action(&App::configure)},
        MenuItem{.separator = true},
        MenuItem{L("Cerrar ventana", "Close Window"), "<Control>w", nullptr, StandardAction::CloseWindow},
        MenuItem{L("Salir de Morvo Library", "Quit Morvo Library"), "<Control>q", nullptr,
                 StandardAction::Quit},
    };
    // These items carry no key of their own: the shell binds each to its platform's editing key,
    // which reaches the page's text fields as that key.
    Menu edit;
    edit.title = L("Edición", "Edit");
    edit.items = {
        MenuItem{L("Deshacer", "Undo"), "", nullptr, StandardAction::Undo},
        MenuItem{L("Rehacer", "Redo"), "", nullptr, StandardAction::Redo},
        MenuItem{.separator = true},
        MenuItem{L("Cortar", "Cut"), "", nullptr, StandardAction::Cut},
        MenuItem{L("Copiar", "Copy"), "", nullptr, StandardAction::Copy},
        MenuItem{L("Pegar", "Paste"), "", nullptr, StandardAction::Paste},
        MenuItem{L("Seleccionar todo", "Select All"), "", nullptr, StandardAction::SelectAll},
    };
    platform_.windows->setMenuBar({std::move(application), std::move(edit)});
}

void App::configure() {
    if (!signedIn())
        return;
    // The dialog belongs to the window in use, which may be an editor, and falls back to the main
    // window when none has the focus.
    std::shared_ptr<Window> parent = platform_.windows->keyWindow();
    if (!parent)
        parent = window_;
    APIKey::configure(platform_, parent, std::nullopt);
}

// When signed in, waking is treated like a returning network, which is also an occasion to retry a
// session renewal.
void App::wake() {
    if (!signedIn())
        server_->lock();
    else
        networkChanged();
}

void App::openUrls(const std::vector<std::string>& urls) {
    // A sign-in callback: the catalog is scanned while the sign-in finishes.
    const std::string callback =
        std::string(MorvoSignIn::callbackScheme) + "://" + MorvoSignIn::callbackHost + "#";
    if (!signedIn() && fromPage(loginPage) &&
        std::any_of(urls.begin(), urls.end(),
                    [&](const std::string& u) { return u.starts_with(callback); })) {
        Trace::mark("program: sign-in callback");
        // Runs before the URLs are handed over, so the scan overlaps the rest of the sign-in. A
        // scan begun at the sign-in click is kept while it still holds; otherwise a new one is
        // forced.
        startFirstRows(!firstRowsHold());
    }
    // Every URL goes to the server, whatever its prefix. A value comes back only for a refusal,
    // and each refusal gets its own notice.
    for (const auto& url : urls)
        if (auto refused = server_->receive(url))
            callbackRefused(*refused);
}

// The browser has told the user the session was handed over: say why nothing came of it.
void App::callbackRefused(MorvoSignIn::Refusal why) {
    using R = MorvoSignIn::Refusal;
    std::string message;
    // There is no default case: a reason added to the enumeration needs a text here, or the notice
    // has an empty message.
    switch (why) {
    case R::ended:
        message =
            L("El navegador entregó un inicio de sesión que el programa ya no esperaba; no se ha usado.",
              "The browser handed over a sign-in the program was no longer waiting for; it was not used.");
        break;
    case R::otherAttempt:
        message = L("El navegador entregó el inicio de sesión de un intento anterior; no se ha usado.",
                    "The browser handed over the sign-in of an earlier attempt; it was not used.");
        break;
    case R::expired:
        message = L("El inicio de sesión del navegador llegó pasados 10 minutos y ya no vale.",
                    "The sign-in from the browser arrived after 10 minutes and is no longer valid.");
        break;
    case R::malformed:
        message =
            L("La respuesta del navegador al inicio de sesión está dañada o incompleta; no se ha usado.",
              "The browser's sign-in answer is damaged or incomplete; it was not used.");
        break;
    case R::undecryptable:
        message =
            L("La respuesta del navegador al inicio de sesión no se pudo descifrar con la clave de este "
              "intento; no se ha usado.",
              "The browser's sign-in answer could not be decrypted with this attempt's key; it was not "
              "used.");
        break;
    case R::invalidSession:
        message = L("El navegador entregó una sesión que no es válida; no se ha usado.",
                    "The browser handed over a session that is not valid; it was not used.");
        break;
    }
    // What to do next, unless the catalog is open anyway.
    std::string next;
    if (!signedIn()) {
        const auto& attempt = server_->signIn();
        // An expired answer leads to a fresh sign-in even if the attempt is unfinished. With
        // otherAttempt and a newer attempt still open, the user is told to continue in the
        // browser.
        const bool waiting = attempt && !attempt->finished() && why != R::expired;
        next = waiting
                   ? L("El programa sigue esperando: vuelve a intentarlo en el navegador o cancela y empieza "
                       "de nuevo.",
                       "The program is still waiting: try again in the browser, or cancel and start again.")
                   : L("Vuelve a iniciar sesión.", "Sign in again.");
    }
    notify(std::move(message), std::move(next));
}

bool App::shouldQuit() {
    if (studios_.empty())
        return true;
    // Each editor page is asked about unsaved edits; the quit waits for every answer and asks
    // only when some editor has them.
    // A question still waiting for a page is asked again: a page that never answers holds nothing up.
    if (quitQuestion_ && quitQuestion_->asking)
        return false;
    // A new question replaces one that is still collecting. Late answers to the old one fail the
    // identity check below and change nothing.
    auto question = std::make_shared<QuitQuestion>();
    quitQuestion_ = question;
    // The full count is set before any page is asked, because an editor without a view answers
    // inside the loop. With two editors and the first lacking a view, it goes from 2 to 1 and the
    // quit still waits for the second.
    question->waiting = studios_.size();
    std::weak_ptr<App> weak = weak_from_this();
    for (const auto& [key, editor] : studios_) {
        auto answered = [weak, question, name = editor.name](std::optional<Json> edits) {
            auto self = weak.lock();
            if (!self || self->quitQuestion_ != question)
                return;
            // Only a JSON true counts as unsaved edits. No answer, or any other value, lets the
            // quit proceed for that editor.
            if (edits && *edits == Json(true))
                question->unsaved.push_back(name);
            if (--question->waiting == 0)
                self->confirmQuit(question);
        };
        // The optional call makes a page that defines no hasEdits answer false instead of raising
        // an error.
        if (editor.view)
            editor.view->evaluate("window.hasEdits?.() ?? false", std::move(answered));
        else
            answered(std::nullopt);
    }
    return false;
}

void App::confirmQuit(const std::shared_ptr<QuitQuestion>& question) {
    std::vector<std::string> unsaved = question->unsaved;
    if (unsaved.empty()) {
        quitQuestion_.reset();
        platform_.windows->terminate();
        return;
    }
    // Answers arrive in whatever order the pages finish, so sorting gives the list a stable order.
    // Answers "b" then "a" become "\na\nb" under a message naming 2 editors.
    std::sort(unsaved.begin(), unsaved.end());
    std::string names;
    for (const auto& name : unsaved)
        names += "\n" + name;
    Alert alert;
    if (unsaved.size() == 1) {
        alert.message = L("¿Salir sin guardar los cambios de «" + unsaved.front() + "»?",
                          "Quit without saving the changes to “" + unsaved.front() + "”?");
        alert.informative = L("Si sales ahora, se pierden los cambios hechos en su editor.",
                              "If you quit now, the edits made in its editor are lost.");
    } else {
        const std::string n = std::to_string(unsaved.size());
        alert.message = L("¿Salir sin guardar los cambios de " + n + " editores?",
                          "Quit without saving the changes in " + n + " editors?");
        alert.informative =
            L("Tienen cambios sin guardar:", "These have unsaved changes:") + names + "\n" +
            L("Si sales ahora, esos cambios se pierden.", "If you quit now, those changes are lost.");
    }
    // The positions matter: cancel, destructive and the test for button 1 in the callback all
    // refer to this order.
    alert.buttons = {L("Volver", "Go Back"), L("Salir", "Quit")};
    alert.cancel = 0;
    alert.destructive = 1;
    // Set before the alert appears, so another quit request meanwhile returns false in shouldQuit
    // and opens no second alert.
    question->asking = true;
    std::weak_ptr<App> weak = weak_from_this();
    platform_.windows->showAlert(nullptr, std::move(alert), [weak](AlertResult result) {
        auto self = weak.lock();
        if (!self)
            return;
        // Cleared whichever button was chosen. After "Go Back" the next quit asks every editor
        // afresh.
        self->quitQuestion_.reset();
        if (result.button == 1)
            self->platform_.windows->terminate();
    });
}

void App::applicationWillTerminate() {
    server_->stop();
    // The last changes are on the settings writer's thread; quitting waits for them, once.
    settings_->flush();
}

// Brings back a main window that its close handler had hidden behind open editors.
bool App::reopen() {
    if (window_)
        window_->show();
    return true;
}

void App::editorClosed(const std::string& key) {
    // The entry goes first, so the test below counts only the remaining editors. With the main
    // window hidden and two editors open, closing the first leaves the program running and closing
    // the second ends it.
    studios_.erase(key);
    // The last window closed: the main window was closed while this editor was still open.
    if (studios_.empty() && window_ && !window_->visible())
        platform_.windows->terminate();
}

} // namespace morvo
