/*
 * Keeps a small certificate authority and a server certificate signed by it as PEM files in one
 * folder, making again whatever is missing or no longer fits. The authority's key and certificate
 * are settled first, because the server certificate is both checked against them and signed with
 * them, so a new authority always brings a new server certificate. Both kinds are built by the
 * same function and differ in issuer, life and extensions. A null key or certificate pointer
 * stands for failure throughout; on reading it leads to a new one, on making it ends the call with
 * an error.
 */
#include "certificates.h"

#include "base/files.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace morvo::team {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long day = 86400;
// A day under the 398 that Apple platforms and browsers allow, which count the bounds in.
constexpr long serverDays = 397;

bool isAddress(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Runs an OpenSSL PEM writer into a memory BIO. The BIO owns the bytes that `data` points at, so
// they are copied into the string before it is freed. An empty string means the writer failed.
std::string pemOf(auto write, auto* object) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get(), object) != 1)
        return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string keyPem(EVP_PKEY* key) {
    return pemOf(
        [](BIO* b, EVP_PKEY* k) {
            // Without a cipher or passphrase the key's text is not encrypted; the 0600 mode that
            // ensure writes it with is what limits who can read it.
            return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
        },
        key);
}
std::string certPem(X509* cert) {
    return pemOf([](BIO* b, X509* c) { return PEM_write_bio_X509(b, c); }, cert);
}

Key readKey(const std::filesystem::path& path) {
    auto text = Files::readText(path, 1 << 20);
    if (!text)
        return {nullptr, EVP_PKEY_free};
    // The BIO reads straight from `text` without copying, so `text` has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
    return {bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free};
}

Cert readCert(const std::filesystem::path& path) {
    auto text = Files::readText(path, 1 << 20);
    if (!text)
        return {nullptr, X509_free};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
    return {bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free};
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE,pathlen:0". The context
// supplies the certificates that "hash" and "keyid:always" are worked out from, so the public key
// must already be set on `cert`.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        return false;
    // The certificate takes its own copy, so `ext` is freed whether or not this succeeds.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

using Extensions = std::vector<std::pair<int, std::string>>;

// Without an issuer the certificate signs itself. It lasts `days` from its start, an hour back for
// clocks a little behind.
Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long days,
              const Extensions& extensions) {
    Cert cert(X509_new(), X509_free);
    if (!cert)
        return cert;
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f; // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Version 2 is how X.509 v3 is encoded, which extensions need. The end is moved back by the
    // same hour as the start, so the span is exactly `days`: 397 days give 34300800 seconds. The
    // subject entries come before the issuer name because a self-signed certificate copies its own
    // finished subject.
    ok = ok && X509_set_version(cert.get(), 2) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * day - 3600) &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("Morvo Library team"), -1, -1,
                                    0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
         X509_set_pubkey(cert.get(), key) == 1;
    if (!ok)
        return {nullptr, X509_free};
    X509* signer = issuer ? issuer : cert.get();
    for (const auto& [nid, value] : extensions)
        ok = ok && addExtension(cert.get(), signer, nid, value);
    // Signing comes last, since the signature covers the names, dates, key and extensions set
    // above.
    if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0)
        return {nullptr, X509_free};
    return cert;
}

// Kinds other than DNS names and addresses are passed over. A certificate without the extension
// gives an empty set, which never equals the wanted names, as ensure refuses an empty list.
std::set<std::string> altNames(X509* cert) {
    std::set<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS) {
            out.insert(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                   ASN1_STRING_length(n->d.dNSName)));
        } else if (n->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = {};
            int len = ASN1_STRING_length(n->d.iPAddress);
            inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text,
                      sizeof text);
            out.insert(text);
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Addresses are compared in their canonical text form ("::1", not "0:0::1").
std::set<std::string> wantedNames(const std::vector<std::string>& hostNames) {
    // A set, so reordering or repeating host names does not cause a new certificate. DNS names are
    // compared exactly, so a change of letter case does.
    std::set<std::string> out;
    for (const auto& h : hostNames) {
        unsigned char buf[16];
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_pton(AF_INET, h.c_str(), buf) == 1)
            out.insert(inet_ntop(AF_INET, buf, text, sizeof text));
        else if (inet_pton(AF_INET6, h.c_str(), buf) == 1)
            out.insert(inet_ntop(AF_INET6, buf, text, sizeof text));
        else
            out.insert(h);
    }
    return out;
}

