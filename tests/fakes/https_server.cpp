/*
 * Makes a throwaway certificate authority and a server certificate signed by it, then serves HTTPS
 * with them on 127.0.0.1. The constructor writes the PEM files into a fresh temporary folder and
 * loads them into the server, so handlers can be registered before start() binds a port and runs
 * the listening thread. The port and origin are meaningful only after start(). The destructor
 * stops the server and joins its thread before it deletes the folder.
 */
#include "fakes/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace morvo::test {
namespace fs = std::filesystem;

namespace {

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("key generation failed");
    return key;
}

// The context gives OpenSSL the issuer and subject for values that refer to them. X509_add_ext
// stores a copy, so the extension is freed here; -1 appends it after the earlier ones.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate: its own subject becomes the issuer name, and the
// caller passes the same key as issuerKey. The caller frees the result.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, which tolerates a slightly wrong clock, until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : cert;
    if (ca) {
        addExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExt(cert, iss, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
}

void writePem(const fs::path& p, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(p.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + p.string());
    if (cert)
        PEM_write_X509(f, cert);
    if (key)
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

} // namespace

TestCertificates::TestCertificates(const fs::path& folder)
    : caFile(folder / "ca.pem"), certFile(folder / "server.pem"), keyFile(folder / "server.key") {
    EVP_PKEY* caKey = newKey();
    X509* caCert = makeCert(caKey, "Morvo Test CA", nullptr, caKey, true, 1);
    EVP_PKEY* key = newKey();
    X509* cert = makeCert(key, "localhost", caCert, caKey, false, 2);
    writePem(caFile, caCert, nullptr);
    writePem(certFile, cert, nullptr);
    writePem(keyFile, nullptr, key);
    X509_free(cert);
    X509_free(caCert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
}

TestHttpsServer::TestHttpsServer() {
    std::random_device rd;
    folder_ = fs::temp_directory_path() / ("morvo-tls-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(folder_);
    certs_ = std::make_unique<TestCertificates>(folder_);
    server_ = std::make_unique<httplib::SSLServer>(certs_->certFile.c_str(), certs_->keyFile.c_str());
    if (!server_->is_valid())
        throw std::runtime_error("test TLS server could not start");
}

TestHttpsServer::~TestHttpsServer() {
    stop();
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void TestHttpsServer::start() {
    // Binding happens before the thread starts, so port_ is settled when start() returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("no loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the listening loop, for at most 2000 sleeps of 1 ms each.
    for (int i = 0; i < 2000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestHttpsServer::stop() {
    // The check lets stop() run before start() or twice, as when the destructor follows an
    // explicit stop.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string TestHttpsServer::origin() const {
    return "https://localhost:" + std::to_string(port_);
}

} // namespace morvo::test
