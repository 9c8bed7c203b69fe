/*
 * Turns a window's size, position and maximized state into JSON and back, and computes where and
 * how large a window opens on a screen area. Reading checks only the numbers themselves; whether a
 * saved position still lies on the given screen is decided later, in place(). The placement
 * functions keep no state and work from their arguments.
 */
#include "platform/gtk/window_frame.h"

#include <algorithm>

namespace morvo {

Json WindowFrame::toJson() const {
    Json j = Json::object();
    j["width"] = width;
    j["height"] = height;
    // A position is written only as a pair, since from() ignores a lone coordinate.
    if (x && y) {
        j["x"] = *x;
        j["y"] = *y;
    }
    if (maximized)
        j["maximized"] = true;
    return j;
}

std::optional<WindowFrame> WindowFrame::from(const Json& value, int minWidth, int minHeight) {
    if (!value.is_object())
        return std::nullopt;
    auto get = [&](const char* key) -> std::optional<std::int64_t> {
        const Json* m = JsonText::member(value, key);
        return m ? JsonText::integer(*m) : std::nullopt;
    };
    auto w = get("width"), h = get("height");
    // The range is checked on 64-bit values, before the narrowing casts below. A bad size rejects
    // the whole frame, while a bad position is merely dropped.
    if (!w || !h || *w <= 0 || *h <= 0 || *w > 100000 || *h > 100000)
        return std::nullopt;
    WindowFrame f;
    f.width = std::max<int>(static_cast<int>(*w), minWidth);
    f.height = std::max<int>(static_cast<int>(*h), minHeight);
    auto x = get("x"), y = get("y");
    if (x && y && std::abs(*x) < 100000 && std::abs(*y) < 100000) {
        f.x = static_cast<int>(*x);
        f.y = static_cast<int>(*y);
    }
    const Json* m = JsonText::member(value, "maximized");
    f.maximized = m && m->is_boolean() && m->get<bool>();
    return f;
}

std::pair<int, int> WindowPlacement::place(const WindowFrame& frame, const ScreenArea& s, bool useSaved) {
    constexpr int corner = 48;
    if (useSaved && frame.x && frame.y) {
        int x = *frame.x, y = *frame.y;
        // At least 48 units must remain reachable at the left, right and bottom, but the top may
        // be only 24 above the area. On a 1920-wide screen at 0, x = 1872 passes and 1873 is
        // centred instead.
        bool shows = x + corner <= s.x + s.width && y + corner <= s.y + s.height &&
                     x + frame.width >= s.x + corner && y >= s.y - corner / 2;
        if (shows)
            return {x, y};
    }
    return {s.x + std::max(0, (s.width - frame.width) / 2), s.y + std::max(0, (s.height - frame.height) / 2)};
}

std::pair<int, int> WindowPlacement::cascade(std::pair<int, int> from, int width, int height,
                                             const ScreenArea& a) {
    auto inside = [](int v, int size, int start, int length) {
        // The outer max wins, so a window larger than the area starts at its near edge.
        return std::max(start, std::min(v, start + length - size));
    };
    int x = inside(from.first + cascadeStep, width, a.x, a.width);
    int y = inside(from.second + cascadeStep, height, a.y, a.height);
    // Pushed back onto the window it opens from (that one sits at the area's far corner): the
    // step goes up and left instead.
    if (std::abs(x - from.first) < cascadeStep / 2 && std::abs(y - from.second) < cascadeStep / 2) {
        x = std::max(a.x, from.first - cascadeStep);
        y = std::max(a.y, from.second - cascadeStep);
    }
    return {x, y};
}

std::pair<int, int> WindowPlacement::fit(int width, int height, int minWidth, int minHeight,
                                         const ScreenArea& a) {
    // The title bar and borders are the window manager's, outside the size asked for.
    constexpr int decorations = 64;
    if (a.width <= 0 || a.height <= 0)
        return {width, height};
    // The minimum beats the screen: 1400 wide on a 1280 area gives 1216, or minWidth if that is
    // larger.
    return {std::max(minWidth, std::min(width, a.width - decorations)),
            std::max(minHeight, std::min(height, a.height - decorations))};
}

} // namespace morvo
