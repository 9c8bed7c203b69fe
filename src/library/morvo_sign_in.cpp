/*
 * Runs one browser sign-in attempt, from opening the sign-in page to decrypting the session that
 * comes back in a callback URL. `start` arms a time limit and fetches a configuration file, whose
 * answer decides which origin `launch` opens with the attempt's state and public key in the link.
 * `receive` passes the callback to `unpack`, which derives an AES key by ECDH and HKDF and opens
 * the encrypted session. Success, time-out and a browser that did not open all end in `finish`,
 * which hands the result over at most once, on the main thread. A pending `completion_` marks the
 * attempt as still running.
 */
#include "library/morvo_sign_in.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/config.h"
#include "base/json.h"
#include "base/language.h"
#include "base/uuid.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cassert>

namespace morvo {

namespace {

// These deleters let std::unique_ptr own OpenSSL objects, so each early return in the functions
// below releases what was created up to that point.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Key material is wiped when it goes out of scope.
struct Secret {
    Bytes bytes;
    explicit Secret(size_t n = 0) : bytes(n) {}
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away. An empty vector may have a null data pointer, hence the check.
    ~Secret() {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    // A copy would leave a second buffer of key material, so a Secret is passed by reference only.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
};

constexpr size_t publicKeySize = 65; // 0x04, X, Y
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;

// A peer public key in uncompressed X9.63 form; OpenSSL checks that the point is on the curve.
Pkey peerKey(ByteView x963) {
    // The size test comes first, so that reading x963[0] is valid for empty input too.
    if (x963.size() != publicKeySize || x963[0] != 0x04)
        return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0)
        return nullptr;
    // The parameters below only point at this array and at the peer's bytes, so both must outlive
    // EVP_PKEY_fromdata. A length of 0 makes OpenSSL measure the string itself.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(x963.data()),
                                          x963.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        return nullptr;
    // Ownership is taken before the check, so a key that fails it is freed on return.
    Pkey key(raw);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        return nullptr;
    return key;
}

bool agree(EVP_PKEY* own, EVP_PKEY* peer, Secret& shared) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0)
        return false;
    // The first derive call has no buffer and only reports the size needed; the second writes the
    // secret and sets `n` to the length really written, to which the buffer is then cut.
    size_t n = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0 || n == 0)
        return false;
    shared.bytes.resize(n);
    if (EVP_PKEY_derive(ctx.get(), shared.bytes.data(), &n) <= 0)
        return false;
    shared.bytes.resize(n);
    return true;
}

bool hkdf(const Secret& ikm, std::string_view salt, std::string_view info, Secret& out) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.bytes.data()),
                                          ikm.bytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The output size sets how much HKDF produces: 32 bytes, the key length AES-256 needs in
    // `openBox`.
    out.bytes.assign(32, 0);
    return EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) == 1;
}

// AES-256-GCM combined box: nonce, ciphertext, tag; no additional data.
bool openBox(const Secret& key, ByteView box, Secret& plain) {
    // At least 28 bytes are needed, or the subtraction below would wrap around. A box of 100 bytes
    // splits into a nonce of 12, a ciphertext of 72 and a tag of 16; one of exactly 28 has an
    // empty ciphertext.
    if (box.size() < nonceSize + tagSize)
        return false;
    auto nonce = box.subspan(0, nonceSize);
    auto cipher = box.subspan(nonceSize, box.size() - nonceSize - tagSize);
    auto tag = box.subspan(box.size() - tagSize);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce itself is given.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1)
        return false;
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) != 1)
        return false;
    plain.bytes.assign(cipher.size() + 16, 0);
    int n = 0, total = 0;
    if (!cipher.empty() && EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &n, cipher.data(),
                                             static_cast<int>(cipher.size())) != 1)
        return false;
    total = n;
    // The expected tag must be in place before the final call, which compares it. Until that call
    // succeeds the decrypted bytes are unauthenticated, so a caller must not use `plain` when this
    // function returns false.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                            const_cast<uint8_t*>(tag.data())) != 1)
        return false;
    if (EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + total, &n) != 1)
        return false;
    total += n;
    plain.bytes.resize(static_cast<size_t>(total));
    return true;
}

