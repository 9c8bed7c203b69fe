#pragma once
#include "base/bytes.h"

#include <array>
#include <memory>

namespace morvo {

using Sha256Value = std::array<std::uint8_t, 32>;

// Incremental SHA-256 for files hashed while they are read.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView data);
    void update(std::string_view data) { update(asBytes(data)); }
    Sha256Value finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct Digest {
    Digest() = delete;
    static Sha256Value sha256(ByteView data);
    static Sha256Value sha256(std::string_view data) { return sha256(asBytes(data)); }
    // Content digest: SHA-256 in standard Base64 with padding, always 44 characters.
    static std::string content(ByteView data);
    static std::string content(std::string_view data) { return content(asBytes(data)); }
    // Download digest: SHA-256 in lower-case hexadecimal, always 64 characters.
    static std::string download(ByteView data);
    static std::string download(std::string_view data) { return download(asBytes(data)); }
    static std::string hex(ByteView data);
};

} // namespace morvo
