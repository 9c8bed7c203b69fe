#include "platform/http.h"

#include <algorithm>
#include <cctype>

namespace morvo {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    };
    std::string want = lower(name);
    for (auto& [k, v] : headers)
        if (lower(k) == want)
            return v;
    return std::nullopt;
}

} // namespace morvo