bool leafStillGood(X509* leaf, EVP_PKEY* leafKey, X509* ca, EVP_PKEY* caKey,
                   const std::vector<std::string>& hostNames) {
    if (!leaf || !leafKey || X509_check_private_key(leaf, leafKey) != 1)
        return false;
    // The first test proves the signature was made with this authority's key, the second that the
    // issuer fields of the leaf match the authority's certificate.
    if (X509_verify(leaf, caKey) != 1 || X509_check_issued(ca, leaf) != X509_V_OK)
        return false;
    time_t soon = time(nullptr) + 30 * day;
    // Zero means the time could not be read, so it leads to a new certificate just as an end
    // within 30 days does.
    if (X509_cmp_time(X509_get0_notAfter(leaf), &soon) <= 0)
        return false;
    // One made when longer lives were allowed is refused by clients now.
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)) != 1 ||
        days * day + seconds > serverDays * day)
        return false;
    return altNames(leaf) == wantedNames(hostNames);
}

} // namespace

Result<CertificateFiles> Certificates::ensure(const std::filesystem::path& folder,
                                              const std::vector<std::string>& hostNames) {
    if (hostNames.empty())
        return fail("certificates: no host names");
    if (auto made = Files::makeFolders(folder, 0700); !made)
        return fail(made.error());
    CertificateFiles files{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
    auto caKeyPath = folder / "ca-key.pem";

    Key caKey = readKey(caKeyPath);
    Cert ca = readCert(files.ca);
    // Key and certificate are only of use as a pair, so if either is missing or they do not match,
    // both are replaced.
    if (!caKey || !ca || X509_check_private_key(ca.get(), caKey.get()) != 1) {
        caKey.reset(EVP_EC_gen("P-256"));
        if (!caKey)
            return fail("certificates: cannot make a key");
        unsigned char tag[4];
        RAND_bytes(tag, sizeof tag);
        char label[9];
        // Four random bytes become eight hex digits, 0a 1b 2c 3d giving "0a1b2c3d", and the ninth
        // char holds the terminator. The label tells successive authorities apart by name.
        snprintf(label, sizeof label, "%02x%02x%02x%02x", tag[0], tag[1], tag[2], tag[3]);
        ca = makeCert(caKey.get(), std::string("Morvo team server CA ") + label, nullptr, caKey.get(), 3650,
                      {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
        if (!ca)
            return fail("certificates: cannot make the authority");
        // If the second write fails, the new key no longer matches the certificate on disk, and
        // the next call makes a fresh pair.
        if (auto w = Files::writeAtomic(caKeyPath, keyPem(caKey.get()), 0600); !w)
            return fail(w.error());
        if (auto w = Files::writeAtomic(files.ca, certPem(ca.get()), 0644); !w)
            return fail(w.error());
        files.createdAuthority = true;
    }

    Key leafKey = readKey(files.key);
    Cert leaf = readCert(files.cert);
    if (files.createdAuthority ||
        !leafStillGood(leaf.get(), leafKey.get(), ca.get(), caKey.get(), hostNames)) {
        leafKey.reset(EVP_EC_gen("P-256"));
        if (!leafKey)
            return fail("certificates: cannot make a key");
        std::string san;
        for (const auto& h : hostNames)
            san += (san.empty() ? "" : ",") + std::string(isAddress(h) ? "IP:" : "DNS:") + h;
        leaf = makeCert(leafKey.get(), hostNames.front(), ca.get(), caKey.get(), serverDays,
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, san},
                         {NID_subject_key_identifier, "hash"},
                         {NID_authority_key_identifier, "keyid:always"}});
        if (!leaf)
            return fail("certificates: cannot make the server certificate");
        if (auto w = Files::writeAtomic(files.key, keyPem(leafKey.get()), 0600); !w)
            return fail(w.error());
        if (auto w = Files::writeAtomic(files.cert, certPem(leaf.get()), 0644); !w)
            return fail(w.error());
    }
    // Only the authority's path is made absolute; the other two stay relative when `folder` is.
    files.ca = std::filesystem::absolute(files.ca);
    return files;
}

} // namespace morvo::team
