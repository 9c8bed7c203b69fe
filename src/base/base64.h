#pragma once
#include "base/bytes.h"

#include <optional>

namespace morvo {

struct Base64 {
    Base64() = delete;
    // Standard alphabet, "=" padding, no line breaks.
    static std::string encode(ByteView data);
    static std::string encode(std::string_view data) { return encode(asBytes(data)); }
    // Strict: only the standard alphabet, length a multiple of 4, padding only at the end and only
    // where needed. Anything else is no value.
    static std::optional<Bytes> decode(std::string_view text);
    // base64url without padding ("+" → "-", "/" → "_", "=" removed).
    static std::string encodeUrl(ByteView data);
    // base64url: "-" → "+", "_" → "/", "=" appended up to a multiple of 4, then strict decoding.
    // A length of 1 modulo 4 can never decode.
    static std::optional<Bytes> decodeUrl(std::string_view text);
};

} // namespace morvo
