/*
 * Finds a reply header by name, ignoring case; the first match wins when a name is repeated.
 */
#include "platform/http.h"

#include "base/ascii.h"

#include <algorithm>

namespace morvo {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string want = Ascii::lower(name);
    for (auto& [k, v] : headers)
        if (Ascii::lower(k) == want)
            return v;
    return std::nullopt;
}

} // namespace morvo
