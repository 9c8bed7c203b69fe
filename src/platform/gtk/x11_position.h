#pragma once
// Window positions exist only under X11 (Wayland leaves placement to the compositor); Xlib is kept
// in one file because its macros clash with ordinary names.
#include <gtk/gtk.h>

#include <optional>
#include <utility>

namespace morvo::X11Position {

// The window's position on the screen; no value when not mapped or not on X11.
std::optional<std::pair<int, int>> get(GtkWindow* window);
// The width and height the window manager's frame adds around the window; zero when unknown.
std::pair<int, int> decorations(GtkWindow* window);
// Moves a mapped window; does nothing when not on X11.
void set(GtkWindow* window, int x, int y);
// Puts the window below its siblings (still visible).
void lower(GtkWindow* window);
bool available(GtkWindow* window);
// An X11 display with a window manager that reports window frames.
bool managed(GdkDisplay* display);
// The part of the monitor not taken by panels and docks; no value when not on X11.
std::optional<GdkRectangle> workArea(GdkMonitor* monitor);

} // namespace morvo::X11Position
