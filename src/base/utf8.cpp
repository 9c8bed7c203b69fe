/*
 * Checks, repairs, measures and trims UTF-8 text on top of utf8proc. decodeOne is the shared step:
 * valid, lossy, trim and the cluster walk read code points through it, and each decides for itself
 * what a length of 0 means. length and prefix count grapheme clusters by way of eachCluster, while
 * lineBreak compares raw bytes. No state is kept between calls.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace morvo {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 for an invalid sequence.
size_t decodeOne(std::string_view s, size_t i, char32_t& out) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0 || cp < 0)
        return 0;
    out = static_cast<char32_t>(cp);
    return static_cast<size_t>(n);
}

// Calls f(begin, end) for each grapheme cluster of valid UTF-8 until f returns false.
template <class F> void eachCluster(std::string_view s, F&& f) {
    // A cluster is reported only when the next one begins, so `start` trails `i`. `state` has to
    // live across the whole walk: utf8proc uses it to pair regional indicators and to join emoji
    // sequences, which two neighbouring code points alone can't settle.
    size_t i = 0, start = 0;
    utf8proc_int32_t state = 0;
    char32_t prev = 0;
    bool first = true;
    while (i < s.size()) {
        char32_t cp = 0;
        size_t n = decodeOne(s, i, cp);
        // An invalid byte passes as one U+FFFD of length 1, so the loop still moves forward.
        if (n == 0)
            n = 1, cp = 0xFFFD;
        if (!first && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                       static_cast<utf8proc_int32_t>(cp), &state)) {
            if (!f(start, i))
                return;
            start = i;
        }
        first = false;
        prev = cp;
        i += n;
    }
    // The last cluster has no break after it and is reported here; for empty text f is not called
    // at all.
    if (!first)
        f(start, s.size());
}

} // namespace

bool Utf8::valid(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t n = decodeOne(text, i, cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string Utf8::lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        size_t n = decodeOne(bytes, i, cp);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            // Skip the maximal invalid prefix: a lead byte and the continuation bytes it allows.
            size_t j = i + 1;
            unsigned char lead = static_cast<unsigned char>(bytes[i]);
            // The bytes E2 82 41 give want = 2; 82 is passed over, 41 is no continuation byte, so
            // the result is one U+FFFD and then "A".
            size_t want = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
            while (want > 0 && j < bytes.size() && (static_cast<unsigned char>(bytes[j]) & 0xC0) == 0x80) {
                ++j;
                --want;
            }
            i = j;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

size_t Utf8::length(std::string_view text) {
    size_t count = 0;
    eachCluster(text, [&](size_t, size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string Utf8::prefix(std::string_view text, size_t n) {
    if (n == 0)
        return {};
    size_t count = 0, end = 0;
    // `end` follows the end of each cluster until the nth stops the walk. With fewer than n
    // clusters it reaches the end of the text, and everything is returned.
    eachCluster(text, [&](size_t, size_t e) {
        end = e;
        return ++count < n;
    });
    return std::string(text.substr(0, end));
}

// `i` must be below text.size(), as the first byte is read unchecked. CR and LF count separately,
// so a CR LF pair is two breaks of one byte unless the caller joins them.
size_t Utf8::lineBreak(std::string_view text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r')
        return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
        return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
        return 3;
    return 0;
}

bool Utf8::isSpace(char32_t c) {
    if (c == 0x85 || c == 0x2028 || c == 0x2029)
        return true;
    // Tab to CR, like NEL above, are control characters in Unicode, so the category test below
    // would miss them.
    if (c >= 0x09 && c <= 0x0D)
        return true;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string Utf8::trim(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end) {
        char32_t cp;
        size_t n = decodeOne(text, begin, cp);
        if (n == 0 || !isSpace(cp))
            break;
        begin += n;
    }
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte of the last code point.
        size_t k = end - 1;
        while (k > begin && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80)
            --k;
        char32_t cp;
        size_t n = decodeOne(text, k, cp);
        // The code point must end exactly at `end`. For the bytes 20 80, k lands on the space with
        // n = 1, which leaves 80 uncovered, so trimming stops and the malformed tail stays.
        if (n == 0 || k + n != end || !isSpace(cp))
            break;
        end = k;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace morvo
