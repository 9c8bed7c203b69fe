// The desktop shell with the real GTK and WebKitGTK, in this process, under a virtual display.
#include "base/config.h"
#include "base/files.h"
#include "base/language.h"
#include "platform/gtk/colour_scheme.h"
#include "platform/gtk/gtk_web_view.h"
#include "platform/gtk/gtk_window_system.h"
#include "platform/gtk/window_frame.h"
#include "platform/gtk/x11_position.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include <unistd.h>

namespace morvo {
namespace fs = std::filesystem;

namespace {

// Runs the main loop until `done` holds; the limit only keeps a broken case from hanging the run.
template <class Pred> bool spin(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();

GtkWindowSystem& shell() {
    static std::shared_ptr<GtkWindowSystem> s = [] {
        // The session bus of the run stands in for the system bus, where logind would be.
        if (const char* session = g_getenv("DBUS_SESSION_BUS_ADDRESS"))
            g_setenv("DBUS_SYSTEM_BUS_ADDRESS", session, TRUE);
        auto s = GtkWindowSystem::create(settings, GtkShellOptions{.applicationId = ""});
        if (!s->start())
            std::abort();
        // Windows of a private instance keep it alive; nothing quits between tests.
        g_application_hold(G_APPLICATION(s->application()));
        return s;
    }();
    return *s;
}

fs::path page(const char* name) {
    return fs::path(MORVO_TEST_PAGES) / name;
}

std::optional<Json> evaluate(WebView& view, const std::string& script) {
    std::optional<std::optional<Json>> out;
    view.evaluate(script, [&](std::optional<Json> v) { out = std::move(v); });
    spin([&] { return out.has_value(); });
    return out.value_or(std::nullopt);
}

// A window with a web view showing a test page.
struct Page {
    std::shared_ptr<WebView> view;
    std::shared_ptr<Window> window;
    explicit Page(const char* name = "bridge.html", std::function<void(WebView&)> configure = {}) {
        view = shell().createWebView({400, 300});
        if (configure)
            configure(*view);
        window = shell().createWindow(WindowOptions{.title = "test", .width = 400, .height = 300}, view);
        window->show();
        load(name);
    }
    void load(const char* name) {
        view->loadFile(page(name), page(""));
        spin([&] {
            auto ready = evaluate(*view, "document.readyState === 'complete' && location.href");
            return ready && ready->is_string() && ready->get<std::string>().ends_with(name);
        });
    }
    ~Page() { window->close(); }
};

std::optional<Json> postAndWait(WebView& view, const std::string& body) {
    view.run("window.result = undefined; window.post(" + body + ");");
    std::optional<Json> result;
    spin([&] {
        result = evaluate(view, "window.result");
        return result && result->is_object();
    });
    return result;
}

template <class T> T* findToplevel(GtkWindow* parent) {
    GListModel* list = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
        auto* w = GTK_WINDOW(g_list_model_get_item(list, i));
        g_object_unref(w);
        if (G_TYPE_CHECK_INSTANCE_TYPE(w, T::type()) && gtk_widget_get_visible(GTK_WIDGET(w)) &&
            gtk_window_get_transient_for(w) == parent)
            return reinterpret_cast<T*>(w);
    }
    return nullptr;
}
// The desktop clipboard's text, read as another application would; none when it never answers.
std::optional<std::string> clipboardText() {
    std::optional<std::string> text;
    gdk_clipboard_read_text_async(
        gdk_display_get_clipboard(gdk_display_get_default()), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GCharPtr t(gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr));
            *static_cast<std::optional<std::string>*>(data) = t ? t.get() : "";
        },
        &text);
    spin([&] { return text.has_value(); });
    return text;
}

struct MessageDialog {
    static GType type() { return GTK_TYPE_MESSAGE_DIALOG; }
};
struct ChooserDialog {
    static GType type() { return GTK_TYPE_FILE_CHOOSER_DIALOG; }
};

std::vector<std::string> buttonLabels(GtkWidget* dialog) {
    std::vector<std::string> labels;
    for (int id = 0; id < 10; ++id) {
        GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), id);
        if (!b)
            break;
        labels.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
    }
    return labels;
}

} // namespace

// Each page message reaches its view's handler and the page gets the value, the error text or an
// empty value back.
TEST(WebViewBridge, RepliesReachThePage) {
    std::vector<Json> bodies;
    Page p("bridge.html", [&](WebView& v) {
        v.addMessageHandler("test", [&](ScriptMessage m, Reply r) {
            bodies.push_back(m.body);
            std::string action = m.body.value("action", "");
            if (action == "value")
                r.value(Json{{"n", 2}, {"list", {1, "two"}}});
            else if (action == "error")
                r.error("Sign in to continue.");
            else if (action == "fromFrame")
                r.value("frame reached the handler");
            else
                r.none();
        });
    });
    struct Case {
        const char* body;
        Json expected;
    } cases[] = {
        {"{action: 'value'}", Json{{"value", {{"n", 2}, {"list", {1, "two"}}}}}},
        {"{action: 'error'}", Json{{"error", "Sign in to continue."}}},
        {"{action: 'none'}", Json{{"value", "undefined"}}},
    };
    for (const auto& c : cases) {
        auto result = postAndWait(*p.view, c.body);
        ASSERT_TRUE(result) << c.body;
        EXPECT_TRUE(JsonText::same(*result, c.expected)) << c.body << " gave " << result->dump();
    }
    // Only the main frame's three posts arrived, with their bodies as JSON.
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], (Json{{"action", "value"}}));
    auto frame = evaluate(*p.view, "window.frameResult ?? 'not run'");
    EXPECT_NE(frame, Json("answered"));
}

// A second window's page (an editor's) runs in a web process of its own, and still reaches its
// handler: a page busy with a large model never holds up the other window. The first page is kept
// busy for good; in a shared process the second could never answer.
TEST(WebViewBridge, EachWindowHasItsOwnWebProcess) {
    auto handler = [](WebView& v) {
        v.addMessageHandler("test", [](ScriptMessage, Reply r) { r.value(Json(1)); });
    };
    Page first("bridge.html", handler);
    Page second("bridge.html", handler);
    first.view->run("for (;;) {}");
    // Whatever the first page does next waits behind its loop; the second page answers.
    bool firstAnswered = false;
    first.view->evaluate("1", [&](std::optional<Json>) { firstAnswered = true; });
    auto result = postAndWait(*second.view, "{action: 'value'}");
    ASSERT_TRUE(result);
    EXPECT_TRUE(JsonText::same(*result, Json{{"value", 1}})) << result->dump();
    EXPECT_FALSE(firstAnswered);
    webkit_web_view_terminate_web_process(dynamic_cast<GtkWebView&>(*first.view).widget());
}

// A reply given later, from the main loop, still settles the page's promise.
TEST(WebViewBridge, LaterReplySettles) {
    std::optional<Reply> held;
    Page p("bridge.html", [&](WebView& v) {
        v.addMessageHandler("test", [&](ScriptMessage, Reply r) { held.emplace(std::move(r)); });
    });
    p.view->run("window.result = undefined; window.post({action: 'later'});");
    ASSERT_TRUE(spin([&] { return held.has_value(); }));
    EXPECT_FALSE(evaluate(*p.view, "window.result"));
    held->value(true);
    held.reset();
    std::optional<Json> result;
    spin([&] { return (result = evaluate(*p.view, "window.result")) && result->is_object(); });
    EXPECT_EQ(result, (Json{{"value", true}}));
}

