#include "platform/gtk/gtk_window_system.h"

#include "platform/gtk/colour_scheme.h"
#include "platform/gtk/toolkit_language.h"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace morvo {
namespace {

bool extensionsInstalled = false;

// The desktop entry's and the icon's name.
constexpr const char* iconName = "app.quon.morvolibrary";

#ifndef MORVO_VERSION_MAJOR
#define MORVO_VERSION_MAJOR 0
#define MORVO_VERSION_MINOR 0
#define MORVO_VERSION_PATCH 0
#endif

#ifndef MORVO_EXTENSIONS_LIBDIR
#define MORVO_EXTENSIONS_LIBDIR "lib"
#endif

// The web process extension's folder: beside the program in a build tree, in the library folder
// of the prefix once installed.
std::string extensionsFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    fs::path beside = exe.parent_path() / "web-extensions";
    if (fs::is_directory(beside, ec))
        return beside.string();
    fs::path installed =
        exe.parent_path().parent_path() / MORVO_EXTENSIONS_LIBDIR / "morvo-library" / "web-extensions";
    if (fs::is_directory(installed, ec))
        return installed.string();
    return {};
}

// Every web process loads the extension before its first page; the sandboxed web process sees
// only the folders it is given, so the extension's folder is one of them.
void loadExtensions(WebKitWebContext* context) {
    static const std::string extensions = extensionsFolder();
    // The pages post only through the extension: without it they can show but not act.
    if (extensions.empty()) {
        g_warning("the web process extension's folder was not found: pages cannot reach the program");
        return;
    }
    webkit_web_context_add_path_to_sandbox(context, extensions.c_str(), TRUE);
    g_signal_connect(context, "initialize-web-process-extensions",
                     G_CALLBACK(+[](WebKitWebContext* c, gpointer) {
                         webkit_web_context_set_web_process_extensions_directory(c, extensions.c_str());
                     }),
                     nullptr);
}

} // namespace

// The editing keys, bound at application level so the Edit menu's items and the keys do the same:
// each reaches the focused page first as its key (the editors' own undo keeps working), then, when
// the page leaves it, becomes WebKit's editing command; a focused GTK field gets its own action.
struct EditKey {
    const char* action;
    StandardAction standard;
    const char* accel;
    const char* command;
    const char* key;
    bool shift;
    const char* widgetAction;
};

namespace {

constexpr EditKey editKeys[] = {
    {"cut", StandardAction::Cut, "<Control>x", WEBKIT_EDITING_COMMAND_CUT, "x", false, "clipboard.cut"},
    {"copy", StandardAction::Copy, "<Control>c", WEBKIT_EDITING_COMMAND_COPY, "c", false, "clipboard.copy"},
    {"paste", StandardAction::Paste, "<Control>v", WEBKIT_EDITING_COMMAND_PASTE, "v", false,
     "clipboard.paste"},
    {"select-all", StandardAction::SelectAll, "<Control>a", WEBKIT_EDITING_COMMAND_SELECT_ALL, "a", false,
     "selection.select-all"},
    {"undo", StandardAction::Undo, "<Control>z", WEBKIT_EDITING_COMMAND_UNDO, "z", false, "text.undo"},
    {"redo", StandardAction::Redo, "<Shift><Control>z", WEBKIT_EDITING_COMMAND_REDO, "z", true, "text.redo"},
};

const EditKey* editKey(StandardAction standard) {
    for (const auto& k : editKeys)
        if (k.standard == standard && standard != StandardAction::None)
            return &k;
    return nullptr;
}

// Hands one editing key to the page in the view: its key listeners see it as the key it is; what
// they leave becomes WebKit's editing command.
void editInPage(GtkWebView& page, const EditKey& k) {
    std::string script = std::string("(() => { const target = document.activeElement ?? document;"
                                     " return !target.dispatchEvent(new KeyboardEvent('keydown', { key: '") +
                         (k.shift ? std::string(1, char(k.key[0] - 'a' + 'A')) : std::string(k.key)) +
                         "', code: 'Key" + char(k.key[0] - 'a' + 'A') +
                         "', ctrlKey: true, shiftKey: " + (k.shift ? "true" : "false") +
                         ", bubbles: true, cancelable: true, composed: true })); })()";
    GObjectPtr<WebKitWebView> view = GObjectPtr<WebKitWebView>::retain(page.widget());
    std::string command = k.command;
    page.evaluate(script, [view, command](std::optional<Json> taken) {
        if (taken != Json(true))
            webkit_web_view_execute_editing_command(view.get(), command.c_str());
    });
}

} // namespace

