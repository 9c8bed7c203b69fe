#include "platform/gtk/gtk_window.h"

#include "base/language.h"
#include "platform/gtk/x11_position.h"

namespace morvo {

GtkAppWindow::GtkAppWindow(GtkApplication* application, const WindowOptions& options,
                           std::shared_ptr<WebView> content, std::shared_ptr<Settings> settings)
    : content_(std::move(content)), settings_(std::move(settings)), options_(options) {
    window_ = GObjectPtr<GtkWindow>::retain(GTK_WINDOW(gtk_application_window_new(application)));
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_.get()), TRUE);
    gtk_window_set_title(window_.get(), options.title.c_str());
    // Its own group, so a sheet on it blocks this window only, not the whole application.
    group_ = GObjectPtr<GtkWindowGroup>::adopt(gtk_window_group_new());
    gtk_window_group_add_window(group_.get(), window_.get());
    // The first frames show the pages' background, not the toolkit's grey.
    gtk_widget_add_css_class(GTK_WIDGET(window_.get()), "morvo-page");
    if (!options.autosaveName.empty() && settings_)
        if (auto value = settings_->value(options.autosaveName))
            saved_ = WindowFrame::from(*value, options.minWidth, options.minHeight);
    int width = saved_ ? saved_->width : options.width;
    int height = saved_ ? saved_->height : options.height;
    gtk_window_set_default_size(window_.get(), width, height);
    if (options.cascade && !saved_)
        prepareCascade();
    if (saved_ && saved_->maximized)
        gtk_window_maximize(window_.get());
    if (auto* view = content_ ? dynamic_cast<GtkWebView*>(content_.get()) : nullptr) {
        // The smallest size is the content's, as the menu bar sits above it.
        gtk_widget_set_size_request(GTK_WIDGET(view->widget()), options.minWidth > 0 ? options.minWidth : -1,
                                    options.minHeight > 0 ? options.minHeight : -1);
        if (options.openingText.empty())
            gtk_window_set_child(window_.get(), GTK_WIDGET(view->widget()));
        else
            showOpening(*view, options.openingText);
        gtk_accessible_update_property(GTK_ACCESSIBLE(view->widget()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       options.title.c_str(), -1);
    }
    signals_.push_back(g_signal_connect(window_.get(), "close-request", G_CALLBACK(closeRequest), this));
    signals_.push_back(g_signal_connect(window_.get(), "destroy", G_CALLBACK(destroyed), this));
    signals_.push_back(g_signal_connect(window_.get(), "map", G_CALLBACK(mapped), this));
}

GtkAppWindow::~GtkAppWindow() {
    // Dropped while still open (the owner went away): the window goes with it, silently.
    if (!destroyed_) {
        for (auto id : signals_)
            g_signal_handler_disconnect(window_.get(), id);
        destroyed_ = true;
        gtk_window_destroy(window_.get());
    }
}

