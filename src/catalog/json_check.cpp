#include "catalog/json_check.h"

#include <simdjson.h>

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvo {

namespace {

using Verdict = JsonCheck::Verdict;

enum : std::uint8_t { Other = 0, Space = 1, Digit = 2 };
// Bytes a string copies as they are: not '"', '\\' or a control character. Non-ASCII bytes are
// checked as UTF-8 for the whole text before the walk.
struct Tables {
    std::array<std::uint8_t, 256> kind{};
    std::array<bool, 256> plain{};
    std::array<bool, 256> hex{};
    constexpr Tables() {
        for (int c = 0; c < 256; ++c) {
            kind[c] = (c == ' ' || c == '\t' || c == '\n' || c == '\r') ? Space
                      : (c >= '0' && c <= '9')                          ? Digit
                                                                        : Other;
            plain[c] = c >= 0x20 && c != '"' && c != '\\';
            hex[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }
    }
};
constexpr Tables tables;

class Walker {
public:
    Walker(std::string_view text, bool (*want)(std::string_view), JsonCheck::Result& out)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), want_(want),
          out_(out) {}

    Verdict run() {
        space();
        if (p_ == end_)
            return Verdict::Invalid;
        out_.object = *p_ == '{';
        const Verdict v = value();
        if (v != Verdict::Valid)
            return v;
        space();
        return p_ == end_ ? Verdict::Valid : Verdict::Invalid;
    }

private:
    bool is(unsigned char c) const { return p_ != end_ && *p_ == c; }
    void space() {
        while (p_ != end_ && tables.kind[*p_] == Space)
            ++p_;
    }
    bool digits() {
        const unsigned char* start = p_;
        while (p_ != end_ && tables.kind[*p_] == Digit)
            ++p_;
        return p_ != start;
    }

    // After the opening quote; leaves p_ after the closing one.
    Verdict string(bool* escaped = nullptr) {
        for (;;) {
            while (p_ != end_ && tables.plain[*p_])
                ++p_;
            if (p_ == end_)
                return Verdict::Invalid;
            if (*p_ == '"') {
                ++p_;
                return Verdict::Valid;
            }
            if (*p_ != '\\')
                return Verdict::Invalid; // a control character
            if (escaped)
                *escaped = true;
            if (++p_ == end_)
                return Verdict::Invalid;
            switch (*p_++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u': {
                if (end_ - p_ < 4)
                    return Verdict::Invalid;
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    const unsigned char c = p_[i];
                    if (!tables.hex[c])
                        return Verdict::Invalid;
                    code = code * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                }
                p_ += 4;
                if (code >= 0xD800 && code <= 0xDFFF)
                    return Verdict::Undecided;
                break;
            }
            default:
                return Verdict::Invalid;
            }
        }
    }

#if defined(__SSE2__)
    // The common short number ("-3.887", "0", "42.5") checked from one 16-byte load without a
    // branch per byte; anything else (longer, exponent, odd) is left to the byte-wise path.
    bool shortNumber() {
        if (end_ - p_ < 16)
            return false;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const unsigned digit = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)))));
        const unsigned dot = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
        const unsigned minus =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
        const unsigned length = static_cast<unsigned>(__builtin_ctz(~(digit | dot | minus)));
        if (length >= 16)
            return false;
        const unsigned inside = (1u << length) - 1;
        const unsigned start = minus & 1;
        const unsigned dots = dot & inside;
        const unsigned at = dots ? static_cast<unsigned>(__builtin_ctz(dots)) : 0;
        // Another byte may follow: the load reaches at least one past the number.
        const bool leadingZero = p_[start] == '0' && start + 1 < length && p_[start + 1] != '.';
        const bool bad = (minus & inside & ~1u) || (dots & (dots - 1)) ||
                         (dots && (at == start || at + 1 == length)) || length == start || leadingZero ||
                         (p_[length] | 0x20) == 'e';
        if (bad)
            return false;
        p_ += length;
        return true;
    }

    // Bit i set where byte i of the 64 at p_ equals c / is a digit.
    std::uint64_t mask(__m128i (&v)[4], char c) const {
        const __m128i k = _mm_set1_epi8(c);
        std::uint64_t m = 0;
        for (int i = 0; i < 4; ++i)
            m |= static_cast<std::uint64_t>(
                     static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[i], k))))
                 << (16 * i);
        return m;
    }
    std::uint64_t digitMask(__m128i (&v)[4]) const {
        std::uint64_t m = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i d = _mm_and_si128(_mm_cmpgt_epi8(v[i], _mm_set1_epi8('0' - 1)),
                                            _mm_cmplt_epi8(v[i], _mm_set1_epi8('9' + 1)));
            m |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(d))) << (16 * i);
        }
        return m;
    }

    // Runs of compact numbers in an array ("-3.887,6.924,0.25,"), p_ at the start of a value: checks
    // 64 bytes at a time with bit masks and moves p_ past the last comma of each block that holds
    // only well-formed numbers and commas. Whatever it leaves is checked byte by byte.
    void numberRun() {
        while (end_ - p_ > 64) {
            __m128i v[4];
            for (int i = 0; i < 4; ++i)
                v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + 16 * i));
            const std::uint64_t D = digitMask(v), M = mask(v, '-'), P = mask(v, '.'), C = mask(v, ','),
                                Z = mask(v, '0');
            const std::uint64_t other = ~(D | M | P | C);
            const std::uint64_t prefix =
                other ? (std::uint64_t{1} << __builtin_ctzll(other)) - 1 : ~std::uint64_t{0};
            const std::uint64_t commas = C & prefix;
            if (!commas)
                return;
            const int last = 63 - __builtin_clzll(commas);
            const std::uint64_t W = last == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << last) - 1;
            const std::uint64_t T = ((C << 1) | 1) & W;                  // where numbers start
            const std::uint64_t first = ((T & ~M) | (M << 1)) & W;       // their first digit
            const std::uint64_t afterDotRun = (D + ((P << 1) & D)) & ~D; // just past a fraction
            const std::uint64_t A2 = D & (D >> 1), A4 = A2 & (A2 >> 2), A8 = A4 & (A4 >> 4),
                                A16 = A8 & (A8 >> 8);
            const std::uint64_t bad = (M & ~T) | ((M << 1) & ~D) | (T & ~M & ~D) | ((P << 1) & ~D) |
                                      ((P >> 1) & ~D) | (afterDotRun & P) | (((Z & first) << 1) & D) |
                                      ((C & ~std::uint64_t{1}) >> 1 & ~D) | (A16 & (A4 >> 15));
            if (bad & W)
                return;
            p_ += last + 1;
        }
    }
