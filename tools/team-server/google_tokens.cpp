/*
 * Turns a signed token into an e-mail and expiry, or a refusal. verify checks the shape first,
 * then finds the key named in the header, checks the signature, and only then judges the claims.
 * Keys come from a map that reload refreshes from disk under the mutex, while the signature check
 * itself runs outside the lock.
 */
#include "google_tokens.h"

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <system_error>

namespace morvo::team {
namespace {

// Clocks of the issuer and of this computer may differ a little.
constexpr std::int64_t skewSeconds = 300;

// Gives null for text that holds no readable key and for any key that is not RSA. The BIO reads
// the caller's string in place, so it must not outlive `pem`.
std::shared_ptr<EVP_PKEY> readKey(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio)
        return nullptr;
    EVP_PKEY* key = nullptr;
    if (pem.find("BEGIN CERTIFICATE") != std::string::npos) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert) {
            // X509_get_pubkey hands out a reference of its own, so the key outlives the
            // certificate freed next.
            key = X509_get_pubkey(cert);
            X509_free(cert);
        }
    } else {
        key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    }
    if (!key)
        return nullptr;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return {key, EVP_PKEY_free};
}

std::optional<Json> jsonPart(std::string_view part) {
    auto bytes = Base64::decodeUrl(part);
    if (!bytes)
        return std::nullopt;
    auto json = JsonText::parse(asText(*bytes));
    if (!json || !json->is_object())
        return std::nullopt;
    return json;
}

std::optional<std::int64_t> seconds(const Json& payload, const char* key) {
    const Json* v = JsonText::member(payload, key);
    if (!v)
        return std::nullopt;
    if (auto n = JsonText::integer(*v))
        return n;
    // A fractional time is cut to whole seconds, 1700000000.5 to 1700000000. The bounds keep the
    // cast within range and also turn away NaN.
    if (auto d = JsonText::number(*v); d && *d > 0 && *d < 1e12)
        return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

// Matches only a JSON string, so an `aud` given as an array is refused even when it contains the
// project.
bool isString(const Json& payload, const char* key, std::string_view want) {
    const Json* v = JsonText::member(payload, key);
    return v && v->is_string() && v->get<std::string>() == want;
}

} // namespace

GoogleTokens::GoogleTokens(std::filesystem::path keysFile, std::string projectId)
    : file_(std::move(keysFile)), project_(std::move(projectId)) {}

// The caller must hold mutex_. Each early return leaves the old keys and stamp in place, so a
// missing or half-written file does not drop working keys and the next call tries again.
void GoogleTokens::reload() {
    std::error_code ec;
    // Taken before the text is read: if the file is replaced in between, the older stamp is
    // remembered and the next call reads again.
    auto stamp = std::filesystem::last_write_time(file_, ec);
    if (ec || (stamp == loaded_ && !keys_.empty()))
        return;
    auto text = Files::readText(file_, 1 << 20);
    if (!text)
        return;
    auto json = JsonText::parse(*text);
    if (!json || !json->is_object())
        return;
    // Built aside and swapped in whole, so ids gone from the file stop being accepted. Entries
    // without a usable key are skipped.
    std::map<std::string, std::shared_ptr<EVP_PKEY>> keys;
    for (const auto& [kid, pem] : json->items()) {
        if (!pem.is_string())
            continue;
        if (auto key = readKey(pem.get<std::string>()))
            keys[kid] = std::move(key);
    }
    keys_ = std::move(keys);
    loaded_ = stamp;
}

std::optional<GoogleIdentity> GoogleTokens::verify(std::string_view token, std::int64_t now,
                                                   std::string_view* refused) {
    auto refuse = [refused](std::string_view why) -> std::optional<GoogleIdentity> {
        if (refused)
            *refused = why;
        return std::nullopt;
    };
    if (token.size() > 16000)
        return refuse("too long");
    size_t first = token.find('.');
    // Without a first dot, npos + 1 would wrap to 0 and restart the search, so npos is passed on
    // instead. For "a.b.c" the dots are at 1 and 3, and the payload is the one character from 2.
    size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return refuse("not a JWT");
    auto header = jsonPart(token.substr(0, first));
    auto payload = jsonPart(token.substr(first + 1, second - first - 1));
    auto signature = Base64::decodeUrl(token.substr(second + 1));
    if (!header || !payload || !signature)
        return refuse("not a JWT");
    const Json* kid = JsonText::member(*header, "kid");
    // The algorithm is fixed here, not chosen by the token; the verification below uses SHA-256
    // with an RSA key regardless.
    if (!isString(*header, "alg", "RS256") || !kid || !kid->is_string())
        return refuse("not RS256 with a key id");

    std::shared_ptr<EVP_PKEY> key;
    {
        std::lock_guard lock(mutex_);
        reload();
        auto it = keys_.find(kid->get<std::string>());
        if (it == keys_.end())
            return refuse("unknown key id");
        // Copying the shared pointer keeps the key alive if another thread's reload replaces the
        // map during the signature check.
        key = it->second;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The signature covers the encoded text, "a.b" of "a.b.c", not the decoded JSON.
    std::string_view signedPart = token.substr(0, second);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) != 1)
        return refuse("bad signature");

    const Json& p = *payload;
    auto exp = seconds(p, "exp");
    auto iat = seconds(p, "iat");
    auto authTime = seconds(p, "auth_time");
    const Json* sub = JsonText::member(p, "sub");
    const Json* email = JsonText::member(p, "email");
    const Json* verified = JsonText::member(p, "email_verified");
    if (!isString(p, "iss", "https://securetoken.google.com/" + project_) || !isString(p, "aud", project_))
        return refuse("other project or issuer");
    // No allowance for clock skew here: a token whose `exp` equals `now` has already ended.
    if (!exp || *exp <= now)
        return refuse("expired");
    // With `now` at 1000, an `iat` of 1300 passes and 1301 is refused. `auth_time` may be absent,
    // `iat` may not.
    if (!iat || *iat > now + skewSeconds || (authTime && *authTime > now + skewSeconds))
        return refuse("issued in the future");
    if (!sub || !sub->is_string() || sub->get<std::string>().empty() || sub->get<std::string>().size() > 128)
        return refuse("no subject");
    // Needs the JSON boolean true; the string "true" does not count.
    if (!email || !email->is_string() || !verified || !verified->is_boolean() || !verified->get<bool>())
        return refuse("e-mail not verified");
    return GoogleIdentity{email->get<std::string>(), *exp};
}

} // namespace morvo::team