void GtkAppWindow::setTitle(const std::string& title) {
    if (destroyed_)
        return;
    gtk_window_set_title(window_.get(), title.c_str());
    if (auto* view = content())
        gtk_accessible_update_property(GTK_ACCESSIBLE(view->widget()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       title.c_str(), -1);
}

void GtkAppWindow::show() {
    if (destroyed_)
        return;
    gtk_window_present(window_.get());
}

void GtkAppWindow::showBehind() {
    if (destroyed_)
        return;
    gtk_widget_set_visible(GTK_WIDGET(window_.get()), TRUE);
    X11Position::lower(window_.get());
}

void GtkAppWindow::hide() {
    if (destroyed_)
        return;
    saveFrame();
    gtk_widget_set_visible(GTK_WIDGET(window_.get()), FALSE);
}

bool GtkAppWindow::visible() const {
    return !destroyed_ && window_ && gtk_widget_get_visible(GTK_WIDGET(window_.get()));
}

void GtkAppWindow::performClose() {
    if (destroyed_)
        return;
    gtk_window_close(window_.get());
}

void GtkAppWindow::close() {
    if (destroyed_)
        return;
    closing_ = true;
    saveFrame();
    finishClose();
}

void GtkAppWindow::finishClose() {
    if (destroyed_)
        return;
    // The closed handler may drop the last owner of this object.
    auto keep = weak_from_this().lock();
    destroyed_ = true;
    for (auto id : signals_)
        g_signal_handler_disconnect(window_.get(), id);
    signals_.clear();
    gtk_window_destroy(window_.get());
    // GTK disposes a destroyed window only when its last reference goes: dropping ours now closes
    // the dialogs attached to it as well.
    window_.reset();
    auto closed = std::move(closed_);
    closed_ = nullptr;
    if (closed)
        closed();
}

void GtkAppWindow::setCloseHandler(std::function<bool()> shouldClose) {
    shouldClose_ = std::move(shouldClose);
}

void GtkAppWindow::setClosedHandler(std::function<void()> closed) {
    closed_ = std::move(closed);
}

void GtkAppWindow::saveFrame() {
    if (options_.autosaveName.empty() || !settings_ || destroyed_)
        return;
    GtkWindow* w = window_.get();
    WindowFrame frame;
    frame.maximized = gtk_window_is_maximized(w);
    // The restored size of a maximized window is the one it had before.
    if (frame.maximized && saved_) {
        frame.width = saved_->width;
        frame.height = saved_->height;
        frame.x = saved_->x;
        frame.y = saved_->y;
    } else {
        gtk_window_get_default_size(w, &frame.width, &frame.height);
        // A window mapped but not yet laid out has no size of its own yet.
        if (gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_widget_get_width(GTK_WIDGET(w)) > 0) {
            frame.width = gtk_widget_get_width(GTK_WIDGET(w));
            frame.height = gtk_widget_get_height(GTK_WIDGET(w));
        }
        if (auto position = X11Position::get(w)) {
            frame.x = position->first;
            frame.y = position->second;
        } else if (saved_) {
            frame.x = saved_->x;
            frame.y = saved_->y;
        }
    }
    if (frame.width <= 0 || frame.height <= 0)
        return;
    saved_ = frame;
    settings_->set(options_.autosaveName, frame.toJson());
}

void GtkAppWindow::showOpening(GtkWebView& view, const std::string& text) {
    // A new web process takes a while to start and to read the page: until the page has loaded,
    // the window says what it is doing instead of showing a blank page.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), GTK_WIDGET(view.widget()));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_add_css_class(box, "morvo-opening");
    gtk_widget_set_halign(box, GTK_ALIGN_FILL);
    gtk_widget_set_valign(box, GTK_ALIGN_FILL);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_widget_set_size_request(spinner, 28, 28);
    gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner, GTK_ALIGN_END);
    gtk_widget_set_vexpand(spinner, TRUE);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_valign(label, GTK_ALIGN_START);
    gtk_widget_set_vexpand(label, TRUE);
    gtk_box_append(GTK_BOX(box), spinner);
    gtk_box_append(GTK_BOX(box), label);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
    gtk_window_set_child(window_.get(), overlay);
    // Disconnected when the box goes, once removed.
    g_signal_connect_object(view.widget(), "load-changed",
                            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer opening) {
                                GtkWidget* box = GTK_WIDGET(opening);
                                if (event != WEBKIT_LOAD_FINISHED)
                                    return;
                                if (GtkWidget* parent = gtk_widget_get_parent(box))
                                    gtk_overlay_remove_overlay(GTK_OVERLAY(parent), box);
                            }),
                            box, GConnectFlags(0));
}

namespace {

// The window the user was in: the application's most recently focused window still on screen.
GtkWindow* frontWindow(GtkApplication* application, GtkWindow* except) {
    for (GList* l = gtk_application_get_windows(application); l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        if (w != except && gtk_widget_get_mapped(GTK_WIDGET(w)))
            return w;
    }
    return nullptr;
}

ScreenArea areaOf(const GdkRectangle& r) {
    return ScreenArea{r.x, r.y, r.width, r.height};
}

// The monitor showing `window`, else the display's first; none without monitors.
GdkMonitor* monitorOf(GdkDisplay* display, GtkWindow* window) {
    GdkSurface* surface = window ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
    if (GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_surface(display, surface) : nullptr)
        return monitor;
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0)
        return nullptr;
    auto* first = GDK_MONITOR(g_list_model_get_item(monitors, 0));
    g_object_unref(first); // the list keeps it
    return first;
}

} // namespace

void GtkAppWindow::prepareCascade() {
    GtkWindow* w = window_.get();
    GtkWindow* front = frontWindow(gtk_window_get_application(w), w);
    GdkMonitor* monitor = monitorOf(gtk_widget_get_display(GTK_WIDGET(w)), front);
    if (!monitor)
        return;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    ScreenArea area = areaOf(X11Position::workArea(monitor).value_or(geometry));
    // Smaller than the monitor, so the window it opens from still shows beside it: the one thing
    // Wayland lets a client choose, as the compositor places windows there.
    int width = 0, height = 0;
    gtk_window_get_default_size(w, &width, &height);
    auto [fitWidth, fitHeight] =
        WindowPlacement::fit(width, height, options_.minWidth, options_.minHeight, area);
    gtk_window_set_default_size(w, fitWidth, fitHeight);
    // The position is ours only under X11 (and where the window manager honours a client's move).
    if (auto from = front ? X11Position::get(front) : std::nullopt) {
        cascadeFrom_ = from;
        cascadeArea_ = area;
        // This window gets the decorations the one in front has: the whole frame stays inside.
        cascadeDecorations_ = X11Position::decorations(front);
    }
}