// Script results come back as JSON; a thrown error and undefined give no value.
TEST(WebViewScripts, EvaluateResults) {
    Page p;
    struct Case {
        const char* script;
        std::optional<Json> expected;
    } cases[] = {
        {"1 + 1", Json(2)},
        {"({a: [1, 'b'], c: null})", Json{{"a", {1, "b"}}, {"c", nullptr}}},
        {"window.hasEdits?.() ?? false", Json(false)},
        {"undefined", std::nullopt},
        {"throw new Error('x')", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = evaluate(*p.view, c.script);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.script;
        if (got) {
            EXPECT_TRUE(JsonText::same(*got, *c.expected)) << c.script << " gave " << got->dump();
        }
    }
}

// User scripts run at document start of later loads; removing them takes effect on the next load.
TEST(WebViewScripts, UserScriptsAtDocumentStart) {
    Page p("bridge.html", [](WebView& v) { v.addUserScript("window.morvoLanguage = 'es';"); });
    p.load("other.html");
    p.load("bridge.html");
    EXPECT_EQ(evaluate(*p.view, "window.loadedLanguage"), Json("es"));
    p.view->removeAllUserScripts();
    p.view->addUserScript("window.morvoLanguage = 'en';");
    EXPECT_EQ(evaluate(*p.view, "window.morvoLanguage"), Json("es")); // the current page keeps its value
    p.load("other.html");
    p.load("bridge.html");
    EXPECT_EQ(evaluate(*p.view, "window.loadedLanguage"), Json("en"));
}

// The controller's policy decides every navigation; refused ones leave the page where it was.
TEST(WebViewNavigation, PolicyCancels) {
    std::vector<std::optional<std::string>> asked;
    Page p("bridge.html", [&](WebView& v) {
        v.setNavigationPolicy([&](const std::optional<std::string>& url) {
            asked.push_back(url);
            return !url || !url->ends_with("other.html");
        });
    });
    p.view->run("location.href = 'other.html';");
    ASSERT_TRUE(spin([&] {
        return std::any_of(asked.begin(), asked.end(),
                           [](auto& u) { return u && u->ends_with("other.html"); });
    }));
    spin([] { return false; }, std::chrono::seconds(1)); // a refused load has nothing to wait for
    ASSERT_TRUE(p.view->url());
    EXPECT_TRUE(p.view->url()->ends_with("bridge.html"));
    // window.open never opens anything.
    p.view->run("window.open('other.html');");
    spin([] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(p.view->url()->ends_with("bridge.html"));
}

// An alert is a modal dialog attached to its window, its buttons in the given order, the field's
// text handed back; Escape answers no button.
TEST(Dialogs, AlertAttachedToItsWindow) {
    Page p("other.html");
    auto* parent = dynamic_cast<GtkAppWindow*>(p.window.get())->widget();
    std::optional<AlertResult> answer;
    Alert alert{.message = "Close without saving changes?",
                .buttons = {"Keep Editing", "Discard"},
                .field = AlertField{.secure = true, .text = "sk-secret"}};
    shell().showAlert(p.window.get(), alert, [&](AlertResult r) { answer = r; });
    MessageDialog* found = nullptr;
    ASSERT_TRUE(spin([&] { return (found = findToplevel<MessageDialog>(parent)) != nullptr; }));
    GtkWidget* dialog = reinterpret_cast<GtkWidget*>(found);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(buttonLabels(dialog), (std::vector<std::string>{"Keep Editing", "Discard"}));
    gtk_dialog_response(GTK_DIALOG(dialog), 1);
    ASSERT_TRUE(spin([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->button, 1);
    EXPECT_EQ(answer->fieldText, "sk-secret");

    answer.reset();
    shell().showAlert(p.window.get(), Alert{.message = "m", .buttons = {"OK"}},
                      [&](AlertResult r) { answer = r; });
    ASSERT_TRUE(spin([&] { return (found = findToplevel<MessageDialog>(parent)) != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_DELETE_EVENT);
    ASSERT_TRUE(spin([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->button, -1);
}

// Closing the window under an open alert still answers it, once.
TEST(Dialogs, AlertAnsweredWhenItsWindowCloses) {
    auto p = std::make_unique<Page>("other.html");
    int answers = 0;
    shell().showAlert(p->window.get(), Alert{.message = "m", .buttons = {"OK"}}, [&](AlertResult r) {
        ++answers;
        EXPECT_EQ(r.button, -1);
    });
    spin([] { return false; }, std::chrono::seconds(1));
    p.reset();
    EXPECT_TRUE(spin([&] { return answers == 1; }));
    spin([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(answers, 1);
}

// The save panel is attached to its window, proposes the name and hands back the chosen path;
// cancelling gives no path.
TEST(Dialogs, SavePanelAttachedToItsWindow) {
    Page p("other.html");
    auto* parent = dynamic_cast<GtkAppWindow*>(p.window.get())->widget();
    fs::path folder = fs::temp_directory_path() / ("morvo-gtk-save-" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (bool accept : {true, false}) {
        std::optional<std::optional<fs::path>> chosen;
        shell().showSavePanel(p.window.get(),
                              SavePanel{.title = "Export", .suggestedName = "chair.qmodel", .folder = folder},
                              [&](std::optional<fs::path> path) { chosen = path; });
        ChooserDialog* found = nullptr;
        ASSERT_TRUE(spin([&] { return (found = findToplevel<ChooserDialog>(parent)) != nullptr; }));
        GtkWidget* dialog = reinterpret_cast<GtkWidget*>(found);
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        GCharPtr name(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog)));
        EXPECT_STREQ(name.get(), "chair.qmodel");
        // Pressed as the user would: the chooser checks the name before it answers.
        gtk_widget_activate(gtk_dialog_get_widget_for_response(
            GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL));
        ASSERT_TRUE(spin([&] { return chosen.has_value(); }));
        EXPECT_EQ(*chosen, accept ? std::optional(folder / "chair.qmodel") : std::nullopt);
    }
    fs::remove_all(folder);
}

// The close handler can keep a window open; an allowed close reports once.
// Windows and dialogs carry the program's icon, by its name in the icon theme.
TEST(Windows, IconNamed) {
    (void)shell();
    EXPECT_STREQ(gtk_window_get_default_icon_name(), "app.quon.morvolibrary");
}

TEST(Windows, CloseVetoAndClosedOnce) {
    Page p("other.html");
    bool allow = false;
    int closed = 0;
    p.window->setCloseHandler([&] { return allow; });
    p.window->setClosedHandler([&] { ++closed; });
    p.window->performClose();
    spin([] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(p.window->visible());
    EXPECT_EQ(closed, 0);
    allow = true;
    p.window->performClose();
    ASSERT_TRUE(spin([&] { return closed == 1; }));
    EXPECT_FALSE(p.window->visible());
    p.window->close();
    EXPECT_EQ(closed, 1);
}

// A frame saved under the autosave name sizes the next window of that name; hiding saves it.
TEST(Windows, FrameKeptUnderItsName) {
    settings->set("TestWindow", Json{{"width", 700}, {"height", 500}});
    auto view = shell().createWebView({});
    auto window = shell().createWindow(WindowOptions{.title = "t",
                                                     .width = 1320,
                                                     .height = 818,
                                                     .minWidth = 600,
                                                     .minHeight = 400,
                                                     .autosaveName = "TestWindow"},
                                       view);
    int w = 0, h = 0;
    gtk_window_get_default_size(dynamic_cast<GtkAppWindow*>(window.get())->widget(), &w, &h);
    EXPECT_EQ(w, 700);
    EXPECT_EQ(h, 500);
    window->show();
    spin([&] {
        return gtk_widget_get_mapped(GTK_WIDGET(dynamic_cast<GtkAppWindow*>(window.get())->widget()));
    });
    window->hide();
    auto saved = settings->value("TestWindow");
    ASSERT_TRUE(saved);
    auto frame = WindowFrame::from(*saved, 0, 0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 700);
    EXPECT_TRUE(frame->x.has_value()); // X11 reports positions
    window->close();
}

// A window opened while another is on screen (an editor from the catalog) does not land exactly
// over it: it steps down and right from the window in front, inside the monitor, and fits it.
TEST(Windows, SecondWindowOpensBesideTheFirst) {
    (void)shell();
    GdkDisplay* display = gdk_display_get_default();
    if (!X11Position::managed(display))
        GTEST_SKIP() << "needs X11 and a window manager (tests/gtk/run.sh starts one)";
    auto settled = [](GtkWindow* w) {
        // Placed once mapped; the window manager frames, moves and then focuses it.
        spin([&] { return gtk_window_is_active(w); });
        std::optional<std::pair<int, int>> last;
        int same = 0;
        spin([&] {
            auto now = X11Position::get(w);
            same = now && now == last ? same + 1 : 0;
            last = now;
            return same >= 20;
        });
        return last;
    };
    auto mainView = shell().createWebView({});
    auto main = shell().createWindow(
        WindowOptions{.title = "catalog", .width = 1320, .height = 818, .minWidth = 930, .minHeight = 610},
        mainView);
    main->show();
    GtkWindow* mainWidget = dynamic_cast<GtkAppWindow*>(main.get())->widget();
    ASSERT_TRUE(spin([&] { return gtk_widget_get_mapped(GTK_WIDGET(mainWidget)); }));
    auto mainAt = settled(mainWidget);
    ASSERT_TRUE(mainAt);

    struct Case {
        int width, height;
        bool step; // room for a whole step down and right: the first window's title bar stays in view
    } cases[] = {{1410, 880, true}, {4000, 3000, false}}; // the editors' size, one larger than the monitor
    for (const auto& c : cases) {
        auto view = shell().createWebView({});
        auto editor = shell().createWindow(WindowOptions{.title = "editor",
                                                         .width = c.width,
                                                         .height = c.height,
                                                         .minWidth = 1080,
                                                         .minHeight = 660,
                                                         .cascade = true},
                                           view);
        GtkWindow* w = dynamic_cast<GtkAppWindow*>(editor.get())->widget();
        int width = 0, height = 0;
        gtk_window_get_default_size(w, &width, &height);
        GdkMonitor* monitor =
            gdk_display_get_monitor_at_surface(display, gtk_native_get_surface(GTK_NATIVE(mainWidget)));
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        EXPECT_LT(width, area.width) << c.width;
        EXPECT_LT(height, area.height) << c.height;
        editor->show();
        ASSERT_TRUE(spin([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
        auto at = settled(w);
        ASSERT_TRUE(at);
        mainAt = X11Position::get(mainWidget);
        ASSERT_TRUE(mainAt);
        EXPECT_NE(*at, *mainAt) << c.width;
        EXPECT_GE(std::max(std::abs(at->first - mainAt->first), std::abs(at->second - mainAt->second)), 20);
        if (c.step) {
            EXPECT_EQ(at->first, mainAt->first + WindowPlacement::cascadeStep);
            EXPECT_GT(at->second, mainAt->second) << "moved up only as far as the work area asks";
        }
        EXPECT_GE(at->first, area.x);
        EXPECT_GE(at->second, area.y);
        EXPECT_LE(at->first + width, area.x + area.width);
        EXPECT_LE(at->second + height, area.y + area.height);
        editor->close();
    }
    main->close();
}

// Menu items run their actions and carry their accelerators.
TEST(Menus, ActionsAndAccelerators) {
    int added = 0;
    shell().setMenuBar(
        {Menu{.items = {MenuItem{"Add Folder…", "<Control>o", [&] { ++added; }}, MenuItem{.separator = true},
                        MenuItem{"Quit", "<Control>q", nullptr, StandardAction::Quit}}},
         Menu{.title = "Edit", .items = {MenuItem{"Copy", "", nullptr, StandardAction::Copy}}}});
    g_action_group_activate_action(G_ACTION_GROUP(shell().application()), "menu-0", nullptr);
    EXPECT_EQ(added, 1);
    char** accels = gtk_application_get_accels_for_action(shell().application(), "app.menu-0");
    ASSERT_TRUE(accels && accels[0]);
    EXPECT_STREQ(accels[0], "<Control>o");
    g_strfreev(accels);
    // The editing keys are bound at application level, Undo and Redo beside the menu's.
    for (auto [action, keys] :
         {std::pair{"app.copy", "<Control>c"}, std::pair{"app.select-all", "<Control>a"},
          std::pair{"app.undo", "<Control>z"}, std::pair{"app.redo", "<Shift><Control>z"}}) {
        accels = gtk_application_get_accels_for_action(shell().application(), action);
        ASSERT_TRUE(accels && accels[0]) << action;
        EXPECT_STREQ(accels[0], keys);
        g_strfreev(accels);
    }
    GMenuModel* bar = gtk_application_get_menubar(shell().application());
    EXPECT_EQ(g_menu_model_get_n_items(bar), 2);
    // A rebuilt menu replaces the old actions.
    shell().setMenuBar({Menu{.items = {MenuItem{"Refresh", "<Control>r", [] {}}}}});
    EXPECT_TRUE(g_action_group_has_action(G_ACTION_GROUP(shell().application()), "menu-0"));
    EXPECT_FALSE(g_action_group_has_action(G_ACTION_GROUP(shell().application()), "menu-1"));
    g_action_group_activate_action(G_ACTION_GROUP(shell().application()), "menu-0", nullptr);
    EXPECT_EQ(added, 1);
}

// Undo and Redo in the Edit menu run the editing keys' own actions and show their keys.
TEST(Menus, UndoAndRedoItems) {
    shell().setMenuBar({Menu{.title = "Edit",
                             .items = {MenuItem{"Undo", "", nullptr, StandardAction::Undo},
                                       MenuItem{"Redo", "", nullptr, StandardAction::Redo}}}});
    GMenuModel* bar = gtk_application_get_menubar(shell().application());
    GMenuModel* edit = g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU);
    ASSERT_TRUE(edit);
    GMenuModel* section = g_menu_model_get_item_link(edit, 0, G_MENU_LINK_SECTION);
    ASSERT_TRUE(section);
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < g_menu_model_get_n_items(section); ++i) {
        gchar* action = nullptr;
        gchar* accel = nullptr;
        g_menu_model_get_item_attribute(section, i, "action", "s", &action);
        g_menu_model_get_item_attribute(section, i, "accel", "s", &accel);
        items.emplace_back(action ? action : "", accel ? accel : "");
        g_free(action);
        g_free(accel);
    }
    g_object_unref(section);
    g_object_unref(edit);
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"app.undo", "<Control>z"},
                                                                       {"app.redo", "<Shift><Control>z"}}));
}

// Copied text is on the desktop clipboard.
TEST(Desktop, CopyText) {
    shell().copyText("/home/ana/game/models/chair.qmodel");
    EXPECT_EQ(clipboardText(), "/home/ana/game/models/chair.qmodel");
}

// logind's PrepareForSleep(false) is a wake; going to sleep is not.
TEST(Desktop, WakeFromLogind) {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address) << "run under a session bus";
    int wakes = 0;
    shell().setEvents(AppEvents{.wake = [&] { ++wakes; }});
    GErrorPtr error;
    GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out());
    ASSERT_TRUE(logind) << error.get()->message;
    GVariant* owned = g_dbus_connection_call_sync(logind, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_TRUE(owned);
    g_variant_unref(owned);
    auto emit = [&](bool sleeping) {
        g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
        g_dbus_connection_flush_sync(logind, nullptr, nullptr);
    };
    // The shell subscribes once its bus connection is up: announce the wake until it is heard.
    EXPECT_TRUE(spin([&] {
        emit(false);
        spin([] { return false; }, std::chrono::seconds(0));
        return wakes > 0;
    }));
    spin([] { return false; }, std::chrono::seconds(1)); // the announcements still on their way
    int heard = wakes;
    for (int i = 0; i < 3; ++i)
        emit(true);
    spin([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(wakes, heard);
    shell().setEvents({});
    g_dbus_connection_close_sync(logind, nullptr, nullptr);
    g_object_unref(logind);
}

// A URL goes to the preferred application when it is installed, else to the default handler;
// reveal falls back to opening the file's folder when no file manager is on the bus.
TEST(Desktop, OpenUrlAndReveal) {
    const char* work = g_getenv("MORVO_SHELL_WORK");
    if (!work)
        GTEST_SKIP() << "needs the stand-in applications of tests/gtk/run.sh";
    auto recorded = [&](const char* name) -> std::optional<std::string> {
        auto text = Files::read(fs::path(work) / name, 4096);
        if (!text || text->empty())
            return std::nullopt;
        std::string s(asText(*text));
        return s.substr(0, s.find('\n'));
    };
    struct Case {
        const char* url;
        const char* preferred;
        const char* recorder;
    } cases[] = {
        {"https://sign-in.invalid/?lang=en#v2.a", "morvo-test-chrome.desktop", "preferred-url"},
        {"https://sign-in.invalid/?lang=es#v2.b", "not-installed-browser.desktop", "browser-url"},
    };
    for (const auto& c : cases) {
        fs::remove(fs::path(work) / c.recorder);
        std::optional<bool> opened;
        shell().openUrl(c.url, c.preferred, [&](bool ok) { opened = ok; });
        ASSERT_TRUE(spin([&] { return opened.has_value(); })) << c.url;
        EXPECT_TRUE(*opened);
        ASSERT_TRUE(spin([&] { return recorded(c.recorder).has_value(); })) << c.url;
        EXPECT_EQ(recorded(c.recorder), c.url);
    }
    fs::path folder = fs::path(work) / "models";
    fs::create_directories(folder);
    ASSERT_TRUE(Files::writeAtomic(folder / "chair.qmodel", std::string_view("{}")));
    std::optional<bool> revealed;
    shell().reveal({folder / "chair.qmodel"}, [&](bool ok) { revealed = ok; });
    ASSERT_TRUE(spin([&] { return recorded("folder-url").has_value() && revealed.has_value(); }));
    EXPECT_TRUE(*revealed);
    // Desktop launchers get a local folder as a path or as a file URL.
    auto shown = recorded("folder-url").value_or("");
    EXPECT_TRUE(shown == folder.string() || shown == "file://" + folder.string()) << shown;
}

// Saved frames: sizes raised to the minimum, bad values refused, positions kept only on screen.
TEST(WindowFrames, ParseAndPlace) {
    struct Case {
        Json value;
        std::optional<std::pair<int, int>> size;
    } cases[] = {
        {Json{{"width", 1400}, {"height", 900}}, std::pair{1400, 900}},
        {Json{{"width", 500}, {"height", 300}}, std::pair{930, 610}},
        {Json{{"width", "1400"}, {"height", 900}}, std::nullopt},
        {Json{{"width", 0}, {"height", 900}}, std::nullopt},
        {Json{{"width", 1400.5}, {"height", 900}}, std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = WindowFrame::from(c.value, 930, 610);
        ASSERT_EQ(f.has_value(), c.size.has_value()) << c.value.dump();
        if (f) {
            EXPECT_EQ(std::pair(f->width, f->height), *c.size);
        }
    }
    ScreenArea screen{0, 0, 1920, 1080};
    WindowFrame f{.width = 1320, .height = 818, .x = 100, .y = 50};
    EXPECT_EQ(WindowPlacement::place(f, screen, true), std::pair(100, 50));
    EXPECT_EQ(WindowPlacement::place(f, screen, false), std::pair(300, 131));
    f.x = 5000; // saved on a monitor that is gone
    EXPECT_EQ(WindowPlacement::place(f, screen, true), std::pair(300, 131));
    // From the frame corner of the window in front, on a work area below a 32-pixel panel.
    ScreenArea work{0, 32, 1920, 1048};
    struct Cascade {
        std::pair<int, int> from;
        int width, height;
        std::pair<int, int> at;
    } cascades[] = {
        {{300, 131}, 1410, 880, {340, 171}}, // one step down and right
        {{600, 300}, 1410, 880, {510, 200}}, // kept inside the work area
        {{510, 200}, 1410, 880, {470, 160}}, // at the far corner already: a step back instead
        {{0, -30}, 1410, 880, {40, 32}},     // never under the panel
        {{-500, 40}, 800, 600, {0, 80}},     // a window partly off the left edge
    };
    for (const auto& c : cascades)
        EXPECT_EQ(WindowPlacement::cascade(c.from, c.width, c.height, work), c.at)
            << c.from.first << "," << c.from.second;
    EXPECT_EQ(WindowPlacement::fit(1410, 880, 1080, 660, work), std::pair(1410, 880));
    EXPECT_EQ(WindowPlacement::fit(1410, 880, 1080, 660, ScreenArea{0, 27, 1366, 741}), std::pair(1302, 677));
    EXPECT_EQ(WindowPlacement::fit(1410, 880, 1080, 660, ScreenArea{0, 0, 1024, 600}), std::pair(1080, 660));
    auto round =
        WindowFrame::from(WindowFrame{.width = 1000, .height = 700, .x = -8, .y = 20}.toJson(), 0, 0);
    ASSERT_TRUE(round);
    EXPECT_EQ(round->x, -8);
}

} // namespace morvo

namespace morvo {
namespace {

std::vector<std::string> labelsUnder(GtkWidget* widget) {
    std::vector<std::string> out;
    if (GTK_IS_LABEL(widget))
        out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
        auto more = labelsUnder(c);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

GtkWidget* findWidget(GtkWidget* widget, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
        return widget;
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = findWidget(c, type))
            return found;
    return nullptr;
}

std::vector<Menu> menus(const char* edit, const char* copy) {
    return {Menu{.items = {MenuItem{"Add Folder…", "<Control>o", [] {}}}},
            Menu{.title = edit, .items = {MenuItem{copy, "", nullptr, StandardAction::Copy}}}};
}

} // namespace

// The bar drawn in an open window follows a rebuilt menu, and the editing items show their keys.
TEST(Menus, DrawnBarFollowsRebuild) {
    shell().setMenuBar(menus("Edit", "Copy"));
    Page p("other.html");
    GtkWidget* window = GTK_WIDGET(dynamic_cast<GtkAppWindow*>(p.window.get())->widget());
    GtkWidget* bar = nullptr;
    ASSERT_TRUE(spin([&] { return (bar = findWidget(window, GTK_TYPE_POPOVER_MENU_BAR)) != nullptr; }));
    auto has = [&](const char* label) {
        auto labels = labelsUnder(bar);
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    };
    ASSERT_TRUE(spin([&] { return has("Edit"); }));
    shell().setMenuBar(menus("Edición", "Copiar"));
    EXPECT_TRUE(spin([&] { return has("Edición"); }));
    EXPECT_FALSE(has("Edit"));

    GMenuModel* model = gtk_application_get_menubar(shell().application());
    GMenuModel* edit = g_menu_model_get_item_link(model, 1, G_MENU_LINK_SUBMENU);
    ASSERT_TRUE(edit);
    GMenuModel* section = g_menu_model_get_item_link(edit, 0, G_MENU_LINK_SECTION);
    ASSERT_TRUE(section);
    char* accel = nullptr;
    EXPECT_TRUE(g_menu_model_get_item_attribute(section, 0, "accel", "s", &accel));
    EXPECT_STREQ(accel, "<Control>c");
    g_free(accel);
    g_object_unref(section);
    g_object_unref(edit);
    // Shown and bound: the key and the item do the same.
    char** accels = gtk_application_get_accels_for_action(shell().application(), "app.copy");
    ASSERT_TRUE(accels && accels[0]);
    EXPECT_STREQ(accels[0], "<Control>c");
    g_strfreev(accels);
}

// The editing keys, pressed as a user would in a page's text field, go through the application's
// actions and edit the field; outside a field the page's own Ctrl+Z handling still gets the key.
TEST(Menus, EditingKeysInAPage) {
    shell().setMenuBar(menus("Edit", "Copy"));
    Page p("editing.html");
    GtkWindow* window = dynamic_cast<GtkAppWindow*>(p.window.get())->widget();
    gtk_window_present(window);
    ASSERT_TRUE(spin([&] { return gtk_window_is_active(window); }));
    gtk_widget_grab_focus(GTK_WIDGET(dynamic_cast<GtkWebView*>(p.view.get())->widget()));
    std::map<std::string, int> activated;
    std::vector<std::pair<GAction*, gulong>> watched;
    for (const char* name : {"cut", "copy", "paste", "select-all", "undo", "redo"}) {
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(shell().application()), name);
        ASSERT_TRUE(action) << name;
        auto* count = &activated[name];
        watched.emplace_back(action, g_signal_connect(action, "activate",
                                                      G_CALLBACK(+[](GAction*, GVariant*, gpointer n) {
                                                          ++*static_cast<int*>(n);
                                                      }),
                                                      count));
    }
    auto press = [](const std::string& keys) {
        std::string command = "xdotool key --clearmodifiers " + keys;
        return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, nullptr, nullptr);
    };
    auto field = [&] { return evaluate(*p.view, "[field.value, field.selectionStart, field.selectionEnd]"); };
    shell().copyText("before");
    ASSERT_TRUE(evaluate(*p.view,
                         "field.value = 'morvo chair'; field.focus(); field.setSelectionRange(11, 11);"
                         " document.activeElement === field"));
    struct Step {
        const char* keys;
        const char* action;
        Json field;
    } steps[] = {
        {"ctrl+a", "select-all", Json{"morvo chair", 0, 11}},
        {"ctrl+c", "copy", Json{"morvo chair", 0, 11}},
        {"ctrl+x", "cut", Json{"", 0, 0}},
        {"ctrl+v", "paste", Json{"morvo chair", 11, 11}},
        {"ctrl+z", "undo", Json{"", 0, 0}},
        {"shift+ctrl+z", "redo", Json{"morvo chair", 11, 11}},
    };
    for (const auto& step : steps) {
        int before = activated[step.action];
        ASSERT_TRUE(press(step.keys));
        EXPECT_TRUE(spin([&] { return activated[step.action] == before + 1; })) << step.keys;
        EXPECT_TRUE(spin([&] { return field() == step.field; })) << step.keys << " left " << field()->dump();
    }
    EXPECT_EQ(clipboardText(), "morvo chair");
    // Outside the field, Ctrl+Z is the page's (the editors' own undo); the field keeps its text.
    ASSERT_TRUE(evaluate(*p.view, "field.blur(); document.activeElement !== field"));
    ASSERT_TRUE(press("ctrl+z"));
    EXPECT_TRUE(spin([&] { return evaluate(*p.view, "window.pageUndos") == Json(1); }));
    EXPECT_EQ(field(), (Json{"morvo chair", 11, 11}));
    for (auto [action, id] : watched)
        g_signal_handler_disconnect(action, id);
}

// In a dialog's own field the editing keys are the field's: a key pasted into the key dialog.
TEST(Menus, EditingKeysInADialogField) {
    Page p("other.html");
    auto* parent = dynamic_cast<GtkAppWindow*>(p.window.get())->widget();
    shell().copyText("sk-pasted");
    std::optional<AlertResult> answer;
    shell().showAlert(p.window.get(),
                      Alert{.message = "OpenAI API Key",
                            .buttons = {"Save", "Cancel"},
                            .field = AlertField{.secure = true},
                            .cancel = 1},
                      [&](AlertResult r) { answer = r; });
    MessageDialog* found = nullptr;
    ASSERT_TRUE(spin([&] { return (found = findToplevel<MessageDialog>(parent)) != nullptr; }));
    GtkWindow* dialog = GTK_WINDOW(found);
    ASSERT_TRUE(spin([&] { return gtk_window_is_active(dialog); }));
    ASSERT_TRUE(
        g_spawn_command_line_sync("xdotool key --clearmodifiers ctrl+v", nullptr, nullptr, nullptr, nullptr));
    GtkWidget* field = findWidget(GTK_WIDGET(dialog), GTK_TYPE_PASSWORD_ENTRY);
    ASSERT_TRUE(field);
    EXPECT_TRUE(spin([&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(field))) == "sk-pasted"; }));
    gtk_dialog_response(GTK_DIALOG(dialog), 0);
    ASSERT_TRUE(spin([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->fieldText, "sk-pasted");
}

// GNOME's order: the cancel button first, the default at the end; a destructive button is styled
// so and never the default; Escape answers the cancel button's index.
TEST(Dialogs, ButtonsInTheDesktopsOrder) {
    Page p("other.html");
    auto* parent = dynamic_cast<GtkAppWindow*>(p.window.get())->widget();
    struct Case {
        Alert alert;
        std::vector<std::string> drawn;
        int enter;
        int escape;
        const char* destructive;
    } cases[] = {
        {Alert{.message = "Apply changes?",
               .buttons = {"Apply to original", "Cancel"},
               .cancel = 1,
               .destructive = 0},
         {"Cancel", "Apply to original"},
         1,
         1,
         "Apply to original"},
        {Alert{.message = "Quit?", .buttons = {"Go Back", "Quit"}, .cancel = 0, .destructive = 1},
         {"Go Back", "Quit"},
         0,
         0,
         "Quit"},
        {Alert{.message = "Send?", .buttons = {"Send", "Cancel"}, .cancel = 1},
         {"Cancel", "Send"},
         0,
         1,
         nullptr},
        {Alert{
             .message = "Key", .buttons = {"Replace", "Cancel", "Remove Key"}, .cancel = 1, .destructive = 2},
         {"Cancel", "Remove Key", "Replace"},
         0,
         1,
         "Remove Key"},
        {Alert{.message = "Notice", .buttons = {"OK"}}, {"OK"}, 0, -1, nullptr},
    };
    for (auto& c : cases) {
        std::optional<AlertResult> answer;
        shell().showAlert(p.window.get(), c.alert, [&](AlertResult r) { answer = r; });
        MessageDialog* found = nullptr;
        ASSERT_TRUE(spin([&] { return (found = findToplevel<MessageDialog>(parent)) != nullptr; }));
        GtkWidget* dialog = reinterpret_cast<GtkWidget*>(found);
        GtkWidget* any = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
        std::vector<std::string> drawn;
        for (GtkWidget* b = gtk_widget_get_first_child(gtk_widget_get_parent(any)); b;
             b = gtk_widget_get_next_sibling(b))
            if (GTK_IS_BUTTON(b) && gtk_widget_get_visible(b))
                drawn.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
        EXPECT_EQ(drawn, c.drawn) << c.alert.message;
        for (int i = 0; i < static_cast<int>(c.alert.buttons.size()); ++i) {
            GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i);
            bool destructive = c.destructive && c.alert.buttons[i] == c.destructive;
            EXPECT_EQ(gtk_widget_has_css_class(b, "destructive-action"), destructive) << c.alert.buttons[i];
            EXPECT_EQ(gtk_widget_has_default(b), i == c.enter) << c.alert.buttons[i];
        }
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); // Escape
        ASSERT_TRUE(spin([&] { return answer.has_value(); }));
        EXPECT_EQ(answer->button, c.escape) << c.alert.message;
        spin([&] { return findToplevel<MessageDialog>(parent) == nullptr; });
    }
}

// A sheet blocks its own window only: the other windows keep taking input.
TEST(Dialogs, SheetBlocksItsOwnWindowOnly) {
    Page editor("other.html");
    Page main("other.html");
    GtkWindow* editorWindow = dynamic_cast<GtkAppWindow*>(editor.window.get())->widget();
    GtkWindow* mainWindow = dynamic_cast<GtkAppWindow*>(main.window.get())->widget();
    std::optional<AlertResult> answer;
    shell().showAlert(editor.window.get(),
                      Alert{.message = "Apply changes?", .buttons = {"Apply", "Cancel"}, .cancel = 1},
                      [&](AlertResult r) { answer = r; });
    MessageDialog* found = nullptr;
    ASSERT_TRUE(spin([&] { return (found = findToplevel<MessageDialog>(editorWindow)) != nullptr; }));
    GtkWidget* dialog = reinterpret_cast<GtkWidget*>(found);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_NE(gtk_window_get_group(editorWindow), gtk_window_get_group(mainWindow));
    EXPECT_EQ(gtk_window_get_group(GTK_WINDOW(dialog)), gtk_window_get_group(editorWindow));
    // A modal window's grab reaches the windows of its group: the editor's, not the main one.
    GList* grouped = gtk_window_group_list_windows(gtk_window_get_group(GTK_WINDOW(dialog)));
    EXPECT_TRUE(g_list_find(grouped, editorWindow));
    EXPECT_FALSE(g_list_find(grouped, mainWindow));
    g_list_free(grouped);
    gtk_dialog_response(GTK_DIALOG(dialog), 1);
    ASSERT_TRUE(spin([&] { return answer.has_value(); }));
}

// No frame but the main one reaches a handler, an about:blank frame included.
TEST(WebViewBridge, SubFramesNeverReachTheHandlers) {
    int fromFrames = 0;
    Page p("blank-frame.html", [&](WebView& v) {
        v.addMessageHandler("test", [&](ScriptMessage m, Reply r) {
            if (m.body.value("action", "") == "fromFrame")
                ++fromFrames;
            r.value(true);
        });
    });
    ASSERT_TRUE(spin([&] {
        auto n = evaluate(*p.view, "window.frameResults.length");
        return n && *n == Json(1);
    }));
    EXPECT_EQ(evaluate(*p.view, "window.frameResults"), (Json{"refused"}));
    EXPECT_EQ(fromFrames, 0);
    // The main frame still posts.
    auto result = postAndWait(*p.view, "{action: 'main'}");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Json{{"value", true}}));
}

// Frames of every kind a page can make, scripted by their parent or running a document of their own,
// never reach a handler as the main frame; the main frame still does.
TEST(WebViewBridge, NoKindOfFrameReachesTheHandlers) {
    std::vector<std::string> reached;
    Page p("frames.html", [&](WebView& v) {
        v.addMessageHandler("test", [&](ScriptMessage m, Reply r) {
            // As the controllers do: what is known to come from a sub-frame is refused.
            if (!m.mainFrame)
                return r.error("Invalid request");
            if (m.body.value("action", "") == "fromFrame")
                reached.push_back(m.body.value("kind", "?"));
            r.value(true);
        });
    });
    const std::vector<std::string> kinds = {"blank",   "srcdoc",    "sandboxed", "nested",
                                            "blocked", "navigated", "written"};
    spin([&] {
        auto n = evaluate(*p.view, "Object.keys(window.frameResults).length");
        return n && n->is_number() && n->get<size_t>() >= kinds.size();
    });
    auto results = evaluate(*p.view, "window.frameResults");
    ASSERT_TRUE(results && results->is_object());
    for (const auto& kind : kinds)
        EXPECT_EQ(results->value(kind, "not run"), "refused") << kind;
    EXPECT_TRUE(reached.empty()) << reached.size() << " frames reached the handler";
    auto result = postAndWait(*p.view, "{action: 'main'}");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Json{{"value", true}}));
}

namespace {

// From GDK's X11 backend; its header brings Xlib's macros, which clash with the test framework's.
extern "C" unsigned long gdk_x11_surface_get_xid(GdkSurface* surface);

// The colour at the centre of a window as the X server shows it.
std::optional<std::array<int, 3>> centreColour(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !g_str_equal(G_OBJECT_TYPE_NAME(surface), "GdkX11Toplevel"))
        return std::nullopt;
    fs::path shot = fs::temp_directory_path() / ("morvo-shot-" + std::to_string(getpid()) + ".png");
    std::string grab =
        "import -window " + std::to_string(gdk_x11_surface_get_xid(surface)) + " " + shot.string();
    int status = 0;
    if (!g_spawn_command_line_sync(grab.c_str(), nullptr, nullptr, &status, nullptr) || status != 0)
        return std::nullopt;
    int w = gtk_widget_get_width(GTK_WIDGET(window)), h = gtk_widget_get_height(GTK_WIDGET(window));
    std::string read = "convert " + shot.string() + " -format %[fx:int(255*p{" + std::to_string(w / 2) + "," +
                       std::to_string(h / 2 + 20) + "}.r)],%[fx:int(255*p{" + std::to_string(w / 2) + "," +
                       std::to_string(h / 2 + 20) + "}.g)],%[fx:int(255*p{" + std::to_string(w / 2) + "," +
                       std::to_string(h / 2 + 20) + "}.b)] info:";
    char* out = nullptr;
    bool ok = g_spawn_command_line_sync(read.c_str(), &out, nullptr, &status, nullptr) && status == 0;
    fs::remove(shot);
    std::array<int, 3> rgb{};
    bool parsed = ok && out && std::sscanf(out, "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) == 3;
    g_free(out);
    if (!parsed)
        return std::nullopt;
    return rgb;
}

std::array<int, 3> rgbOf(const char* hex) {
    GdkRGBA c;
    gdk_rgba_parse(&c, hex);
    return {int(c.red * 255 + 0.5), int(c.green * 255 + 0.5), int(c.blue * 255 + 0.5)};
}

bool near(const std::array<int, 3>& a, const std::array<int, 3>& b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 2)
            return false;
    return true;
}

// Runs until the window has painted a few frames.
void painted(GtkWindow* window, int frames = 3) {
    spin([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); });
    int seen = 0;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    ASSERT_TRUE(clock);
    gulong id =
        g_signal_connect(clock, "after-paint",
                         G_CALLBACK(+[](GdkFrameClock*, gpointer n) { ++*static_cast<int*>(n); }), &seen);
    gtk_widget_queue_draw(GTK_WIDGET(window));
    spin([&] {
        gtk_widget_queue_draw(GTK_WIDGET(window));
        return seen >= frames;
    });
    g_signal_handler_disconnect(clock, id);
}

