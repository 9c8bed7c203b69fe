#pragma once
// Window positions exist only under X11 (Wayland leaves placement to the compositor); Xlib is kept
// in one file because its macros clash with ordinary names.
#include <gtk/gtk.h>

#include <optional>
#include <utility>

namespace morvo::X11Position {

// The window's position on the screen; no value when not mapped or not on X11.
std::optional<std::pair<int, int>> get(GtkWindow* window);
// Moves a mapped window; does nothing when not on X11.
void set(GtkWindow* window, int x, int y);
// Puts the window below its siblings (still visible).
void lower(GtkWindow* window);
bool available(GtkWindow* window);

} // namespace morvo::X11Position
