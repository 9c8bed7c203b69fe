/*
 * Plays the browser's part of the sign-in handshake. Opening a fragment yields the state and the
 * application's public key; sealing then makes a fresh P-256 key, agrees a secret with the
 * application's key by ECDH, derives an AES-256-GCM key from it with HKDF and encrypts the
 * plaintext. The resulting callback carries the state, the page's public key and the box. A second
 * route runs the real page script under Node and returns the URL it prints. Failures in OpenSSL or
 * the script throw, while a malformed fragment only gives no value.
 */
#include "fakes/sign_in_page.h"

#include "base/base64.h"
#include "base/json.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace morvo::test {

namespace {

// The free function is a template argument, so the deleter holds no state and the smart pointer
// needs no function pointer at run time.
template <class T, void (*F)(T*)> struct Free {
    void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("sign-in page: ") + what);
}

// Imports a raw curve point as a key for the derivation. The group is passed beside it because the
// bytes do not name their curve.
Pkey publicKey(const Bytes& x963) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    check(ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0, "fromdata init");
    char group[] = "P-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(x963.data()),
                                          x963.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    check(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) > 0, "application key");
    return Pkey(raw);
}

} // namespace

std::string sessionJson(std::string_view token, std::string_view apiKey) {
    Json j = Json::object();
    j["token"] = std::string(token);
    j["apiKey"] = std::string(apiKey);
    return j.dump();
}

std::string SignInPage::Callback::fragment() const {
    return state + "." + Base64::encodeUrl(pageKey) + "." + Base64::encodeUrl(box);
}

std::optional<SignInPage> SignInPage::open(std::string_view fragment) {
    if (!fragment.starts_with("v2."))
        return std::nullopt;
    fragment.remove_prefix(3);
    // With "v2.abc.KEY" the remaining text is "abc.KEY": the dot is at 3, the state is "abc" and
    // the key text starts at 4.
    size_t dot = fragment.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    auto key = Base64::decodeUrl(fragment.substr(dot + 1));
    // An uncompressed P-256 point is 65 bytes: the marker 4, then 32 bytes each for x and y.
    if (!key || key->size() != 65 || (*key)[0] != 4)
        return std::nullopt;
    return SignInPage{std::string(fragment.substr(0, dot)), *key};
}

SignInPage::Callback SignInPage::seal(std::string_view plaintext, std::string_view label) const {
    // A new key pair for each call, so sealing the same plaintext twice gives different callbacks.
    Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(own != nullptr, "keygen");
    Bytes ownPublic(65);
    size_t n = 0;
    check(EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, ownPublic.data(),
                                          ownPublic.size(), &n) == 1 &&
              n == 65,
          "public key");

    Pkey peer = publicKey(appKey);
    PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    check(derive && EVP_PKEY_derive_init(derive.get()) > 0 &&
              EVP_PKEY_derive_set_peer(derive.get(), peer.get()) > 0,
          "derive");
    Bytes shared(32);
    // On input the size is the buffer's capacity, on output the bytes written; a P-256 shared
    // secret is the 32-byte x coordinate.
    size_t sharedSize = shared.size();
    check(EVP_PKEY_derive(derive.get(), shared.data(), &sharedSize) > 0 && sharedSize == 32, "ecdh");

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    // The state is the salt and the label the info, so the application gets the same key only with
    // the same state and label. The casts satisfy OpenSSL's non-const parameters.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(state.data()), state.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes key(32);
    // The result is kept until the context and the KDF are freed, because check() may throw.
    bool derived = EVP_KDF_derive(kctx, key.data(), key.size(), params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    check(derived, "hkdf");

    // Layout is a 12-byte nonce, the ciphertext, then a 16-byte tag. GCM keeps the length, so 10
    // bytes of plaintext give a 38-byte box with its tag at offset 22.
    Bytes box(12 + plaintext.size() + 16);
    check(RAND_bytes(box.data(), 12) == 1, "nonce");
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    // Order matters: the tag can be read only after the final step. An empty plaintext skips the
    // update and leaves len at 0, so the box is just nonce and tag.
    bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), box.data()) == 1 &&
              (plaintext.empty() ||
               EVP_EncryptUpdate(c, box.data() + 12, &len, reinterpret_cast<const uint8_t*>(plaintext.data()),
                                 static_cast<int>(plaintext.size())) == 1) &&
              EVP_EncryptFinal_ex(c, box.data() + 12 + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, box.data() + 12 + plaintext.size()) == 1;
    EVP_CIPHER_CTX_free(c);
    check(ok, "seal");
    return Callback{state, ownPublic, box};
}

namespace {

// Quotes an argument for the shell. Nothing is special inside single quotes except the quote
// itself, which closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellWord(std::string_view arg) {
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

// Sealed by the team server's sign-in page script under Node's WebCrypto: an implementation that
// shares no code with the application's, so a mistake in the application's key handling cannot
// pass by being made twice.
std::string SignInPage::callback(std::string_view token, std::string_view apiKey) const {
    const std::string fragment = "v2." + state + "." + Base64::encodeUrl(appKey);
    std::string command = "node " + shellWord(MORVO_SOURCE_DIR "/tools/team-server/tests/seal_callback.js") +
                          " " + shellWord(MORVO_SOURCE_DIR "/tools/team-server/site/signin.js") + " " +
                          shellWord(fragment) + " " + shellWord(token) + " " + shellWord(apiKey) + " " +
                          shellWord("morvo-auth-v2-k1");
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    check(pipe != nullptr, "node");
    char buffer[4096];
    // Reads to the end of the output before pclose, so the script is not cut off while still
    // writing.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // pclose stands first, so the child is reaped whatever it printed. A zero status means that
    // the script exited normally with code 0.
    check(::pclose(pipe) == 0 && out.starts_with("morvolibrary://auth#"), "page script");
    return out;
}

} // namespace morvo::test