void GtkAppWindow::place() {
    if (placed_)
        return;
    placed_ = true;
    GtkWindow* w = window_.get();
    if (!X11Position::available(w))
        return; // the compositor places windows itself
    GdkMonitor* monitor = monitorOf(gtk_widget_get_display(GTK_WIDGET(w)), w);
    if (!monitor)
        return;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    WindowFrame frame = saved_.value_or(WindowFrame{});
    gtk_window_get_default_size(w, &frame.width, &frame.height);
    if (cascadeFrom_ && !saved_) {
        auto [x, y] = WindowPlacement::cascade(*cascadeFrom_, frame.width + cascadeDecorations_.first,
                                               frame.height + cascadeDecorations_.second, cascadeArea_);
        X11Position::set(w, x, y);
        return;
    }
    if (!saved_ && !options_.centre)
        return;
    auto [x, y] = WindowPlacement::place(frame, ScreenArea{area.x, area.y, area.width, area.height},
                                         saved_.has_value());
    X11Position::set(w, x, y);
}

gboolean GtkAppWindow::closeRequest(GtkWindow*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (self->closing_)
        return FALSE;
    auto keep = self->shared_from_this();
    auto ask = self->shouldClose_;
    if (ask && !ask())
        return TRUE;
    self->closing_ = true;
    self->saveFrame();
    self->finishClose();
    return TRUE;
}

void GtkAppWindow::destroyed(GtkWidget*, gpointer data) {
    // Destroyed by GTK itself (the application shutting down): report the close once.
    auto* self = static_cast<GtkAppWindow*>(data);
    auto keep = self->weak_from_this().lock();
    if (self->destroyed_)
        return;
    self->destroyed_ = true;
    self->signals_.clear();
    auto closed = std::move(self->closed_);
    self->closed_ = nullptr;
    if (closed)
        closed();
}

namespace {

GtkWidget* findMenuBar(GtkWidget* widget) {
    if (GTK_IS_POPOVER_MENU_BAR(widget))
        return widget;
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = findMenuBar(c))
            return found;
    return nullptr;
}

// The bar the application window makes for itself, and the menu each of its items opens, would be
// read without a name: each menu is named after its item.
void nameMenus(GtkWidget* window) {
    GtkWidget* bar = findMenuBar(window);
    if (!bar)
        return;
    gtk_accessible_update_property(GTK_ACCESSIBLE(bar), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   L("Barra de menús", "Menu bar").c_str(), -1);
    for (GtkWidget* item = gtk_widget_get_first_child(bar); item; item = gtk_widget_get_next_sibling(item)) {
        const char* title = nullptr;
        GtkWidget* menu = nullptr;
        for (GtkWidget* c = gtk_widget_get_first_child(item); c; c = gtk_widget_get_next_sibling(c)) {
            if (GTK_IS_LABEL(c))
                title = gtk_label_get_text(GTK_LABEL(c));
            else if (GTK_IS_POPOVER(c))
                menu = c;
        }
        if (title && menu)
            gtk_accessible_update_property(GTK_ACCESSIBLE(menu), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
    }
}

} // namespace

void GtkAppWindow::mapped(GtkWidget* widget, gpointer data) {
    nameMenus(widget);
    // The bar makes its items again when the menus change (a language switch): named again after it.
    GMenuModel* model = gtk_application_get_menubar(gtk_window_get_application(GTK_WINDOW(widget)));
    if (model && !g_object_get_data(G_OBJECT(widget), "morvo-menus-named")) {
        g_object_set_data(G_OBJECT(widget), "morvo-menus-named", GINT_TO_POINTER(1));
        g_signal_connect_object(model, "items-changed",
                                G_CALLBACK(+[](GMenuModel*, gint, gint, gint, gpointer window) {
                                    nameMenus(GTK_WIDGET(window));
                                }),
                                widget, G_CONNECT_AFTER);
    }
    static_cast<GtkAppWindow*>(data)->place();
}

} // namespace morvo
