/*
 * Asks the X server directly for a window's position, frame size and stacking, and changes them
 * there. The functions that take a GtkWindow go through x11Surface first, so a window without a
 * surface or on another backend gives an empty or zero result, or nothing happens. get reports the
 * corner of the window manager's frame, not of the client area, so that its result can be handed
 * back to set.
 */
#include "platform/gtk/x11_position.h"

#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>

namespace morvo::X11Position {
namespace {

GdkSurface* x11Surface(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return surface && GDK_IS_X11_SURFACE(surface) ? surface : nullptr;
}

struct Extents {
    long left = 0, right = 0, top = 0, bottom = 0;
};

// The window manager's decoration around the client area, zero without one.
Extents frameExtents(Display* display, Window xid) {
    // True means look up only: a zero atom says that nothing on this X server has used the name
    // yet, so no window can carry the property.
    Atom atom = XInternAtom(display, "_NET_FRAME_EXTENTS", True);
    if (atom == 0)
        return {0, 0};
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Extents extents;
    // Xlib returns format 32 data as an array of long, even where long has 64 bits, hence the cast
    // below. The values come as left, right, top, bottom, the field order of Extents; any other
    // shape leaves the extents zero.
    if (XGetWindowProperty(display, xid, atom, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count == 4) {
        auto* values = reinterpret_cast<long*>(data);
        extents = {values[0], values[1], values[2], values[3]};
    }
    // Xlib may allocate data even when the format or count is not the expected one, so it is freed
    // outside the check.
    if (data)
        XFree(data);
    return extents;
}

} // namespace

bool available(GtkWindow* window) {
    return x11Surface(window) != nullptr;
}

bool managed(GdkDisplay* display) {
    return display && GDK_IS_X11_DISPLAY(display) &&
           gdk_x11_screen_supports_net_wm_hint(gdk_x11_display_get_screen(display), "_NET_FRAME_EXTENTS");
}

std::optional<std::pair<int, int>> get(GtkWindow* window) {
    GdkSurface* surface = x11Surface(window);
    if (!surface || !gtk_widget_get_mapped(GTK_WIDGET(window)))
        return std::nullopt;
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    Window xid = gdk_x11_surface_get_xid(surface);
    int x = 0, y = 0;
    Window child;
    // Fails when the window is on another X screen than the default root.
    if (!XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return std::nullopt;
    // Saved as the frame's corner: that is the point a move places, so the window does not creep.
    Extents extents = frameExtents(display, xid);
    // A client origin of (105, 137) with a left extent of 5 and a top extent of 37 gives (100,
    // 100).
    return std::pair{x - static_cast<int>(extents.left), y - static_cast<int>(extents.top)};
}

std::pair<int, int> decorations(GtkWindow* window) {
    GdkSurface* surface = x11Surface(window);
    if (!surface)
        return {0, 0};
    Extents e = frameExtents(gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)),
                             gdk_x11_surface_get_xid(surface));
    return {static_cast<int>(e.left + e.right), static_cast<int>(e.top + e.bottom)};
}

void set(GtkWindow* window, int x, int y) {
    GdkSurface* surface = x11Surface(window);
    if (!surface)
        return;
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    XMoveWindow(display, gdk_x11_surface_get_xid(surface), x, y);
    // Xlib buffers requests; without the flush the move could wait until some later call.
    XFlush(display);
}

std::optional<GdkRectangle> workArea(GdkMonitor* monitor) {
    if (!monitor || !GDK_IS_X11_MONITOR(monitor))
        return std::nullopt;
    GdkRectangle area;
    gdk_x11_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0)
        return std::nullopt;
    return area;
}

void lower(GtkWindow* window) {
    GdkSurface* surface = x11Surface(window);
    if (!surface)
        return;
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    XLowerWindow(display, gdk_x11_surface_get_xid(surface));
    XFlush(display);
}

} // namespace morvo::X11Position
