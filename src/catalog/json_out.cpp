#include "catalog/json_out.h"

#include <array>
#include <charconv>

namespace morvo {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t sequence(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;
        if (c == 0xED && b(1) > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;
        if (c == 0xF4 && b(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

void put(std::string& out, const char* p, size_t n) { out.append(p, n); }
void put(Bytes& out, const char* p, size_t n) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}
template <class Out> void put(Out& out, std::string_view s) { put(out, s.data(), s.size()); }
template <class Out> void put(Out& out, char c) { out.push_back(static_cast<typename Out::value_type>(c)); }

template <class Out> void integer(Out& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(out, buf, static_cast<size_t>(r.ptr - buf));
}

} // namespace

namespace {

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

} // namespace

template <class Out> void JsonOut::string(Out& out, std::string_view text, Slash slash) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::uint8_t* table = slash == Slash::Escaped ? classes.escaped.data() : classes.plain.data();
    put(out, '"');
    size_t plain = 0; // start of the run not yet copied
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::uint8_t k = table[c];
        if (k == 0) {
            ++i;
            continue;
        }
        if (k == 2) {
            if (size_t width = sequence(text.substr(i))) {
                i += width;
                continue;
            }
        }
        put(out, text.data() + plain, i - plain);
        switch (c) {
        case '"': put(out, std::string_view("\\\"")); break;
        case '\\': put(out, std::string_view("\\\\")); break;
        case '/': put(out, std::string_view("\\/")); break;
        case '\b': put(out, std::string_view("\\b")); break;
        case '\f': put(out, std::string_view("\\f")); break;
        case '\n': put(out, std::string_view("\\n")); break;
        case '\r': put(out, std::string_view("\\r")); break;
        case '\t': put(out, std::string_view("\\t")); break;
        default:
            if (c < 0x20) {
                put(out, std::string_view("\\u00"));
                put(out, hex[c >> 4]);
                put(out, hex[c & 15]);
            } else {
                put(out, std::string_view("\xEF\xBF\xBD"));
            }
        }
        ++i;
        plain = i;
    }
    put(out, text.data() + plain, n - plain);
    put(out, '"');
}

size_t JsonOut::estimate(const Entry& e) {
    size_t size = 160 + e.path.size() + e.id.size() + e.name.size() + e.type.size() + e.hash.size();
    for (const auto& r : e.refs) size += 48 + r.file.size() + r.field.size() + r.label.size() + r.role.size();
    return size + size / 16;
}

template <class Out> void JsonOut::reference(Out& out, const Reference& ref, Slash slash) {
    put(out, std::string_view("{\"file\":"));
    string(out, ref.file, slash);
    put(out, std::string_view(",\"field\":"));
    string(out, ref.field, slash);
    put(out, std::string_view(",\"label\":"));
    string(out, ref.label, slash);
    put(out, std::string_view(",\"role\":"));
    string(out, ref.role, slash);
    put(out, '}');
}

template <class Out> void JsonOut::entry(Out& out, const Entry& e, std::int64_t source, Slash slash) {
    put(out, std::string_view("{\"source\":"));
    integer(out, source);
    put(out, std::string_view(",\"path\":"));
    string(out, e.path, slash);
    put(out, std::string_view(",\"id\":"));
    string(out, e.id, slash);
    put(out, std::string_view(",\"name\":"));
    string(out, e.name, slash);
    put(out, std::string_view(",\"type\":"));
    string(out, e.type, slash);
    put(out, std::string_view(",\"hash\":"));
    string(out, e.hash, slash);
    put(out, std::string_view(e.registered ? ",\"registered\":true,\"bytes\":" : ",\"registered\":false,\"bytes\":"));
    integer(out, e.bytes);
    put(out, std::string_view(",\"refs\":["));
    for (size_t i = 0; i < e.refs.size(); ++i) {
        if (i) put(out, ',');
        reference(out, e.refs[i], slash);
    }
    put(out, std::string_view("]}"));
}

template void JsonOut::string(std::string&, std::string_view, Slash);
template void JsonOut::string(Bytes&, std::string_view, Slash);
template void JsonOut::entry(std::string&, const Entry&, std::int64_t, Slash);
template void JsonOut::entry(Bytes&, const Entry&, std::int64_t, Slash);

} // namespace morvo
