/*
 * Makes random secrets and keeps passwords as PBKDF2 strings that carry their own parameters.
 * hashPassword writes the iteration count and salt beside the derived key, so checkPassword can
 * repeat the same derivation even after the default count changes. No state is held between calls.
 */
#include "credentials.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace morvo::team {
namespace {

// Throws rather than return the zero-filled buffer, which would otherwise pass for a secret.
Bytes randomBytes(size_t n) {
    Bytes out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

std::optional<Bytes> derive(std::string_view password, ByteView salt, int iterations, size_t length) {
    Bytes out(length);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                          out.data()) != 1)
        return std::nullopt;
    return out;
}

} // namespace

std::string Credentials::randomToken() {
    return Base64::encodeUrl(randomBytes(32));
}

std::string Credentials::randomId() {
    return Digest::hex(randomBytes(16));
}

std::string Credentials::tokenHash(std::string_view token) {
    return Digest::download(token);
}

// The prefix keeps this value apart from tokenHash of the same text. Hashing even the same
// password again draws a new salt, so the mark changes too.
std::string Credentials::passwordMark(std::string_view stored) {
    return Digest::download("session password\n" + std::string(stored));
}

std::string Credentials::hashPassword(std::string_view password, int iterations) {
    Bytes salt = randomBytes(16);
    auto key = derive(password, salt, iterations, 32);
    if (!key)
        throw std::runtime_error("password hashing failed");
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + Base64::encode(salt) + "$" +
           Base64::encode(*key);
}

std::optional<int> Credentials::iterations(std::string_view stored) {
    auto parts = Ascii::split(stored, '$');
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256")
        return std::nullopt;
    int iterations = 0;
    auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    // The whole field must be digits, so "600000x" is refused; the upper bound caps the work a
    // stored string can demand.
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1000 ||
        iterations > 10000000)
        return std::nullopt;
    return iterations;
}

bool Credentials::checkPassword(std::string_view password, std::string_view stored) {
    auto parts = Ascii::split(stored, '$');
    auto iterations = Credentials::iterations(stored);
    if (!iterations)
        return false;
    // Indexes 2 and 3 exist only because iterations() has already insisted on four fields.
    auto salt = Base64::decode(parts[2]);
    auto want = Base64::decode(parts[3]);
    // The stored key sets the length compared below; an empty one would match every password.
    if (!salt || !want || want->size() < 16 || want->size() > 64)
        return false;
    auto got = derive(password, *salt, *iterations, want->size());
    return got && CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

} // namespace morvo::team
