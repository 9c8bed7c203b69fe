/*
 * Checks a model's outer shape against its kind before it is accepted. A model that is not an
 * object, or lacks a needed member, is refused through the null that `JsonText::member` gives.
 */
#include "base/copy_shape.h"

#include <string_view>

namespace morvo {
namespace {

bool isWord(const Json* v, std::string_view word) {
    return v && v->is_string() && v->get_ref<const std::string&>() == word;
}

} // namespace

bool CopyShape::fits(const std::string& kind, const Json& model) {
    if (kind == "sprite") {
        const Json* frame = JsonText::member(model, "frame");
        if (!isWord(JsonText::member(model, "kind"), "sprite") || !frame || !frame->is_array())
            return false;
        // Whole floats count as integers: 3.0 passes, 3.5 does not. An empty frame passes.
        for (const auto& v : *frame)
            if (!JsonText::integer(v))
                return false;
        return true;
    }
    if (kind == "sdk") {
        const Json* v = JsonText::member(model, "vertices");
        const Json* t = JsonText::member(model, "triangles");
        return v && v->is_array() && t && t->is_array();
    }
    // Every other kind, known or not, is held to the primitives shape.
    const Json* parts = JsonText::member(model, "parts");
    if (!isWord(JsonText::member(model, "kind"), "primitives") || !parts || !parts->is_array())
        return false;
    for (const auto& p : *parts)
        if (!p.is_object())
            return false;
    return true;
}

} // namespace morvo