std::shared_ptr<GtkWindowSystem> GtkWindowSystem::create(std::shared_ptr<Settings> settings,
                                                         GtkShellOptions options) {
    return std::shared_ptr<GtkWindowSystem>(new GtkWindowSystem(std::move(settings), std::move(options)));
}

GtkWindowSystem::GtkWindowSystem(std::shared_ptr<Settings> settings, GtkShellOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {
    g_set_application_name("Morvo Library");
    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    if (options_.applicationId.empty())
        flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    app_ = GObjectPtr<GtkApplication>::adopt(gtk_application_new(
        options_.applicationId.empty() ? nullptr : options_.applicationId.c_str(), flags));
    // The signal handlers hold the shell by pointer: they are disconnected with the application
    // when the shell goes away.
    g_signal_connect(app_.get(), "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(app_.get(), "open", G_CALLBACK(onOpen), this);
    g_signal_connect(app_.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* self = static_cast<GtkWindowSystem*>(data);
                         // Every window and dialog shows the program's icon from the icon theme
                         // (hicolor), also where the desktop does not take it from the desktop entry.
                         gtk_window_set_default_icon_name(iconName);
                         self->followColourScheme();
                         if (self->options_.automation)
                             self->startAutomation();
                     }),
                     this);
    g_signal_connect(app_.get(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* self = static_cast<GtkWindowSystem*>(data);
                         if (self->terminating_)
                             return;
                         self->terminating_ = true;
                         for (auto& w : self->liveWindows())
                             w->saveFrame();
                         if (self->events_.willTerminate)
                             self->events_.willTerminate();
                     }),
                     this);

    // Every web process loads the extension before its first page; the sandboxed web process sees
    // only the folders it is given, so the extension's folder is one of them.
    if (!extensionsInstalled) {
        extensionsInstalled = true;
        loadExtensions(webkit_web_context_get_default());
    }

    struct Standard {
        const char* name;
        StandardAction action;
    };
    for (Standard s :
         {Standard{"close-window", StandardAction::CloseWindow}, Standard{"quit", StandardAction::Quit}}) {
        GSimpleAction* action = g_simple_action_new(s.name, nullptr);
        g_object_set_data(G_OBJECT(action), "morvo-standard", GINT_TO_POINTER(static_cast<int>(s.action)));
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
                             auto which = static_cast<StandardAction>(
                                 GPOINTER_TO_INT(g_object_get_data(G_OBJECT(a), "morvo-standard")));
                             static_cast<GtkWindowSystem*>(data)->runStandard(which);
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action));
        g_object_unref(action);
    }
    for (const EditKey& k : editKeys) {
        GSimpleAction* action = g_simple_action_new(k.action, nullptr);
        g_object_set_data(G_OBJECT(action), "morvo-edit", const_cast<EditKey*>(&k));
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
                             static_cast<GtkWindowSystem*>(data)->runEdit(
                                 *static_cast<const EditKey*>(g_object_get_data(G_OBJECT(a), "morvo-edit")));
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action));
        g_object_unref(action);
        const char* accels[] = {k.accel, nullptr};
        gtk_application_set_accels_for_action(app_.get(), (std::string("app.") + k.action).c_str(), accels);
    }
}

GtkWindowSystem::~GtkWindowSystem() {
    for (guint source : signalSources_)
        g_source_remove(source);
    if (systemBus_ && sleepSignal_)
        g_dbus_connection_signal_unsubscribe(systemBus_.get(), sleepSignal_);
    if (network_ && networkSignal_)
        g_signal_handler_disconnect(network_, networkSignal_);
    g_signal_handlers_disconnect_by_data(app_.get(), this);
}

