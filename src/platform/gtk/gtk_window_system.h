#pragma once
// The desktop shell on GTK 4 and WebKitGTK: one GtkApplication (single instance; URLs opened by
// later starts reach the running one), its windows, menu bar, dialogs and desktop services.
#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/gtk_window.h"
#include "platform/settings.h"
#include "platform/window_system.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvo {

struct EditKey;

struct GtkShellOptions {
    // Empty: a private instance that does not look for a running one (tests).
    std::string applicationId = "app.quon.morvolibrary";
    // Started by WebKitWebDriver: the first web view is handed to the automation session.
    bool automation = false;
};

class GtkWindowSystem : public WindowSystem, public std::enable_shared_from_this<GtkWindowSystem> {
public:
    static std::shared_ptr<GtkWindowSystem> create(std::shared_ptr<Settings> settings,
                                                   GtkShellOptions options = {});
    ~GtkWindowSystem() override;
    GtkWindowSystem(const GtkWindowSystem&) = delete;
    GtkWindowSystem& operator=(const GtkWindowSystem&) = delete;

    // Runs the application until it terminates. `launched` runs once in the first instance, on
    // the main thread, before any opened URL is delivered; a later start hands its URLs (or a
    // reopen) to the running instance and returns at once.
    int run(int argc, char** argv, std::function<void()> launched);
    // Starts GTK without the event loop (tests iterate the main context themselves).
    bool start();

    std::shared_ptr<WebView> createWebView(const WebViewOptions& options) override;
    std::shared_ptr<Window> createWindow(const WindowOptions& options,
                                         std::shared_ptr<WebView> content) override;
    std::shared_ptr<Window> keyWindow() override;
    void setMenuBar(std::vector<Menu> menus) override;
    void setEvents(AppEvents events) override;
    void showAlert(Window* parent, Alert alert, std::move_only_function<void(AlertResult)> done) override;
    void showOpenPanel(
        Window* parent, OpenPanel panel,
        std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
    void showSavePanel(Window* parent, SavePanel panel,
                       std::move_only_function<void(std::optional<std::filesystem::path>)> done) override;
    void copyText(const std::string& text) override;
    void reveal(const std::vector<std::filesystem::path>& files,
                std::move_only_function<void(bool)> done) override;
    void openUrl(const std::string& url, const std::string& preferredApp,
                 std::move_only_function<void(bool)> done) override;
    void activate() override;
    void terminate() override;

    GtkApplication* application() const { return app_.get(); }
    // The window a dialog attaches to: the given one, else the focused one.
    GtkWindow* dialogParent(Window* parent) const;

private:
    GtkWindowSystem(std::shared_ptr<Settings> settings, GtkShellOptions options);
    void launchOnce();
    void startAutomation();
    void followColourScheme();
    void watchSleep();
    void deliverWake();
    void watchNetwork();
    void runStandard(StandardAction action);
    void runEdit(const EditKey& key);
    static std::string standardKeys(StandardAction action);
    std::vector<std::shared_ptr<GtkAppWindow>> liveWindows() const;

    static void onActivate(GApplication*, gpointer self);
    static void onOpen(GApplication*, GFile** files, gint count, const gchar* hint, gpointer self);

    std::shared_ptr<Settings> settings_;
    GtkShellOptions options_;
    GObjectPtr<GtkApplication> app_;
    GObjectPtr<WebKitNetworkSession> session_;
    GObjectPtr<GDBusConnection> systemBus_;
    GObjectPtr<GMenu> bar_;
    guint sleepSignal_ = 0;
    GNetworkMonitor* network_ = nullptr; // the process-wide monitor, not owned
    gulong networkSignal_ = 0;
    std::weak_ptr<GtkWebView> firstView_;
    std::vector<std::weak_ptr<GtkAppWindow>> windows_;
    std::vector<std::string> menuActions_;
    std::vector<std::function<void()>> menuFunctions_;
    AppEvents events_;
    std::function<void()> launched_;
    bool launchedOnce_ = false;
    bool terminating_ = false;
    std::vector<guint> signalSources_;
};

} // namespace morvo
