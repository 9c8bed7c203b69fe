#include "copies/json_parse.h"

namespace morvo {

Result<Json> parseJson(std::string_view text) {
    // The parser would take a NUL byte as the end of the text and ignore what follows.
    if (text.find('\0') != std::string_view::npos)
        return fail("syntax error while parsing value - invalid character NUL");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at …": the bracketed id says nothing to a user.
        if (what.starts_with("[") && what.find("] ") != std::string::npos)
            what = what.substr(what.find("] ") + 2);
        return fail(what);
    }
}

} // namespace morvo