void announceScheme(unsigned value) {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address);
    GDBusConnection* portal = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(portal);
    g_dbus_connection_emit_signal(
        portal, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(value)),
        nullptr);
    g_dbus_connection_flush_sync(portal, nullptr, nullptr);
    g_dbus_connection_close_sync(portal, nullptr, nullptr);
    g_object_unref(portal);
}

} // namespace

// Before its page paints, a window already shows the pages' background of the current scheme,
// not the toolkit's grey or a white view; the editors' smallest page size is held as the main one's.
TEST(Windows, FirstFramesShowThePagesBackground) {
    for (Scheme scheme : {Scheme::Dark, Scheme::Light}) {
        ColourScheme::apply(scheme);
        for (auto [width, height] : {std::pair{930, 610}, std::pair{1080, 660}}) {
            auto view = shell().createWebView({});
            auto window = shell().createWindow(WindowOptions{.title = "first frame",
                                                             .width = width + 100,
                                                             .height = height + 100,
                                                             .minWidth = width,
                                                             .minHeight = height},
                                               view);
            window->show(); // no page yet: the neutral state of the page's colours
            GtkWindow* w = dynamic_cast<GtkAppWindow*>(window.get())->widget();
            painted(w);
            auto colour = centreColour(w);
            ASSERT_TRUE(colour);
            EXPECT_TRUE(near(*colour, rgbOf(ColourScheme::background(scheme))))
                << (*colour)[0] << "," << (*colour)[1] << "," << (*colour)[2];
            int minWidth = 0, minHeight = 0;
            gtk_widget_get_size_request(GTK_WIDGET(dynamic_cast<GtkWebView*>(view.get())->widget()),
                                        &minWidth, &minHeight);
            EXPECT_EQ(minWidth, width);
            EXPECT_EQ(minHeight, height);
            window->close();
        }
    }
}

