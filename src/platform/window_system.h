#pragma once
#include "platform/web_view.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvo {

struct WindowOptions {
    std::string title;
    int width = 800;
    int height = 600;
    int minWidth = 0;
    int minHeight = 0;
    bool centre = true;
    // A frame saved under this name by an earlier run replaces the initial one; empty: not kept.
    std::string autosaveName;
    // Opens offset from the window in front (a document window), never exactly over it; wins over
    // `centre`.
    bool cascade = false;
    // Shown with a progress indicator over the content until its page has loaded, where the page's
    // own opening state takes over; empty: none.
    std::string openingText;
};

class Window {
public:
    virtual ~Window() = default;
    virtual void setTitle(const std::string& title) = 0;
    // Make key and order front.
    virtual void show() = 0;
    // Order behind the other windows (still visible).
    virtual void showBehind() = 0;
    // Order out: hidden, not closed.
    virtual void hide() = 0;
    virtual bool visible() const = 0;
    // Asks to close as the user's close button does: the close handler decides.
    virtual void performClose() = 0;
    // Closes at once, without asking the close handler.
    virtual void close() = 0;
    // Asked when the user (or performClose) wants to close: true closes now, false keeps the
    // window open (the handler may call close() later).
    virtual void setCloseHandler(std::function<bool()> shouldClose) = 0;
    // Called once the window has closed.
    virtual void setClosedHandler(std::function<void()> closed) = 0;
};

enum class AlertStyle { Informational, Warning, Critical };

struct AlertField {
    bool secure = false; // a password field: the text is masked
    std::string text;
    std::string placeholder;
    int width = 0;
    bool focus = true;
};

struct Alert {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons; // in order; the first is the default
    std::optional<AlertField> field;
    AlertStyle style = AlertStyle::Warning;
    // The button that backs out (Escape answers it); the desktop places it first.
    std::optional<int> cancel;
    // A button that discards or overwrites: styled as such and never pressed by Enter.
    std::optional<int> destructive;
};

struct AlertResult {
    // Index of the pressed button (first = 0); -1 when dismissed without a button (Escape).
    int button = -1;
    std::string fieldText;
};

struct OpenPanel {
    std::string title;
    std::string confirm;
    std::string message;
    bool chooseFiles = true;
    bool chooseFolders = false;
    bool multiple = false;
    std::vector<std::string> extensions; // empty: any
    std::optional<std::filesystem::path> folder;
};

struct SavePanel {
    std::string title;
    std::string confirm;
    std::string message;
    std::string suggestedName;
    std::vector<std::string> extensions; // allowed types, empty: any
    std::optional<std::filesystem::path> folder;
};

enum class StandardAction { None, CloseWindow, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuItem {
    std::string title;
    std::string accelerator; // e.g. "<Control>o"; empty: none
    std::function<void()> action;
    StandardAction standard = StandardAction::None;
    bool separator = false;
};

struct Menu {
    std::string title; // empty for the application menu
    std::vector<MenuItem> items;
};

// Application-level events the desktop delivers to the controller.
struct AppEvents {
    // True: terminate now. False: keep running (the controller may call terminate() later).
    std::function<bool()> shouldQuit;
    std::function<void()> willTerminate;
    std::function<void()> reopen;
    std::function<void()> wake;
    std::function<void(std::vector<std::string>)> openUrls;
    // The network became available again (or changed while available).
    std::function<void()> networkChanged;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual std::shared_ptr<WebView> createWebView(const WebViewOptions& options) = 0;
    virtual std::shared_ptr<Window> createWindow(const WindowOptions& options,
                                                 std::shared_ptr<WebView> content) = 0;
    // The window with keyboard focus, if any.
    virtual std::shared_ptr<Window> keyWindow() = 0;
    virtual void setMenuBar(std::vector<Menu> menus) = 0;
    virtual void setEvents(AppEvents events) = 0;
    // An alert attached to `parent` (application-modal when null). `done` runs once when it closes.
    virtual void showAlert(Window* parent, Alert alert, std::move_only_function<void(AlertResult)> done) = 0;
    // No value when cancelled.
    virtual void
    showOpenPanel(Window* parent, OpenPanel panel,
                  std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
    virtual void showSavePanel(Window* parent, SavePanel panel,
                               std::move_only_function<void(std::optional<std::filesystem::path>)> done) = 0;
    virtual void copyText(const std::string& text) = 0;
    // Shows the files in the file manager, selected (or their folders, opened). `done` says whether
    // anything could show them.
    virtual void reveal(const std::vector<std::filesystem::path>& files,
                        std::move_only_function<void(bool)> done) = 0;
    // Opens a URL in the named desktop application (e.g. "google-chrome.desktop") when it is
    // installed, else with the default handler. `done` says whether it could be opened.
    virtual void openUrl(const std::string& url, const std::string& preferredApp,
                         std::move_only_function<void(bool)> done) = 0;
    virtual void activate() = 0;
    // Ends the event loop and the process (willTerminate runs first).
    virtual void terminate() = 0;
};

} // namespace morvo