#else
    bool shortNumber() {
        return false;
    }
    void numberRun() {}
#endif

    Verdict number() {
        if (shortNumber())
            return Verdict::Valid;
        if (is('-'))
            ++p_;
        if (is('0')) {
            ++p_;
        } else {
            const unsigned char* start = p_;
            if (!digits())
                return Verdict::Invalid;
            if (p_ - start > 18)
                return Verdict::Undecided; // beyond 64-bit integers for some parsers
        }
        if (is('.')) {
            ++p_;
            if (!digits())
                return Verdict::Invalid;
        }
        if (is('e') || is('E'))
            return Verdict::Undecided; // may overflow a double
        return Verdict::Valid;
    }

    bool word(std::string_view w) {
        if (static_cast<size_t>(end_ - p_) < w.size() ||
            std::string_view(reinterpret_cast<const char*>(p_), w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    Verdict scalar() {
        switch (*p_) {
        case '"':
            ++p_;
            return string();
        case 't':
            return word("true") ? Verdict::Valid : Verdict::Invalid;
        case 'f':
            return word("false") ? Verdict::Valid : Verdict::Invalid;
        case 'n':
            return word("null") ? Verdict::Valid : Verdict::Invalid;
        default:
            return *p_ == '-' || tables.kind[*p_] == Digit ? number() : Verdict::Invalid;
        }
    }

    // A key and its colon, p_ at the opening quote; at depth 1 the member may be kept.
    Verdict key(int depth) {
        if (!is('"'))
            return Verdict::Invalid;
        const unsigned char* start = ++p_;
        bool escaped = false;
        if (Verdict v = string(&escaped); v != Verdict::Valid)
            return v;
        if (depth == 1) {
            if (escaped)
                return Verdict::Undecided; // the key's meaning needs unescaping
            const std::string_view k(reinterpret_cast<const char*>(start),
                                     static_cast<size_t>(p_ - 1 - start));
            keep_ = want_ && want_(k);
            if (keep_)
                out_.members.push_back({k, {}});
        }
        space();
        if (!is(':'))
            return Verdict::Invalid;
        ++p_;
        space();
        if (p_ == end_)
            return Verdict::Invalid;
        if (depth == 1 && keep_)
            valueStart_ = p_;
        return Verdict::Valid;
    }

    // Any value, p_ at its first byte. Containers are walked with an explicit stack of kinds.
    Verdict value() {
        if (*p_ != '{' && *p_ != '[')
            return scalar();
        std::array<bool, JsonCheck::deepest + 1> object{}; // true: object, false: array
        int depth = 0;
        for (;;) {
            // Open containers until a scalar or an empty container is met.
            while (*p_ == '{' || *p_ == '[') {
                if (depth == JsonCheck::deepest)
                    return Verdict::Undecided;
                const bool isObject = *p_ == '{';
                object[++depth] = isObject;
                ++p_;
                space();
                if (p_ == end_)
                    return Verdict::Invalid;
                if (*p_ == (isObject ? '}' : ']')) {
                    ++p_;
                    --depth;
                    goto closed;
                }
                if (isObject)
                    if (Verdict v = key(depth); v != Verdict::Valid)
                        return v;
            }
            if (depth && !object[depth]) {
                numberRun();
                space();
                if (p_ == end_)
                    return Verdict::Invalid;
            }
            if (Verdict v = scalar(); v != Verdict::Valid)
                return v;
        closed:
            // After a value: commas and closing brackets until the next value starts.
            for (;;) {
                if (depth == 1 && keep_ && object[1]) {
                    out_.members.back().value = std::string_view(reinterpret_cast<const char*>(valueStart_),
                                                                 static_cast<size_t>(p_ - valueStart_));
                    keep_ = false;
                }
                if (depth == 0)
                    return Verdict::Valid;
                space();
                if (p_ == end_)
                    return Verdict::Invalid;
                if (*p_ == ',') {
                    ++p_;
                    space();
                    if (p_ == end_)
                        return Verdict::Invalid;
                    if (object[depth])
                        if (Verdict v = key(depth); v != Verdict::Valid)
                            return v;
                    break;
                }
                if (*p_ != (object[depth] ? '}' : ']'))
                    return Verdict::Invalid;
                ++p_;
                --depth;
            }
        }
    }

    const unsigned char* p_;
    const unsigned char* end_;
    bool (*want_)(std::string_view);
    JsonCheck::Result& out_;
    bool keep_ = false;
    const unsigned char* valueStart_ = nullptr;
};

} // namespace

JsonCheck::Result JsonCheck::run(std::string_view text, bool (*want)(std::string_view)) {
    Result out;
    // Outside strings only ASCII is valid, so checking the whole text checks the strings.
    if (!simdjson::validate_utf8(text.data(), text.size()))
        return out;
    out.verdict = Walker(text, want, out).run();
    if (out.verdict != Verdict::Valid)
        out.members.clear();
    return out;
}

} // namespace morvo