// An editor window says it is opening, with a turning progress, from its first frame until its page
// has loaded (the page's own opening state then takes over).
TEST(Windows, OpeningStateUntilThePageHasLoaded) {
    const std::string text = "Opening the model…";
    auto view = shell().createWebView({});
    auto window = shell().createWindow(
        WindowOptions{.title = "editor", .width = 800, .height = 600, .openingText = text}, view);
    window->show();
    GtkWindow* w = dynamic_cast<GtkAppWindow*>(window.get())->widget();
    painted(w);
    auto shown = [&] {
        auto labels = labelsUnder(GTK_WIDGET(w));
        GtkWidget* spinner = findWidget(GTK_WIDGET(w), GTK_TYPE_SPINNER);
        return std::ranges::count(labels, text) == 1 && spinner && gtk_widget_get_mapped(spinner) &&
               gtk_spinner_get_spinning(GTK_SPINNER(spinner));
    };
    EXPECT_TRUE(shown());
    view->loadFile(page("other.html"), page(""));
    EXPECT_TRUE(spin([&] { return findWidget(GTK_WIDGET(w), GTK_TYPE_SPINNER) == nullptr; }));
    EXPECT_FALSE(shown());
    // The page is the window's content, as without an opening state.
    EXPECT_TRUE(
        gtk_widget_is_ancestor(GTK_WIDGET(dynamic_cast<GtkWebView*>(view.get())->widget()), GTK_WIDGET(w)));
    window->close();
}