int GtkWindowSystem::run(int argc, char** argv, std::function<void()> launched) {
    launched_ = std::move(launched);
    // A termination request from the session ends the run as Quit does, without asking.
    auto stop = +[](gpointer data) -> gboolean {
        static_cast<GtkWindowSystem*>(data)->terminate();
        return G_SOURCE_CONTINUE;
    };
    signalSources_.push_back(g_unix_signal_add(SIGTERM, stop, this));
    signalSources_.push_back(g_unix_signal_add(SIGINT, stop, this));
    return g_application_run(G_APPLICATION(app_.get()), argc, argv);
}

bool GtkWindowSystem::start() {
    GErrorPtr error;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, error.out()))
        return false;
    watchSleep();
    return gtk_is_initialized();
}

void GtkWindowSystem::launchOnce() {
    if (launchedOnce_)
        return;
    launchedOnce_ = true;
    watchSleep();
    watchNetwork();
    if (launched_)
        launched_();
}

void GtkWindowSystem::onActivate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkWindowSystem*>(data);
    if (!self->launchedOnce_) {
        self->launchOnce();
        return;
    }
    // A later start without a URL: the running instance comes to the front.
    if (self->events_.reopen)
        self->events_.reopen();
}

void GtkWindowSystem::onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
    auto* self = static_cast<GtkWindowSystem*>(data);
    // A first start with a URL gets "open" instead of "activate": the windows are made first.
    self->launchOnce();
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
        GCharPtr uri(g_file_get_uri(files[i]));
        if (uri)
            urls.emplace_back(uri.get());
    }
    if (!urls.empty() && self->events_.openUrls)
        self->events_.openUrls(std::move(urls));
}

void GtkWindowSystem::followColourScheme() {
    std::weak_ptr<GtkWindowSystem> weak = weak_from_this();
    ColourScheme::onChange([weak](Scheme) {
        if (auto self = weak.lock())
            for (auto& w : self->liveWindows())
                if (auto* view = w->content())
                    view->paintBackground();
    });
    ColourScheme::follow();
}

void GtkWindowSystem::startAutomation() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "Morvo Library");
                         webkit_application_info_set_version(info, MORVO_VERSION_MAJOR, MORVO_VERSION_MINOR,
                                                             MORVO_VERSION_PATCH);
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // The session drives the application's own main view, configured as
                         // the controller made it (scripts, handlers, policy).
                         g_signal_connect(
                             session, "create-web-view",
                             G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                 auto* self = static_cast<GtkWindowSystem*>(data);
                                 auto view = self->firstView_.lock();
                                 return view ? view->widget() : nullptr;
                             }),
                             data);
                     }),
                     this);
}

std::shared_ptr<WebView> GtkWindowSystem::createWebView(const WebViewOptions& options) {
    GtkWebViewSetup setup;
    auto first = firstView_.lock();
    if (first && session_) {
        // Later views (the editors) share the first view's network session but not its web
        // process: a large model being edited never holds up the catalog window, and closing an
        // editor gives its memory back with its process.
        setup.session = session_.get();
        // Under WebKitWebDriver the editor windows are browsing contexts of the session as well.
        setup.automation = options_.automation;
    } else {
        if (!session_) {
            WebKitNetworkSession* session =
                options_.automation
                    ? webkit_web_context_get_network_session_for_automation(webkit_web_context_get_default())
                    : nullptr;
            session_ = session
                           ? GObjectPtr<WebKitNetworkSession>::retain(session)
                           : GObjectPtr<WebKitNetworkSession>::adopt(webkit_network_session_new_ephemeral());
        }
        setup.session = session_.get();
        setup.automation = options_.automation;
    }
    auto view = std::make_shared<GtkWebView>(options, setup);
    if (!first)
        firstView_ = view;
    return view;
}

std::shared_ptr<Window> GtkWindowSystem::createWindow(const WindowOptions& options,
                                                      std::shared_ptr<WebView> content) {
    auto window = std::make_shared<GtkAppWindow>(app_.get(), options, std::move(content), settings_);
    std::erase_if(windows_, [](const auto& w) { return w.expired(); });
    windows_.push_back(window);
    return window;
}

