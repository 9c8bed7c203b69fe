#pragma once
// The desktop's light or dark preference (the settings portal's org.freedesktop.appearance
// color-scheme), applied to the toolkit so dialogs, the menu bar and the pages' prefers-color-scheme
// follow it together.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace morvo {

enum class Scheme { Light, Dark };

class ColourScheme {
public:
    ColourScheme() = delete;
    // Reads the preference once (bounded: the portal may be missing or slow), applies it and
    // follows later changes. Call after GTK is initialised.
    static void follow();
    static Scheme current();
    // Applies a scheme as if the desktop had announced it.
    static void apply(Scheme scheme);
    // The portal's value: 1 prefers dark, 2 prefers light, 0 (no preference) is the toolkit's light.
    static Scheme fromPortal(unsigned value);
    // The pages' background in a scheme, so a window's first frames already show it.
    static const char* background(Scheme scheme);
    static void onChange(std::function<void(Scheme)> listener);
};

} // namespace morvo
