/*
 * Computes SHA-256 with OpenSSL's EVP calls, in one go or piece by piece, and renders it as Base64
 * or hexadecimal. An incremental hash is started by the constructor, fed by `update` and closed by
 * `finish`.
 */
#include "base/digest.h"

#include "base/base64.h"

#include <openssl/evp.h>

namespace morvo {

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::update(ByteView data) {
    if (!data.empty())
        EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

Sha256Value Sha256::finish() {
    Sha256Value out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(state_->ctx, out.data(), &n);
    // A finished context takes no more data until it is initialised again; with this the object
    // can hash another input from the start.
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
    return out;
}

Sha256Value Digest::sha256(ByteView data) {
    Sha256Value out{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

std::string Digest::content(ByteView data) {
    return Base64::encode(sha256(data));
}

std::string Digest::download(ByteView data) {
    return hex(sha256(data));
}

std::string Digest::hex(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // High half first: 0xAF gives "af".
    for (auto b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

} // namespace morvo
