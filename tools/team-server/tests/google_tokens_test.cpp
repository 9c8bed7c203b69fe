// Google (Firebase) ID tokens: RS256 signatures, issuer, audience, times and the verified e-mail.
#include "google_tokens.h"
#include "server_fixture.h"

#include "base/base64.h"
#include "base/files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace morvo::team::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Each call generates a new pair, so a signature made with one key of a test does not verify under
// another. The returned pointer owns the key and frees it.
Key rsaKey() {
    return Key(EVP_RSA_gen(2048), EVP_PKEY_free);
}

std::string publicPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, with no terminating zero, so
    // the text is copied by its length before the BIO is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
}

// Google publishes its keys as certificates.
std::string certificatePem(EVP_PKEY* key) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    // These offsets count from the system clock, not from the fixture's now: valid from this
    // moment for one day.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("securetoken"), -1, -1, 0);
    // Issuer and subject are the same because the certificate is signed with its own key. Signing
    // comes last, since the signature covers every field set before it.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
}

// Builds a compact JWT, header.payload.signature, each part in base64url. The signature covers the
// encoded text of the first two parts, not the JSON, so changing a single character of either
// breaks it.
std::string sign(EVP_PKEY* key, const Json& header, const Json& payload) {
    std::string input = Base64::encodeUrl(asBytes(JsonText::write(header))) + "." +
                        Base64::encodeUrl(asBytes(JsonText::write(payload)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    // With an RSA key the default padding is PKCS #1 v1.5, which together with SHA-256 is what
    // RS256 means.
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
    // Called without a buffer, this only reports the largest size the signature can take; the
    // second call writes it and sets length to the size used, to which the buffer is then cut.
    EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    Bytes signature(length);
    EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    signature.resize(length);
    return input + "." + Base64::encodeUrl(signature);
}

// Lists key as k1 in certificate form and otherKey as k2 in plain form, so both formats are read
// from one file. The value t is taken once at construction: a test that advances now does not
// shift the claims it builds afterwards.
class GoogleTokensTest : public ServerFixture {
protected:
    Key key = rsaKey();
    Key otherKey = rsaKey();
    std::filesystem::path keysFile = folder / "google-keys.json";
    std::int64_t t = now.load();

    // The key file is written and named in config before start(). If the write fails, the
    // assertion ends the set-up and GoogleTest does not run the test body.
    void SetUp() override {
        auto written = Files::writeAtomic(keysFile, JsonText::write(Json{{"k1", certificatePem(key.get())},
                                                                         {"k2", publicPem(otherKey.get())}}));
        ASSERT_TRUE(written);
        config.googleKeysFile = keysFile;
        start();
    }

    Json header(const std::string& kid = "k1") const {
        return Json{{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}};
    }
    // A token issued a minute before t and good for one hour: t - 60 + 3600 gives the expiry t +
    // 3540.
    Json claims() const {
        return Json{{"iss", "https://securetoken.google.com/morvo-test"},
                    {"aud", "morvo-test"},
                    {"auth_time", t - 60},
                    {"iat", t - 60},
                    {"exp", t + 3540},
                    {"sub", "uid-123"},
                    {"email", "editor@team.test"},
                    {"email_verified", true}};
    }
};

// A token signed by a listed key, for the project, unexpired, with a verified team e-mail.
TEST_F(GoogleTokensTest, ValidTokenOpensTheLibrary) {
    auto r = get("/v1/me", sign(key.get(), header(), claims()));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["role"], "editor");
    EXPECT_EQ(r.json()["author"], "Elena");
    // The expiry reported is the token's own exp.
    EXPECT_EQ(r.json()["expires"], t + 3540);
    // Keys given as plain public keys work too.
    EXPECT_EQ(get("/v1/me", sign(otherKey.get(), header("k2"), claims())).status, 200);
}

// Every way a token can be wrong ends in 401.
TEST_F(GoogleTokensTest, UnacceptableTokensAreRefused) {
    // Gives the valid claims with one of them replaced, or removed when the value is null.
    auto with = [&](const char* key, Json value) {
        Json c = claims();
        if (value.is_null())
            c.erase(key);
        else
            c[key] = std::move(value);
        return c;
    };
    // An expiry equal to t counts as expired, so a token is good only before its exp. The key
    // cases differ: k9 is not in the file, while k1 is listed but did not make that signature.
    struct Case {
        const char* what;
        std::string token;
    } cases[] = {
        {"other project", sign(key.get(), header(), with("aud", "someone-else"))},
        {"other issuer", sign(key.get(), header(), with("iss", "https://accounts.google.com"))},
        {"expired", sign(key.get(), header(), with("exp", t))},
        {"no expiry", sign(key.get(), header(), with("exp", nullptr))},
        {"issued in the future", sign(key.get(), header(), with("iat", t + 3600))},
        {"no subject", sign(key.get(), header(), with("sub", ""))},
        {"e-mail not verified", sign(key.get(), header(), with("email_verified", false))},
        {"not a team account", sign(key.get(), header(), with("email", "stranger@gmail.com"))},
        {"unknown key id", sign(key.get(), header("k9"), claims())},
        {"signed by another key", sign(otherKey.get(), header("k1"), claims())},
        {"other algorithm", sign(key.get(), Json{{"alg", "HS256"}, {"kid", "k1"}}, claims())},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get("/v1/me", c.token).status, 401) << c.what;

    std::string good = sign(key.get(), header(), claims());
    std::string tampered = good;
    // The first payload character stands one past the dot, so this flips a bit in the fifth.
    tampered[good.find('.') + 5] ^= 1;
    EXPECT_EQ(get("/v1/me", tampered).status, 401);
    // Keeps the last dot, leaving three parts with an empty signature.
    std::string unsigned_ = good.substr(0, good.rfind('.') + 1);
    EXPECT_EQ(get("/v1/me", unsigned_).status, 401);
}

// A refused token is answered the same 401 whatever the reason; the reason is logged, the token
// never is.
TEST_F(GoogleTokensTest, RefusalReasonsGoToTheLog) {
    Json expired = claims();
    expired["exp"] = t;
    Json stranger = claims();
    stranger["email"] = "stranger@gmail.com";
    std::string good = sign(key.get(), header(), claims());
    std::string sessionId = idToken("pub@team.test");
    struct Case {
        std::string authorization;
        std::string reason;
        // Seconds the clock moves before the request. It is never put back, so the case that uses
        // it stands last; any case after it would run at the later time.
        std::int64_t later = 0;
    } cases[] = {
        {"", "no token"},
        {"Basic dXNlcjpwYXNz", "not a bearer token"},
        {"Bearer nonsense-token", "unknown token"},
        {"Bearer " + sign(key.get(), header(), expired), "expired"},
        {"Bearer " + sign(key.get(), header("k9"), claims()), "unknown key id"},
        {"Bearer " + sign(otherKey.get(), header("k1"), claims()), "bad signature"},
        {"Bearer " + sign(key.get(), header(), stranger), "not a team account"},
        {"Bearer " + good.substr(0, good.rfind('.')) + ".AAAA", "bad signature"},
        {"Bearer " + sessionId, "expired", config.accessSeconds},
    };
    for (const auto& c : cases) {
        now += c.later;
        {
            // Lines of earlier cases are dropped so that exactly one refusal can be expected
            // below. The inner block releases the lock before the request, when the server has to
            // log.
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
        // The header is written whole here, so a case can send another scheme or no header.
        httplib::Headers h;
        if (!c.authorization.empty())
            h.emplace("Authorization", c.authorization);
        auto r = reply(client()->Get("/v1/me", h));
        EXPECT_EQ(r.status, 401) << c.reason;
        EXPECT_EQ(r.json(), Json({{"error", "not signed in"}})) << c.reason;
        auto lines = logged("token refused");
        ASSERT_EQ(lines.size(), 1u) << c.reason;
        EXPECT_EQ(lines[0].value("reason", ""), c.reason);
        std::lock_guard lock(logMutex);
        // What follows the first space is the credential; the case without a header has none to
        // look for.
        for (const auto& l : logLines)
            if (auto space = c.authorization.find(' '); space != std::string::npos)
                EXPECT_EQ(l.find(c.authorization.substr(space + 1)), std::string::npos) << l;
    }
}

// A replaced key file is read again while the server runs.
TEST_F(GoogleTokensTest, KeysFileIsReadAgainWhenItChanges) {
    Key fresh = rsaKey();
    // The same token is sent before and after the change, so only the new key file can turn the
    // 401 into a 200.
    const std::string token = sign(fresh.get(), header("k3"), claims());
    EXPECT_EQ(get("/v1/me", token).status, 401);
    auto written = Files::writeAtomic(keysFile, JsonText::write(Json{{"k3", publicPem(fresh.get())}}));
    ASSERT_TRUE(written);
    // The rewrite may fall within the same timestamp step as the first write, so the modification
    // time is pushed two seconds on to make the change visible.
    std::filesystem::last_write_time(keysFile,
                                     std::filesystem::last_write_time(keysFile) + std::chrono::seconds(2));
    EXPECT_EQ(get("/v1/me", token).status, 200);
}

} // namespace
} // namespace morvo::team::testing
