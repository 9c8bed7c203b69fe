#include "copy_check.h"

#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvo::team {
namespace {

std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How many of the first `n` bytes are printable ASCII other than '"' and '\\': the run a plain
// string's text is. A copy's sheet is most of its bytes, so this is the one pass over them.
std::size_t plainRun(const char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Compared as signed bytes, everything from 0x80 up is below ' ' too.
    const __m128i space = _mm_set1_epi8(' '), del = _mm_set1_epi8(0x7f), quote = _mm_set1_epi8('"'),
                  backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, del)),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
        if (int mask = _mm_movemask_epi8(stop))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < n && p[i] >= 0x20 && p[i] < 0x7f && p[i] != '"' && p[i] != '\\')
        ++i;
    return i;
}

// Just past the JSON string that starts at text[i], or npos. Plain text is passed in one run, the
// rest searched with memchr.
std::size_t pastString(std::string_view text, std::size_t i) {
    const char* base = text.data();
    const std::size_t n = text.size();
    i += 1 + plainRun(base + i + 1, n - i - 1);
    if (i < n && text[i] == '"')
        return i + 1;
    std::size_t quote = 0;
    while (i < n) {
        if (quote < i) {
            auto q = static_cast<const char*>(std::memchr(base + i, '"', n - i));
            if (!q)
                return std::string_view::npos;
            quote = static_cast<std::size_t>(q - base);
        }
        auto escape = static_cast<const char*>(std::memchr(base + i, '\\', quote - i));
        if (!escape)
            return quote + 1;
        i = static_cast<std::size_t>(escape - base) + 2;
    }
    return std::string_view::npos;
}

// Just past the value that starts at text[i], found but not checked: the parser checks it.
std::size_t pastValue(std::string_view text, std::size_t i) {
    if (i >= text.size())
        return std::string_view::npos;
    if (text[i] == '"')
        return pastString(text, i);
    if (text[i] != '{' && text[i] != '[') {
        while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !blank(text[i]))
            ++i;
        return i;
    }
    std::size_t level = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            i = pastString(text, i);
            if (i == std::string_view::npos)
                return i;
            --i;
        } else if (c == '{' || c == '[') {
            ++level;
        } else if ((c == '}' || c == ']') && --level == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Where the text of the top-level "png" lies, between its quotes, when the body is an object with
// one such member whose text is printable ASCII without escapes. That text is valid as it stands,
// so the parser is spared the largest part of a copy. Anything else is left to the parser.
std::optional<std::pair<std::size_t, std::size_t>> plainPng(std::string_view text) {
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && blank(text[i]))
            ++i;
    };
    skipBlanks();
    if (i >= text.size() || text[i] != '{')
        return std::nullopt;
    ++i;
    std::optional<std::pair<std::size_t, std::size_t>> found;
    for (;;) {
        skipBlanks();
        if (i >= text.size() || text[i] != '"')
            return std::nullopt;
        std::size_t keyEnd = pastString(text, i);
        if (keyEnd == std::string_view::npos)
            return std::nullopt;
        bool isPng = text.substr(i, keyEnd - i) == "\"png\"";
        i = keyEnd;
        skipBlanks();
        if (i >= text.size() || text[i] != ':')
            return std::nullopt;
        ++i;
        skipBlanks();
        if (isPng) {
            if (found || i >= text.size() || text[i] != '"')
                return std::nullopt;
            std::size_t end = i + 1 + plainRun(text.data() + i + 1, text.size() - i - 1);
            if (end >= text.size() || text[end] != '"')
                return std::nullopt;
            found = std::pair{i + 1, end};
            i = end + 1;
        } else {
            i = pastValue(text, i);
            if (i == std::string_view::npos)
                return std::nullopt;
        }
        skipBlanks();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        if (i < text.size() && text[i] == '}')
            return found;
        return std::nullopt;
    }
}

// A member as JsonText::member finds it after a parse: the last of its name counts.
struct Member {
    bool present = false;
    std::optional<std::string> text; // when it is a string
    void set(const std::string* value) {
        present = true;
        text = value ? std::optional<std::string>(*value) : std::nullopt;
    }
};