// The editors' built pages in the real engine: while their document is on its way they say they
// are opening, in the language the program's document-start script gives them.
TEST(Windows, EditorPagesSayTheyAreOpeningInTheirLanguage) {
    if (!fs::exists(Resources::file("modeler/index.html")))
        GTEST_SKIP() << "the pages are not built";
    struct Case {
        const char* page;
        MorvoLanguage language;
        const char* text;
    } cases[] = {
        {"modeler/index.html", MorvoLanguage::es, "Abriendo el modelo…"},
        {"modeler/index.html", MorvoLanguage::en, "Opening the model…"},
        {"sprite.html", MorvoLanguage::es, "Abriendo el sprite…"},
        {"sprite.html", MorvoLanguage::en, "Opening the sprite…"},
    };
    for (const auto& c : cases) {
        std::vector<Reply> held;
        auto view = shell().createWebView({});
        view->addUserScript(Language::script(c.language));
        view->addMessageHandler("studio", [&](ScriptMessage, Reply r) { held.push_back(std::move(r)); });
        auto window =
            shell().createWindow(WindowOptions{.title = "editor", .width = 1200, .height = 800}, view);
        window->show();
        view->loadFile(Resources::file(c.page), Resources::folder());
        ASSERT_TRUE(spin([&] { return !held.empty(); })) << c.page;
        EXPECT_EQ(evaluate(*view, "document.getElementById('opening')?.innerText.trim()"), Json(c.text))
            << c.page;
        held.clear();
        window->close();
    }
}

