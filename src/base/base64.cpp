/*
 * Encoding packs three bytes into a 24-bit number and cuts it into four 6-bit indexes; decoding
 * looks the characters up in a reverse table and joins them again. The URL forms only swap two
 * characters and remove or add padding around the standard forms, so input is checked in decode
 * alone.
 */
#include "base/base64.h"

#include <array>

namespace morvo {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time from the alphabet, so the two cannot drift apart. There is a slot for
// every byte value, and -1 marks those outside the alphabet, "=" included.
constexpr std::array<int8_t, 256> makeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto table = makeTable();

} // namespace

std::string Base64::encode(ByteView data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    size_t rest = data.size() - i;
    // One byte left fills two characters, the second padded with four zero bits: 0x4D becomes 19
    // and 16, so "TQ==".
    if (rest == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> Base64::decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    size_t pad = 0;
    // At most two "=" count as padding. In "A===" the one in second place is looked up like any
    // other character and fails, as does an "=" in an earlier group.
    if (!text.empty() && text.back() == '=')
        pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (last && c == '=' && k >= 4 - static_cast<int>(pad)) {
                v[k] = 0;
                continue;
            }
            v[k] = table[static_cast<unsigned char>(c)];
            if (v[k] < 0)
                return std::nullopt;
        }
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out.push_back(uint8_t(n >> 16));
        // Each "=" takes one byte off the last group: "TWE=" gives two bytes, "TQ==" one.
        if (!(last && pad == 2))
            out.push_back(uint8_t(n >> 8));
        if (!(last && pad >= 1))
            out.push_back(uint8_t(n));
    }
    return out;
}

std::string Base64::encodeUrl(ByteView data) {
    std::string s = encode(data);
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '=')
            continue;
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

std::optional<Bytes> Base64::decodeUrl(std::string_view text) {
    std::string s;
    // Room for the most padding the loop below can add: 5 characters get three "=", which decode
    // then refuses.
    s.reserve(text.size() + 3);
    for (char c : text) {
        s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    while (s.size() % 4 != 0)
        s.push_back('=');
    return decode(s);
}

} // namespace morvo
