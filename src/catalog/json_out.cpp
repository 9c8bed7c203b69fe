/*
 * Writes strings and catalog entries as compact JSON straight into the end of a string. Each
 * public call first adds up an upper bound for its output, grows the string once by that much, and
 * lets raw pointer writers fill the room without checking it. Bounds and writers therefore belong
 * together: a member or literal added to a writer needs its room in the matching bound. String
 * text is copied in runs of plain bytes, broken only where a byte needs an escape or a UTF-8
 * check.
 */
#include "catalog/json_out.h"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvo {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t sequence(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // Leads C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        // Below A0 the code point would fit in two bytes, an overlong form.
        if (c == 0xE0 && b(1) < 0xA0)
            return 0;
        // ED A0 and up would encode the surrogates U+D800 to U+DFFF.
        if (c == 0xED && b(1) > 0x9F)
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        // Below 90 the code point would fit in three bytes.
        if (c == 0xF0 && b(1) < 0x90)
            return 0;
        // F4 90 and up lies beyond U+10FFFF, the last code point.
        if (c == 0xF4 && b(1) > 0x8F)
            return 0;
        return 4;
    }
    return 0;
}

// 0: copied as it is; 1: escaped; 2: the start of a multi-byte sequence, checked.
struct Classes {
    std::array<std::uint8_t, 256> plain{}, escaped{};
    constexpr Classes() {
        for (int c = 0; c < 256; ++c) {
            std::uint8_t k = c < 0x20 || c == '"' || c == '\\' ? 1 : c >= 0x80 ? 2 : 0;
            plain[c] = k;
            escaped[c] = c == '/' ? 1 : k;
        }
    }
};
constexpr Classes classes;

// The end of the bytes from `i` that are copied as they are, 16 at a time where possible.
size_t plainRun(const char* s, size_t i, size_t n, Slash slash, const std::uint8_t* table) {
#if defined(__SSE2__)
    // With plain slashes the fourth comparison just repeats the quote, so one loop serves both
    // modes.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  solidus = slash == Slash::Escaped ? _mm_set1_epi8('/') : _mm_set1_epi8('"');
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        // Signed: control characters and every byte from 0x80 (checked one by one below).
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, solidus)));
        // The lowest set bit is the first byte that stops the run: a mask of 0b1000 gives i + 3.
        if (const int m = _mm_movemask_epi8(stop))
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
        i += 16;
    }
#else
    (void)slash;
#endif
    // The last bytes, fewer than 16, or the whole text without SSE2. The table must stop at the
    // same bytes as the vector test.
    while (i < n && table[static_cast<unsigned char>(s[i])] == 0)
        ++i;
    return i;
}

// Raw writers: the caller has made room for the worst case, 6 bytes per text byte plus quotes.
char* writeString(char* p, std::string_view text, Slash slash) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::uint8_t* table = slash == Slash::Escaped ? classes.escaped.data() : classes.plain.data();
    *p++ = '"';
    const char* s = text.data();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        size_t run = plainRun(s, i, n, slash, table);
        if (run > i) {
            std::memcpy(p, s + i, run - i);
            p += run - i;
            i = run;
            if (i == n)
                break;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (table[c] == 2) {
            // An invalid sequence falls through and consumes one byte only, so E2 82 41 becomes
            // two replacement characters and then "A".
            if (size_t width = sequence(text.substr(i))) {
                std::memcpy(p, s + i, width);
                p += width;
                i += width;
                continue;
            }
        }
        *p++ = '\\';
        switch (c) {
        case '"':
            *p++ = '"';
            break;
        case '\\':
            *p++ = '\\';
            break;
        case '/':
            *p++ = '/';
            break;
        case '\b':
            *p++ = 'b';
            break;
        case '\f':
            *p++ = 'f';
            break;
        case '\n':
            *p++ = 'n';
            break;
        case '\r':
            *p++ = 'r';
            break;
        case '\t':
            *p++ = 't';
            break;
        default:
            if (c < 0x20) {
                std::memcpy(p, "u00", 3);
                p += 3;
                *p++ = hex[c >> 4];
                *p++ = hex[c & 15];
            } else {
                // Takes back the backslash already written above.
                --p; // not an escape: the replacement character
                std::memcpy(p, "\xEF\xBF\xBD", 3);
                p += 3;
            }
        }
        ++i;
    }
    *p++ = '"';
    return p;
}