// The desktop's colour-scheme preference reaches the toolkit and the pages together.
TEST(Windows, ColourSchemeFollowsTheDesktop) {
    Page p("other.html");
    struct Case {
        unsigned portal;
        Scheme scheme;
        bool dark;
    } cases[] = {{1, Scheme::Dark, true},
                 {2, Scheme::Light, false},
                 {1, Scheme::Dark, true},
                 {0, Scheme::Light, false}};
    for (const auto& c : cases) {
        announceScheme(c.portal);
        ASSERT_TRUE(spin([&] { return ColourScheme::current() == c.scheme; })) << c.portal;
        gboolean preferDark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &preferDark, nullptr);
        EXPECT_EQ(bool(preferDark), c.dark);
        EXPECT_TRUE(spin([&] {
            return evaluate(*p.view, "matchMedia('(prefers-color-scheme: dark)').matches") == Json(c.dark);
        })) << c.portal;
    }
}

} // namespace morvo

namespace morvo {
namespace {

// The accessibility tree of this process as a screen reader reads it: (role, name) of every node.
std::optional<Json> accessibleTree() {
    fs::path out = fs::temp_directory_path() / ("morvo-atspi-" + std::to_string(getpid()) + ".json");
    std::string script = fs::path(MORVO_TEST_PAGES).parent_path() / "atspi_tree.py";
    std::string command =
        "/usr/bin/python3 " + script + " " + std::to_string(getpid()) + " > " + out.string();
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    GPid child = 0;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                       nullptr, &child, nullptr))
        return std::nullopt;
    // The tree is read over the bus from this process: its main loop keeps answering meanwhile.
    bool exited = false;
    g_child_watch_add(
        child,
        +[](GPid pid, gint, gpointer done) {
            g_spawn_close_pid(pid);
            *static_cast<bool*>(done) = true;
        },
        &exited);
    spin([&] { return exited; }, std::chrono::seconds(60));
    auto text = Files::read(out, 1 << 24);
    fs::remove(out);
    if (!text)
        return std::nullopt;
    return JsonText::parse(asText(*text));
}

