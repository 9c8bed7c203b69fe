#pragma once
// JSON nested far past every parser's limit, in the shapes that reach different code: the nesting
// at the end of the text, or inside a member that another member follows, where the parser moves
// (and so copies) the deep value when the next member is added.
#include <string>
#include <string_view>
#include <vector>

namespace morvo::test {

struct DeepShape {
    std::string_view name;
    std::string text;
};

inline std::string nestedArrays(int levels) {
    return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

// Each shape as a top-level object, so that readers wanting an object get past that test.
inline std::vector<DeepShape> deepShapes(int levels = 100000) {
    std::string objects;
    for (int i = 0; i < levels; ++i)
        objects += "{\"a\":";
    objects += "0" + std::string(static_cast<size_t>(levels), '}');
    return {
        {"array", "{\"x\":" + nestedArrays(levels) + "}"},
        {"object", std::move(objects)},
        {"array in a member followed by another", "{\"a\":{\"x\":" + nestedArrays(levels) + ",\"y\":0}}"}};
}

} // namespace morvo::test
