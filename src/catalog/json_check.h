#pragma once
// A strict JSON check that converts nothing, for the large number-heavy documents of the scan (model
// geometry, mesh documents). It is several times faster than building a parse tree, and it keeps
// the raw text of the top-level members the caller asks for.
#include <string_view>
#include <vector>

namespace morvo {

struct JsonCheck {
    enum class Verdict {
        Valid,     // standard JSON that every parser reads the same way
        Invalid,   // not standard JSON as this check reads it (a full parser may still differ: BOM)
        Undecided, // parsers may read it differently (exponents, very long integers, surrogate
                   // escapes, escaped top-level keys): ask a full parser
    };
    // One member of a top-level object: the key as written and the value's text.
    struct Member {
        std::string_view key;
        std::string_view value;
    };
    struct Result {
        Verdict verdict = Verdict::Invalid;
        bool object = false;         // the top-level value is an object
        std::vector<Member> members; // those `want` accepted, in document order, repeats included
    };
    // Checks the whole text; `want` (may be null) picks the top-level members to keep.
    static Result run(std::string_view text, bool (*want)(std::string_view key));
    // Nesting deeper than this is refused, as the tree parser refuses it.
    static constexpr int deepest = 1024;
};

} // namespace morvo
