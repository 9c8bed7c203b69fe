#pragma once
// A top-level window of the desktop shell holding one web view.
#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/gtk_web_view.h"
#include "platform/gtk/window_frame.h"
#include "platform/settings.h"
#include "platform/window_system.h"

#include <gtk/gtk.h>

#include <memory>

namespace morvo {

class GtkAppWindow : public Window, public std::enable_shared_from_this<GtkAppWindow> {
public:
    GtkAppWindow(GtkApplication* application, const WindowOptions& options, std::shared_ptr<WebView> content,
                 std::shared_ptr<Settings> settings);
    ~GtkAppWindow() override;
    GtkAppWindow(const GtkAppWindow&) = delete;
    GtkAppWindow& operator=(const GtkAppWindow&) = delete;

    void setTitle(const std::string& title) override;
    void show() override;
    void showBehind() override;
    void hide() override;
    bool visible() const override;
    void performClose() override;
    void close() override;
    void setCloseHandler(std::function<bool()> shouldClose) override;
    void setClosedHandler(std::function<void()> closed) override;

    // Null once closed.
    GtkWindow* widget() const { return window_.get(); }
    GtkWebView* content() const { return dynamic_cast<GtkWebView*>(content_.get()); }
    bool open() const { return !destroyed_; }
    // Writes the frame under the autosave name, when the window has one.
    void saveFrame();

private:
    static gboolean closeRequest(GtkWindow*, gpointer self);
    static void destroyed(GtkWidget*, gpointer self);
    static void mapped(GtkWidget*, gpointer self);
    void place();
    void prepareCascade();
    void showOpening(GtkWebView& view, const std::string& text);
    void finishClose();

    GObjectPtr<GtkWindow> window_;
    GObjectPtr<GtkWindowGroup> group_;
    std::shared_ptr<WebView> content_;
    std::shared_ptr<Settings> settings_;
    WindowOptions options_;
    std::optional<WindowFrame> saved_;
    // The frame corner of the window this one opened from, and its monitor's work area (X11).
    std::optional<std::pair<int, int>> cascadeFrom_;
    ScreenArea cascadeArea_;
    std::pair<int, int> cascadeDecorations_{0, 0};
    std::function<bool()> shouldClose_;
    std::function<void()> closed_;
    std::vector<gulong> signals_;
    bool closing_ = false;
    bool destroyed_ = false;
    bool placed_ = false;
};

} // namespace morvo
