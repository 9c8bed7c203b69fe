#include "copy_check.h"

#include "base/copy_shape.h"

namespace morvo::team {
namespace {

std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

std::size_t CopyCheck::nesting(std::string_view text, std::size_t cap) {
    std::size_t level = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++level);
            if (deepest > cap)
                return deepest;
        } else if ((c == ']' || c == '}') && level > 0)
            --level;
    }
    return deepest;
}

std::optional<std::string> CopyCheck::problem(std::string_view body, Json& copy) {
    // Counted first: the parser and the program's reader need not walk a hostile depth.
    if (nesting(body, depth) > depth)
        return "the copy is nested too deeply";
    auto doc = JsonText::parse(body);
    if (!doc || !doc->is_object())
        return "the body is not a JSON object";
    const Json* kind = JsonText::member(*doc, "kind");
    const Json* model = JsonText::member(*doc, "model");
    const Json* name = JsonText::member(*doc, "name");
    const Json* png = JsonText::member(*doc, "png");
    if (!kind || !kind->is_string() || (*kind != "native" && *kind != "sdk" && *kind != "sprite"))
        return "\"kind\" must be \"native\", \"sdk\" or \"sprite\"";
    if (!model || !model->is_object())
        return "\"model\" must be an object";
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty() ||
        codePoints(name->get_ref<const std::string&>()) > 200)
        return "\"name\" must be a text of 1 to 200 characters";
    if (png && !png->is_string())
        return "\"png\" must be a text";
    if (*kind == "sprite" && !png)
        return "a sprite copy needs its \"png\" sheet";
    if (!CopyShape::fits(kind->get<std::string>(), *model))
        return "\"model\" does not have the shape of its kind";
    copy = std::move(*doc);
    return std::nullopt;
}

} // namespace morvo::team