std::vector<std::shared_ptr<GtkAppWindow>> GtkWindowSystem::liveWindows() const {
    std::vector<std::shared_ptr<GtkAppWindow>> live;
    for (const auto& w : windows_)
        if (auto s = w.lock(); s && s->open())
            live.push_back(s);
    return live;
}

std::shared_ptr<Window> GtkWindowSystem::keyWindow() {
    GtkWindow* active = gtk_application_get_active_window(app_.get());
    for (auto& w : liveWindows())
        if (w->widget() == active && gtk_widget_get_visible(GTK_WIDGET(active)))
            return w;
    return nullptr;
}

GtkWindow* GtkWindowSystem::dialogParent(Window* parent) const {
    if (auto* w = dynamic_cast<GtkAppWindow*>(parent); w && w->open())
        return w->widget();
    GtkWindow* active = gtk_application_get_active_window(app_.get());
    return active && gtk_widget_get_visible(GTK_WIDGET(active)) ? active : nullptr;
}

void GtkWindowSystem::setMenuBar(std::vector<Menu> menus) {
    // The menus are made again when the language changes: GTK's own texts change with them.
    ToolkitLanguage::follow();
    for (const auto& name : menuActions_) {
        g_action_map_remove_action(G_ACTION_MAP(app_.get()), name.c_str());
        const char* none[] = {nullptr};
        gtk_application_set_accels_for_action(app_.get(), ("app." + name).c_str(), none);
    }
    menuActions_.clear();
    menuFunctions_.clear();

    // One bar model for the whole run, refilled in place: the bar drawn in each window follows
    // the model's changes, but keeps showing a model that was replaced.
    bool first = !bar_;
    if (first)
        bar_ = GObjectPtr<GMenu>::adopt(g_menu_new());
    GMenu* bar = g_menu_new();
    for (const auto& menu : menus) {
        GMenu* submenu = g_menu_new();
        GMenu* section = g_menu_new();
        auto closeSection = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
                g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const auto& item : menu.items) {
            if (item.separator) {
                closeSection();
                continue;
            }
            std::string action;
            switch (item.standard) {
            case StandardAction::CloseWindow:
                action = "close-window";
                break;
            case StandardAction::Quit:
                action = "quit";
                break;
            case StandardAction::Undo:
            case StandardAction::Redo:
            case StandardAction::Cut:
            case StandardAction::Copy:
            case StandardAction::Paste:
            case StandardAction::SelectAll:
                action = editKey(item.standard)->action;
                break;
            case StandardAction::None: {
                action = "menu-" + std::to_string(menuFunctions_.size());
                menuFunctions_.push_back(item.action);
                GSimpleAction* a = g_simple_action_new(action.c_str(), nullptr);
                g_object_set_data(G_OBJECT(a), "morvo-index", GSIZE_TO_POINTER(menuFunctions_.size() - 1));
                g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
                                     auto* self = static_cast<GtkWindowSystem*>(data);
                                     size_t i =
                                         GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(a), "morvo-index"));
                                     // The menu may be rebuilt by the action itself: run a copy.
                                     if (i < self->menuFunctions_.size())
                                         if (auto f = self->menuFunctions_[i])
                                             f();
                                 }),
                                 this);
                g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(a));
                g_object_unref(a);
                menuActions_.push_back(action);
                break;
            }
            }
            std::string detailed = "app." + action;
            GMenuItem* entry = g_menu_item_new(item.title.c_str(), detailed.c_str());
            // An editing item without a key of its own shows, and is bound to, the standard one.
            std::string shown = item.accelerator.empty() ? standardKeys(item.standard) : item.accelerator;
            if (!shown.empty())
                g_menu_item_set_attribute(entry, "accel", "s", shown.c_str());
            g_menu_append_item(section, entry);
            g_object_unref(entry);
            const char* accels[] = {shown.c_str(), nullptr};
            const char* none[] = {nullptr};
            gtk_application_set_accels_for_action(app_.get(), detailed.c_str(),
                                                  shown.empty() ? none : accels);
        }
        closeSection();
        g_object_unref(section);
        // The application menu is untitled: the desktop shows the application's name.
        std::string title = menu.title.empty() ? std::string(g_get_application_name()) : menu.title;
        g_menu_append_submenu(bar, title.c_str(), G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    g_menu_remove_all(bar_.get());
    for (int i = 0; i < g_menu_model_get_n_items(G_MENU_MODEL(bar)); ++i) {
        GMenuItem* top = g_menu_item_new_from_model(G_MENU_MODEL(bar), i);
        g_menu_append_item(bar_.get(), top);
        g_object_unref(top);
    }
    g_object_unref(bar);
    if (first)
        gtk_application_set_menubar(app_.get(), G_MENU_MODEL(bar_.get()));
}

