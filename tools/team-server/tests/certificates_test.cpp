// The server's own certificate authority and its server certificate.
#include "certificates.h"
#include "server_fixture.h"

#include "base/files.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace morvo::team::testing {
namespace {

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Gives a null Cert when the file can't be read or holds no PEM certificate: a failed read becomes
// empty text, which the parser turns into null. Callers have to test the result before using it.
Cert load(const std::filesystem::path& path) {
    auto text = Files::readText(path, 1 << 20).value_or("");
    // The BIO reads straight from the buffer of `text` without copying, so `text` is declared
    // first and outlives it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// The chain a client builds from the CA file alone: ok, and for which names.
bool verifies(const CertificateFiles& files, const std::string& host) {
    Cert ca = load(files.ca), leaf = load(files.cert);
    if (!ca || !leaf)
        return false;
    // The store takes its own reference to the CA, so `ca` still frees its own. The context below
    // merely borrows store and leaf; being declared last, it is destroyed first.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(store.get(), ca.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    // No intermediates are passed (the last null), so the leaf must chain to the CA in the store
    // by itself.
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (host.find_first_not_of("0123456789.:") == std::string::npos)
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    return X509_verify_cert(ctx.get()) == 1;
}

std::string text(const std::filesystem::path& p) {
    return Files::readText(p, 1 << 20).value_or("");
}

constexpr long day = 86400;

// Validity span in seconds, or -1 if the certificate can't be loaded or its dates can't be
// compared. A span of 397 days and 3600 seconds gives 397 * 86400 + 3600 = 34304400.
long lifetime(const std::filesystem::path& path) {
    Cert cert = load(path);
    int days = 0, seconds = 0;
    if (!cert ||
        ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())) != 1)
        return -1;
    return days * day + seconds;
}

// The server certificate made to last `days` from its start, signed again by the authority.
void stretch(const std::filesystem::path& folder, const CertificateFiles& files, long days) {
    Cert leaf = load(files.cert);
    // The CA key is read from `folder`, so this must be the same folder that was given to ensure.
    auto keyText = text(folder / "ca-key.pem");
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // A failed ASSERT leaves just this helper, not the calling test, so the caller checks the
    // outcome itself.
    ASSERT_TRUE(leaf && caKey);
    // Changes the end date inside the certificate. With a null base time the days are counted from
    // now.
    ASSERT_TRUE(X509_time_adj_ex(X509_getm_notAfter(leaf.get()), static_cast<int>(days), 0, nullptr));
    // The signature covers the dates, so signing has to follow the change; otherwise the
    // certificate would be invalid for its signature, not just too long.
    ASSERT_TRUE(X509_sign(leaf.get(), caKey.get(), EVP_sha256()) > 0);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), leaf.get());
    char* data = nullptr;
    // `data` points into the memory of `out` and stays valid while that BIO lives.
    long size = BIO_get_mem_data(out.get(), &data);
    ASSERT_TRUE(Files::writeAtomic(files.cert, std::string_view(data, static_cast<std::size_t>(size))));
}

// GoogleTest builds a new fixture for each test, so no certificates carry over between tests.
struct CertificatesTest : ::testing::Test {
    std::filesystem::path folder = makeTempFolder();
    ~CertificatesTest() override { std::filesystem::remove_all(folder); }
};

// First start makes the authority; the server certificate is valid for exactly the host names.
TEST_F(CertificatesTest, MadeOnFirstStartForTheHostNames) {
    auto files = Certificates::ensure(folder / "tls", {"localhost", "127.0.0.1", "team-pc.local"});
    ASSERT_TRUE(files) << files.error().text;
    EXPECT_TRUE(files->createdAuthority);
    EXPECT_TRUE(files->ca.is_absolute());
    for (const char* host : {"localhost", "127.0.0.1", "team-pc.local"})
        EXPECT_TRUE(verifies(*files, host)) << host;
    for (const char* host : {"example.com", "127.0.0.2", "other.local"})
        EXPECT_FALSE(verifies(*files, host)) << host;
    // Private keys are for this account only.
    auto perms = std::filesystem::status(files->key).permissions();
    // Owner-only 0600 masked with 077 gives 0; a group-readable 0640 would leave 040 and fail.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

// A later start reuses both; new host names give a new server certificate under the same authority.
TEST_F(CertificatesTest, ReusedAndRenewedForNewNames) {
    auto first = Certificates::ensure(folder, {"localhost"});
    ASSERT_TRUE(first);
    // Kept as copies because later ensure calls work on the same folder.
    const std::string ca = text(first->ca), leaf = text(first->cert);
    auto again = Certificates::ensure(folder, {"localhost"});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->createdAuthority);
    EXPECT_EQ(text(again->ca), ca);
    EXPECT_EQ(text(again->cert), leaf);

    auto renamed = Certificates::ensure(folder, {"localhost", "192.168.1.20"});
    ASSERT_TRUE(renamed);
    // With the CA file unchanged, clients that already trust it accept the new certificate too.
    EXPECT_EQ(text(renamed->ca), ca);
    EXPECT_NE(text(renamed->cert), leaf);
    EXPECT_TRUE(verifies(*renamed, "192.168.1.20"));
}

// A broken server certificate is replaced rather than served.
TEST_F(CertificatesTest, DamagedServerCertificateIsReplaced) {
    auto first = Certificates::ensure(folder, {"localhost"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(Files::writeAtomic(first->cert, std::string_view("garbage")));
    auto again = Certificates::ensure(folder, {"localhost"});
    ASSERT_TRUE(again);
    EXPECT_TRUE(verifies(*again, "localhost"));
}

// Apple platforms and browsers refuse server certificates lasting over 398 days; one made when
// longer was allowed is made again.
TEST_F(CertificatesTest, ServerCertificateLastsAtMost398Days) {
    auto first = Certificates::ensure(folder, {"localhost"});
    ASSERT_TRUE(first);
    EXPECT_LE(lifetime(first->cert), 398 * day);
    // Also catches the -1 of a failed load, which would pass the upper limit.
    EXPECT_GT(lifetime(first->cert), 360 * day);

    stretch(folder, *first, 825);
    // Proves the stretched certificate reached the disk, so the shorter lifetime below must come
    // from ensure.
    ASSERT_GT(lifetime(first->cert), 398 * day);
    auto again = Certificates::ensure(folder, {"localhost"});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->createdAuthority);
    EXPECT_LE(lifetime(again->cert), 398 * day);
    EXPECT_TRUE(verifies(*again, "localhost"));
}

} // namespace
} // namespace morvo::team::testing