std::string withoutTrailingSlash(std::string s) {
    // Paths are appended with their own leading slash, so "host//" becomes "host" and later
    // "host/config.json".
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// The fragment of a callback URL, when the URL is exactly "morvolibrary://auth#…": no user, no
// port, no path, no query.
std::optional<std::string_view> callbackFragment(std::string_view url) {
    std::string_view prefix = "morvolibrary://";
    if (!url.starts_with(prefix))
        return std::nullopt;
    std::string_view rest = url.substr(prefix.size());
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority != "auth")
        return std::nullopt;
    // The npos test has to come first, since it guards the index into `rest`.
    if (end == std::string_view::npos || rest[end] != '#')
        return std::nullopt;
    return rest.substr(end + 1);
}

} // namespace

// A set `pkey` implies that `publicKey` holds its 65-byte uncompressed form; the constructor drops
// the key pair when it cannot export that form.
struct MorvoSignIn::Key {
    Pkey pkey;
    Bytes publicKey;
};

std::shared_ptr<MorvoSignIn> MorvoSignIn::create(const Platform& platform) {
    return std::shared_ptr<MorvoSignIn>(new MorvoSignIn(platform));
}

MorvoSignIn::MorvoSignIn(const Platform& platform)
    : platform_(platform), key_(std::make_unique<Key>()), state_(Uuid::random()),
      startTime_(platform.clock->now()) {
    const Config& config = Config::shared();
    primaryOrigin_ = withoutTrailingSlash(config.signInOrigin);
    fallbackOrigin_ = withoutTrailingSlash(config.signInFallbackOrigin);
    project_ = config.firebaseProject;
    label_ = config.hkdfLabel;
    // A failure here does not throw. It leaves `pkey` null, which `start` turns into an empty
    // result and `unpack` into a refusal.
    key_->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (key_->pkey) {
        std::array<uint8_t, 80> buf{};
        size_t n = 0;
        if (EVP_PKEY_get_octet_string_param(key_->pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf.data(),
                                            buf.size(), &n) == 1 &&
            n == publicKeySize && buf[0] == 0x04)
            key_->publicKey.assign(buf.begin(), buf.begin() + static_cast<long>(n));
        else
            key_->pkey.reset();
    }
}

MorvoSignIn::~MorvoSignIn() {
    if (configTask_)
        configTask_->cancel();
}

std::string MorvoSignIn::fragment() const {
    // The state comes back as the first part of the callback, where `unpack` compares it, and also
    // serves as the HKDF salt. The public key is what the other side needs to derive the same
    // secret.
    return std::string(fragmentVersion) + state_ + "." + Base64::encodeUrl(key_->publicKey);
}

void MorvoSignIn::start(Completion completion) {
    assert(platform_.main->onMainThread());
    completion_ = std::move(completion);
    // Timer, request and posted work hold the attempt weakly, so they do not keep it alive: the
    // caller must hold the shared pointer until the completion has run.
    std::weak_ptr<MorvoSignIn> weak = weak_from_this();
    if (!key_->pkey) {
        // Without a key pair no callback could ever be read: end the attempt.
        platform_.main->post([weak] {
            if (auto self = weak.lock())
                self->finish(std::nullopt);
        });
        return;
    }
    // This timer also covers the time in the browser; it ends the attempt if no valid callback
    // arrives.
    timer_ = platform_.main->after(giveUpTime, [weak] {
        if (auto self = weak.lock())
            self->finish(std::nullopt);
    });
    HttpRequest config;
    config.url = primaryOrigin_ + "/config.json";
    config.timeout = configTimeout;
    config.maxBody = 1 << 20;
    configTask_ = platform_.http->send(std::move(config), Delivery::Main, [weak](HttpResult reply) {
        if (auto self = weak.lock())
            self->configured(reply);
    });
}

void MorvoSignIn::configured(const HttpResult& reply) {
    configTask_.reset();
    // The attempt ended (cancel, timeout) while the configuration was on its way: no browser.
    if (!completion_)
        return;
    // A failed request, another status, unreadable JSON or a different project ID all leave this
    // false and lead to the fallback origin, so a configuration failure does not end the attempt.
    bool primary = false;
    if (reply && reply->status == 200) {
        auto json = JsonText::parse(asText(reply->body));
        const Json* project = json && json->is_object() ? JsonText::member(*json, "projectId") : nullptr;
        primary = project && project->is_string() && project->get_ref<const std::string&>() == project_;
    }
    launch(primary ? primaryOrigin_ : fallbackOrigin_);
}