// What CopyShape::fits looks at in a model, gathered while it streams past.
struct ModelFacts {
    bool object = false;
    Member kind;
    bool frameArray = false, frameIntegers = true;
    bool verticesArray = false, trianglesArray = false;
    bool partsArray = false, partsObjects = true;

    // The same verdicts as CopyShape::fits on the parsed model.
    bool fits(const std::string& copyKind) const {
        if (copyKind == "sprite")
            return kind.text == "sprite" && frameArray && frameIntegers;
        if (copyKind == "sdk")
            return verticesArray && trianglesArray;
        return kind.text == "primitives" && partsArray && partsObjects;
    }
};

// Where a value stands, as far as the checks care.
enum class Slot { Other, Top, Kind, Name, Png, Model, ModelKind, Frame, Vertices, Triangles, Parts };

// The parser's events, kept to the few facts the checks need and a count of the values; no tree
// is built, so a copy costs its depth in memory whatever its size.
struct Facts {
    using Number = Json::number_integer_t;
    using Unsigned = Json::number_unsigned_t;
    using Float = Json::number_float_t;
    using Text = Json::string_t;

    bool rootObject = false;
    bool tooMany = false;
    Member kind, name, png;
    ModelFacts model;

    struct Level {
        Slot slot;               // of the container itself
        bool object;             // else an array
        Slot next = Slot::Other; // of an object's member whose name was just read
    };
    std::vector<Level> levels;
    std::size_t values = 0;

    enum class Type { Scalar, String, Object, Array };

    bool value(Type type, const Text* text = nullptr, bool integer = false) {
        if (++values > CopyCheck::elements) {
            tooMany = true;
            return false;
        }
        Slot slot = Slot::Top;
        if (!levels.empty()) {
            const Level& parent = levels.back();
            slot = parent.object ? parent.next : Slot::Other;
            if (parent.slot == Slot::Frame && !integer)
                model.frameIntegers = false;
            if (parent.slot == Slot::Parts && type != Type::Object)
                model.partsObjects = false;
        } else {
            rootObject = type == Type::Object;
            if (!rootObject)
                return false;
        }
        const Text* string = type == Type::String ? text : nullptr;
        Slot inside = Slot::Other;
        switch (slot) {
        case Slot::Top:
            inside = Slot::Top;
            break;
        case Slot::Kind:
            kind.set(string);
            break;
        case Slot::Name:
            name.set(string);
            break;
        case Slot::Png:
            png.set(string);
            break;
        case Slot::Model:
            model = ModelFacts{};
            model.object = type == Type::Object;
            inside = Slot::Model;
            break;
        case Slot::ModelKind:
            model.kind.set(string);
            break;
        case Slot::Frame:
            model.frameArray = type == Type::Array;
            model.frameIntegers = true;
            inside = Slot::Frame;
            break;
        case Slot::Vertices:
            model.verticesArray = type == Type::Array;
            break;
        case Slot::Triangles:
            model.trianglesArray = type == Type::Array;
            break;
        case Slot::Parts:
            model.partsArray = type == Type::Array;
            model.partsObjects = true;
            inside = Slot::Parts;
            break;
        case Slot::Other:
            break;
        }
        if (type == Type::Object || type == Type::Array)
            levels.push_back(Level{inside, type == Type::Object});
        return true;
    }

