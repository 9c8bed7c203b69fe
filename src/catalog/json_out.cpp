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

void integer(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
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

void JsonOut::string(std::string& out, std::string_view text, Slash slash) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::uint8_t* table = slash == Slash::Escaped ? classes.escaped.data() : classes.plain.data();
    out.push_back('"');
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
        out.append(text.data() + plain, i - plain);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out += "\xEF\xBF\xBD";
            }
        }
        ++i;
        plain = i;
    }
    out.append(text.data() + plain, n - plain);
    out.push_back('"');
}

size_t JsonOut::estimate(const Entry& e) {
    size_t size = 160 + e.path.size() + e.id.size() + e.name.size() + e.type.size() + e.hash.size();
    for (const auto& r : e.refs) size += 48 + r.file.size() + r.field.size() + r.label.size() + r.role.size();
    return size + size / 16;
}

void JsonOut::reference(std::string& out, const Reference& ref, Slash slash) {
    out += "{\"file\":";
    string(out, ref.file, slash);
    out += ",\"field\":";
    string(out, ref.field, slash);
    out += ",\"label\":";
    string(out, ref.label, slash);
    out += ",\"role\":";
    string(out, ref.role, slash);
    out.push_back('}');
}

void JsonOut::entry(std::string& out, const Entry& e, std::int64_t source, Slash slash) {
    out += "{\"source\":";
    integer(out, source);
    out += ",\"path\":";
    string(out, e.path, slash);
    out += ",\"id\":";
    string(out, e.id, slash);
    out += ",\"name\":";
    string(out, e.name, slash);
    out += ",\"type\":";
    string(out, e.type, slash);
    out += ",\"hash\":";
    string(out, e.hash, slash);
    out += e.registered ? ",\"registered\":true,\"bytes\":" : ",\"registered\":false,\"bytes\":";
    integer(out, e.bytes);
    out += ",\"refs\":[";
    for (size_t i = 0; i < e.refs.size(); ++i) {
        if (i) out.push_back(',');
        reference(out, e.refs[i], slash);
    }
    out += "]}";
}

} // namespace morvo