bool hasNode(const Json& tree, const std::string& role, const std::string& name) {
    for (const auto& node : tree)
        if (node.value("role", "") == role && node.value("name", "") == name)
            return true;
    return false;
}

// The controls a user acts on that a screen reader could not name, and nodes with no role: each as
// its role and the name of its nearest named ancestor, to find it by.
std::vector<std::string> unnamedControls(const Json& tree) {
    static const std::set<std::string> controls = {
        "push button", "toggle button", "check box",       "radio button",    "text",      "password text",
        "entry",       "menu item",     "check menu item", "radio menu item", "combo box", "spin button",
        "slider",      "link",          "page tab",        "menu bar",        "menu",      "alert",
        "dialog",      "frame",         "file chooser"};
    std::vector<std::string> out;
    for (const auto& node : tree) {
        std::string role = node.value("role", "");
        // GTK 4.8 names an unnamed widget after its type ("GtkButton"): no name for a listener.
        std::string name = node.value("name", "");
        bool unnamed = name.empty() || (name.starts_with("Gtk") && name.find(' ') == std::string::npos);
        if (role == "unknown" || role == "invalid" || (controls.contains(role) && unnamed))
            out.push_back(role + " in " + node.value("context", ""));
    }
    return out;
}

} // namespace

// Dialogs, their buttons and fields, the menu bar and the web view carry names and roles in the
// accessibility tree.
TEST(Accessibility, DialogsAndWindowsAreNamed) {
    if (const char* a11y = g_getenv("GTK_A11Y"); a11y && g_str_equal(a11y, "none"))
        GTEST_SKIP() << "the accessibility bus is off in this run";
    shell().setMenuBar(menus("Edit", "Copy"));
    Page p("other.html");
    p.window->setTitle("Morvo Library");
    std::optional<AlertResult> answer;
    shell().showAlert(p.window.get(),
                      Alert{.message = "OpenAI API Key",
                            .informative = "Save your personal key.",
                            .buttons = {"Save", "Cancel"},
                            .field = AlertField{.secure = true, .placeholder = "sk-…"},
                            .cancel = 1},
                      [&](AlertResult r) { answer = r; });
    auto* parent = dynamic_cast<GtkAppWindow*>(p.window.get())->widget();
    MessageDialog* found = nullptr;
    ASSERT_TRUE(spin([&] { return (found = findToplevel<MessageDialog>(parent)) != nullptr; }));
    spin([] { return false; }, std::chrono::seconds(1)); // the dialog reaches the tree
    auto tree = accessibleTree();
    ASSERT_TRUE(tree && tree->is_array() && !tree->empty());
    EXPECT_TRUE(hasNode(*tree, "alert", "OpenAI API Key") || hasNode(*tree, "dialog", "OpenAI API Key"))
        << tree->dump();
    EXPECT_TRUE(hasNode(*tree, "menu bar", L("Barra de menús", "Menu bar")));
    EXPECT_TRUE(hasNode(*tree, "menu item", "Edit"));
    EXPECT_TRUE(hasNode(*tree, "push button", "Save")) << tree->dump();
    EXPECT_TRUE(hasNode(*tree, "push button", "Cancel"));
    EXPECT_TRUE(hasNode(*tree, "password text", "OpenAI API Key"));
    EXPECT_TRUE(hasNode(*tree, "frame", "Morvo Library"));
    // Every button and field has a name of its own.
    EXPECT_EQ(unnamedControls(*tree), std::vector<std::string>{});
    gtk_dialog_response(GTK_DIALOG(found), 1);
    ASSERT_TRUE(spin([&] { return answer.has_value(); }));
}