void MorvoSignIn::launch(const std::string& origin) {
    // State and public key follow the "#", a part of the URL that browsers do not send in the HTTP
    // request.
    std::string url = origin + "/?lang=" + Language::raw(Language::current()) + "#" + fragment();
    std::weak_ptr<MorvoSignIn> weak = weak_from_this();
    // Captured by itself, because the reply may come when the attempt is already gone. The result
    // is posted since `finish` must run on the main thread. If the browser did open, nothing
    // happens here and the attempt waits for `receive` or the timer.
    auto main = platform_.main;
    platform_.windows->openUrl(url, preferredBrowser, [weak, main](bool opened) {
        if (opened)
            return;
        main->post([weak] {
            if (auto self = weak.lock())
                self->finish(std::nullopt);
        });
    });
}

LogText MorvoSignIn::word(Refusal refusal) {
    switch (refusal) {
    case Refusal::ended:
        return "no attempt waiting";
    case Refusal::malformed:
        return "malformed";
    case Refusal::expired:
        return "expired";
    case Refusal::otherAttempt:
        return "state of another attempt";
    case Refusal::undecryptable:
        return "does not decrypt";
    case Refusal::invalidSession:
        return "invalid session";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn about an unhandled one.
    return "malformed";
}

bool MorvoSignIn::isCallback(std::string_view url) {
    // Looks at the scheme alone and is wider than `callbackFragment`: a URL can count as a
    // callback here and still be refused as malformed.
    return url.starts_with(std::string(callbackScheme) + ":");
}

std::optional<MorvoSignIn::Refusal> MorvoSignIn::receive(const std::string& url) {
    assert(platform_.main->onMainThread());
    if (!completion_)
        return Refusal::ended;
    auto session = unpack(url);
    // A refusal leaves `completion_` and the timer untouched, so a stray or damaged callback does
    // not end the attempt and a later valid one is still accepted.
    if (!session)
        return session.error();
    finish(std::move(*session));
    return std::nullopt;
}

void MorvoSignIn::finish(std::optional<FirebaseSession> session) {
    assert(platform_.main->onMainThread());
    timer_.reset();
    if (!completion_)
        return;
    // The member is emptied before the call, so a `finish` from inside the completion, or a later
    // one, finds nothing to do. The explicit nullptr is needed because a moved-from callable is
    // not guaranteed to be empty.
    Completion done = std::move(completion_);
    completion_ = nullptr;
    done(std::move(session));
}

Expected<FirebaseSession, MorvoSignIn::Refusal> MorvoSignIn::unpack(const std::string& url) const {
    using R = Refusal;
    const auto refuse = [](R r) { return Unexpected<R>(r); };
    if (!key_->pkey)
        return refuse(R::undecryptable);
    auto fragment = callbackFragment(url);
    if (!fragment)
        return refuse(R::malformed);
    // Measured from construction by the clock, so a late callback is refused even if the timer has
    // not fired yet.
    if (platform_.clock->now() - startTime_ >= giveUpTime)
        return refuse(R::expired);
    // The limit is applied before splitting and decoding, which bounds the work done on an
    // oversized URL.
    if (fragment->size() > largestFragment)
        return refuse(R::malformed);
    auto parts = Ascii::split(*fragment, '.');
    if (parts.size() != 3)
        return refuse(R::malformed);
    // Compared before any decoding or key agreement, so a callback meant for another attempt gets
    // its own reason instead of failing later as undecryptable.
    if (parts[0] != state_)
        return refuse(R::otherAttempt);
    auto peerBytes = Base64::decodeUrl(parts[1]);
    auto box = Base64::decodeUrl(parts[2]);
    if (!peerBytes || !box)
        return refuse(R::malformed);
    Pkey peer = peerKey(*peerBytes);
    if (!peer)
        return refuse(R::malformed);
    Secret shared, key, plain;
    // The order matters: the agreed secret feeds HKDF, whose output is the key for the box. A
    // different state or label gives a different key, and the tag check in `openBox` then fails.
    if (!agree(key_->pkey.get(), peer.get(), shared) || !hkdf(shared, state_, label_, key) ||
        !openBox(key, *box, plain))
        return refuse(R::undecryptable);
    // Decryption proves only that the sender derived the same key; the content still has to parse
    // and pass `valid` before it is handed over.
    auto session = FirebaseSession::fromJson(asText(plain.bytes));
    if (!session || !session->valid())
        return refuse(R::invalidSession);
    return std::move(*session);
}

} // namespace morvo