std::string GtkWindowSystem::standardKeys(StandardAction action) {
    const EditKey* k = editKey(action);
    return k ? k->accel : std::string();
}

void GtkWindowSystem::runStandard(StandardAction action) {
    switch (action) {
    case StandardAction::Quit: {
        bool now = !events_.shouldQuit || events_.shouldQuit();
        if (now)
            terminate();
        return;
    }
    case StandardAction::CloseWindow: {
        if (auto w = keyWindow())
            w->performClose();
        else if (GtkWindow* active = gtk_application_get_active_window(app_.get()))
            gtk_window_close(active);
        return;
    }
    default:
        if (const EditKey* k = editKey(action))
            runEdit(*k);
        return;
    }
}

void GtkWindowSystem::runEdit(const EditKey& k) {
    GtkWindow* active = gtk_application_get_active_window(app_.get());
    if (!active)
        return;
    GtkWidget* focus = gtk_window_get_focus(active);
    for (auto& w : liveWindows()) {
        if (w->widget() != active || !w->content())
            continue;
        GtkWidget* view = GTK_WIDGET(w->content()->widget());
        // The page, unless focus is on a control of the window's own (the menu bar).
        if (!focus || focus == view || gtk_widget_is_ancestor(focus, view)) {
            editInPage(*w->content(), k);
            return;
        }
    }
    if (focus)
        (void)gtk_widget_activate_action(focus, k.widgetAction,
                                         nullptr); // false: the widget has no such edit
}

void GtkWindowSystem::setEvents(AppEvents events) {
    events_ = std::move(events);
}

void GtkWindowSystem::activate() {
    if (GtkWindow* active = gtk_application_get_active_window(app_.get());
        active && gtk_widget_get_visible(GTK_WIDGET(active)))
        gtk_window_present(active);
}

void GtkWindowSystem::terminate() {
    if (terminating_)
        return;
    terminating_ = true;
    for (auto& w : liveWindows())
        w->saveFrame();
    if (events_.willTerminate)
        events_.willTerminate();
    g_application_quit(G_APPLICATION(app_.get()));
}

void GtkWindowSystem::watchSleep() {
    auto* weak = new std::weak_ptr<GtkWindowSystem>(weak_from_this());
    // No system bus (a container, a test session): there are no wake events to deliver.
    g_bus_get(
        G_BUS_TYPE_SYSTEM, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<GtkWindowSystem>> weak(
                static_cast<std::weak_ptr<GtkWindowSystem>*>(data));
            GErrorPtr error;
            GDBusConnection* bus = g_bus_get_finish(result, error.out());
            auto self = weak->lock();
            if (!bus)
                return;
            if (!self) {
                g_object_unref(bus);
                return;
            }
            self->systemBus_ = GObjectPtr<GDBusConnection>::adopt(bus);
            self->sleepSignal_ = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
                    gboolean sleeping = TRUE;
                    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
                        g_variant_get(parameters, "(b)", &sleeping);
                    // PrepareForSleep(false) is sent once the computer has woken up.
                    if (!sleeping)
                        static_cast<GtkWindowSystem*>(data)->deliverWake();
                },
                self.get(), nullptr);
        },
        weak);
}

void GtkWindowSystem::watchNetwork() {
    network_ = g_network_monitor_get_default();
    networkSignal_ = g_signal_connect(network_, "network-changed",
                                      G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer data) {
                                          auto* self = static_cast<GtkWindowSystem*>(data);
                                          if (available && self->events_.networkChanged)
                                              self->events_.networkChanged();
                                      }),
                                      this);
}

void GtkWindowSystem::deliverWake() {
    if (events_.wake)
        events_.wake();
}

} // namespace morvo