char* writeRaw(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// The longest 64-bit value has 20 characters with its sign, so 24 always suffice and the error
// code needs no look.
char* writeInteger(char* p, std::int64_t v) {
    return std::to_chars(p, p + 24, v).ptr;
}

// The worst byte is a control character at six bytes; a replacement character takes three. The 2
// is for the quotes, so "ab" reserves 14.
size_t bound(std::string_view s) {
    return 6 * s.size() + 2;
}

size_t bound(const Entry& e) {
    // The 200 covers the member names and punctuation, under 90 bytes, and two integers of up to
    // 20 characters. The 48 per reference covers its 35 fixed bytes and a comma.
    size_t size = 200 + bound(e.path) + bound(e.id) + bound(e.name) + bound(e.type) + bound(e.hash);
    for (const auto& r : e.refs)
        size += 48 + bound(r.file) + bound(r.field) + bound(r.label) + bound(r.role);
    return size;
}

char* writeReference(char* p, const Reference& ref, Slash slash) {
    p = writeRaw(p, "{\"file\":");
    p = writeString(p, ref.file, slash);
    p = writeRaw(p, ",\"field\":");
    p = writeString(p, ref.field, slash);
    p = writeRaw(p, ",\"label\":");
    p = writeString(p, ref.label, slash);
    p = writeRaw(p, ",\"role\":");
    p = writeString(p, ref.role, slash);
    *p++ = '}';
    return p;
}

char* writeEntry(char* p, const Entry& e, std::int64_t source, Slash slash) {
    p = writeRaw(p, "{\"source\":");
    p = writeInteger(p, source);
    p = writeRaw(p, ",\"path\":");
    p = writeString(p, e.path, slash);
    p = writeRaw(p, ",\"id\":");
    p = writeString(p, e.id, slash);
    p = writeRaw(p, ",\"name\":");
    p = writeString(p, e.name, slash);
    p = writeRaw(p, ",\"type\":");
    p = writeString(p, e.type, slash);
    p = writeRaw(p, ",\"hash\":");
    p = writeString(p, e.hash, slash);
    p = writeRaw(p, e.registered ? ",\"registered\":true,\"bytes\":" : ",\"registered\":false,\"bytes\":");
    p = writeInteger(p, e.bytes);
    p = writeRaw(p, ",\"refs\":[");
    for (size_t i = 0; i < e.refs.size(); ++i) {
        if (i)
            *p++ = ',';
        p = writeReference(p, e.refs[i], slash);
    }
    return writeRaw(p, "]}");
}

// Grows `out` by `room` bytes, lets `write` fill them from a raw pointer, and keeps what it wrote.
// Text grows without first filling the room, which is often several times what is written.
template <class F> void append(std::string& out, size_t room, F&& write) {
    const size_t old = out.size();
    // At least doubling the capacity keeps many small appends from copying the text each time.
    if (out.capacity() < old + room)
        out.reserve(std::max(out.capacity() * 2, old + room));
    // The writer gets its pointer only in here, after any reallocation. The returned length cuts
    // off the unused room.
    out.resize_and_overwrite(
        old + room, [&](char* base, size_t) { return static_cast<size_t>(write(base + old) - base); });
}

} // namespace

void JsonOut::string(std::string& out, std::string_view text, Slash slash) {
    append(out, bound(text), [&](char* p) { return writeString(p, text, slash); });
}

void JsonOut::entries(std::string& out, std::span<const Entry> items, Slash slash) {
    size_t room = 0;
    // The extra byte is for the comma between entries.
    for (const auto& e : items)
        room += bound(e) + 1;
    append(out, room, [&](char* p) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (i)
                *p++ = ',';
            p = writeEntry(p, items[i], items[i].source, slash);
        }
        return p;
    });
}

} // namespace morvo