    bool null() { return value(Type::Scalar); }
    bool boolean(bool) { return value(Type::Scalar); }
    bool number_integer(Number) { return value(Type::Scalar, nullptr, true); }
    bool number_unsigned(Unsigned n) {
        return value(Type::Scalar, nullptr, n <= static_cast<Unsigned>(INT64_MAX));
    }
    bool number_float(Float d, const Text&) {
        return value(Type::Scalar, nullptr, std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18);
    }
    bool string(Text& s) { return value(Type::String, &s); }
    bool binary(Json::binary_t&) { return value(Type::Scalar); }
    bool start_object(std::size_t) { return value(Type::Object); }
    bool start_array(std::size_t) { return value(Type::Array); }
    bool end_object() {
        levels.pop_back();
        return true;
    }
    bool end_array() {
        levels.pop_back();
        return true;
    }
    bool key(Text& k) {
        Level& level = levels.back();
        level.next = Slot::Other;
        if (level.slot == Slot::Top) {
            if (k == "kind")
                level.next = Slot::Kind;
            else if (k == "name")
                level.next = Slot::Name;
            else if (k == "png")
                level.next = Slot::Png;
            else if (k == "model")
                level.next = Slot::Model;
        } else if (level.slot == Slot::Model) {
            if (k == "kind")
                level.next = Slot::ModelKind;
            else if (k == "frame")
                level.next = Slot::Frame;
            else if (k == "vertices")
                level.next = Slot::Vertices;
            else if (k == "triangles")
                level.next = Slot::Triangles;
            else if (k == "parts")
                level.next = Slot::Parts;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The body's bytes as the parser reads them, with a gap left out: the text of a plain sheet, valid
// as it stands, so the parser reads an empty string there instead of most of the copy.
struct Gap {
    const char* from;
    const char* to;
};
class Skipping {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Skipping(const char* at, Gap gap) : at_(at == gap.from ? gap.to : at), gap_(gap) {}
    reference operator*() const { return *at_; }
    Skipping& operator++() {
        if (++at_ == gap_.from)
            at_ = gap_.to;
        return *this;
    }
    Skipping operator++(int) {
        Skipping before = *this;
        ++*this;
        return before;
    }
    bool operator==(const Skipping& other) const { return at_ == other.at_; }
    bool operator!=(const Skipping& other) const { return at_ != other.at_; }

private:
    const char* at_;
    Gap gap_;
};

} // namespace

std::size_t CopyCheck::nesting(std::string_view text, std::size_t cap) {
    std::size_t level = 0, deepest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            std::size_t end = pastString(text, i);
            if (end == std::string_view::npos)
                break;
            i = end - 1;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++level);
            if (deepest > cap)
                return deepest;
        } else if ((c == ']' || c == '}') && level > 0)
            --level;
    }
    return deepest;
}

std::optional<std::string> CopyCheck::problem(std::string_view body, Found& copy) {
    // Counted first: the parser and the program's reader need not walk a hostile depth.
    if (nesting(body, depth) > depth)
        return "the copy is nested too deeply";
    // JSON never holds a raw NUL, and the program's reader refuses one.
    if (body.find('\0') != std::string_view::npos)
        return "the body is not a JSON object";
    Facts facts;
    const char* begin = body.data();
    const char* end = begin + body.size();
    Gap gap{end, end};
    if (auto png = plainPng(body))
        gap = {begin + png->first, begin + png->second};
    bool parsed = Json::sax_parse(Skipping(begin, gap), Skipping(end, gap), &facts);
    if (facts.tooMany)
        return "the copy has more than " + std::to_string(elements) + " values";
    if (!parsed || !facts.rootObject)
        return "the body is not a JSON object";
    const Member& kind = facts.kind;
    if (!kind.text || (*kind.text != "native" && *kind.text != "sdk" && *kind.text != "sprite"))
        return "\"kind\" must be \"native\", \"sdk\" or \"sprite\"";
    if (!facts.model.object)
        return "\"model\" must be an object";
    if (!facts.name.text || facts.name.text->empty() || codePoints(*facts.name.text) > 200)
        return "\"name\" must be a text of 1 to 200 characters";
    if (facts.png.present && !facts.png.text)
        return "\"png\" must be a text";
    if (*kind.text == "sprite" && !facts.png.present)
        return "a sprite copy needs its \"png\" sheet";
    if (!facts.model.fits(*kind.text))
        return "\"model\" does not have the shape of its kind";
    copy.kind = *kind.text;
    copy.name = *facts.name.text;
    return std::nullopt;
}

} // namespace morvo::team
