#pragma once
// A window's saved frame: what is kept under a window's autosave name between runs.
#include "base/json.h"

#include <optional>

namespace morvo {

struct WindowFrame {
    int width = 0;
    int height = 0;
    // The position is known only where the desktop reports it (X11), not under Wayland.
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;

    Json toJson() const;
    // No value unless `value` holds positive integral sizes; the sizes are raised to the given minimum.
    static std::optional<WindowFrame> from(const Json& value, int minWidth, int minHeight);
};

struct ScreenArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where a window of the given size goes: its saved position when the window still shows at least
// a corner of 48 × 48 on the screen, else centred.
struct WindowPlacement {
    WindowPlacement() = delete;
    static std::pair<int, int> place(const WindowFrame& frame, const ScreenArea& screen, bool useSaved);
    // A window opened from the one whose frame corner is `from`: one step down and right of it,
    // moved back inside the work area where it would leave it, and never at `from` itself.
    static std::pair<int, int> cascade(std::pair<int, int> from, int width, int height,
                                       const ScreenArea& area);
    // A first size that fits the work area (with room for the decorations), not below the minimum.
    static std::pair<int, int> fit(int width, int height, int minWidth, int minHeight,
                                   const ScreenArea& area);
    static constexpr int cascadeStep = 40;
};

} // namespace morvo