// The open Edit menu, read as a screen reader reads it, names each item and shows its key.
TEST(Accessibility, EditMenuShowsItsKeys) {
    if (const char* a11y = g_getenv("GTK_A11Y"); a11y && g_str_equal(a11y, "none"))
        GTEST_SKIP() << "the accessibility bus is off in this run";
    shell().setMenuBar(menus("Edit", "Copy"));
    Page p("other.html");
    GtkWindow* window = dynamic_cast<GtkAppWindow*>(p.window.get())->widget();
    gtk_window_present(window);
    ASSERT_TRUE(spin([&] { return gtk_window_is_active(window); }));
    // F10 opens the bar's first menu; Right moves to Edit.
    for (const char* keys : {"F10", "Right"}) {
        std::string command = std::string("xdotool key ") + keys;
        ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, nullptr, nullptr));
        spin([] { return false; }, std::chrono::seconds(1)); // the menu opens on the next frames
    }
    auto tree = accessibleTree();
    ASSERT_TRUE(tree && tree->is_array());
    EXPECT_TRUE(hasNode(*tree, "menu item", "Copy")) << tree->dump();
    EXPECT_TRUE(hasNode(*tree, "label", "Ctrl+C")) << tree->dump();
    EXPECT_EQ(unnamedControls(*tree), std::vector<std::string>{});
    (void)g_spawn_command_line_sync("xdotool key Escape Escape", nullptr, nullptr, nullptr,
                                    nullptr); // closes the menu
}

} // namespace morvo
