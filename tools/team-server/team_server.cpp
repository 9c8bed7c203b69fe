#include "team_server.h"

#include "base/ascii.h"
#include "base/cores.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "base/percent.h"
#include "copy_check.h"
#include "credentials.h"
#include "google_tokens.h"
#include "http_edge.h"
#include "library_store.h"
#include "server_log.h"
#include "sign_in_brake.h"
#include "site_files.h"
#include "work_queue.h"

#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sys/mman.h>
#include <thread>
#include <unordered_map>

namespace morvo::team {
namespace {

// The most a sign-in or token request may carry.
constexpr size_t smallLimit = 32768;
// Requests or replies above this size hand their memory back to the system when done.
constexpr size_t largeTransfer = 1 << 20;
// A refresh token that ended keeps answering "expired" for this long before it is forgotten.
constexpr std::int64_t expiredMemory = 30 * 86400;

bool isId(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

HttpResponse json(int status, const Json& body) {
    return HttpResponse{status, "application/json", JsonText::write(body), {}};
}

HttpResponse error(int status, std::string_view message) {
    return json(status, Json{{"error", message}});
}

// Replies of the token service follow the shape its clients already read.
HttpResponse tokenError(std::string_view message) {
    return json(400, Json{{"error", {{"code", 400}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}});
}

// application/x-www-form-urlencoded, strictly: every pair has "=", no name twice.
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos)
            end = body.size();
        std::string_view pair = body.substr(start, end - start);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos)
                return std::nullopt;
            auto name = Percent::decode(pair.substr(0, eq), Percent::Plus::Blank);
            auto value = Percent::decode(pair.substr(eq + 1), Percent::Plus::Blank);
            if (!name || !value || !out.emplace(std::move(*name), std::move(*value)).second)
                return std::nullopt;
        }
        start = end + 1;
    }
    return out;
}

std::string queryValue(const HttpRequest& req, std::string_view name) {
    auto form = parseForm(req.query);
    if (!form)
        return {};
    auto it = form->find(std::string(name));
    return it == form->end() ? std::string() : it->second;
}

bool visibleAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

// A JSON string as JsonText::write gives it; plain text is copied as it is.
void appendString(std::string& out, std::string_view s) {
    bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
        out += JsonText::write(Json(std::string(s)));
        return;
    }
    out += '"';
    out += s;
    out += '"';
}

// A received body file mapped read-only for as long as it is checked and stored; its pages are
// mapped at once, since every one of them is read.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() {
        if (data_)
            munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool open(const BodyFile& file) {
        size_ = static_cast<std::size_t>(file.size);
        if (size_ == 0)
            return true;
        void* p = mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, file.fd, 0);
        if (p == MAP_FAILED)
            return false;
        data_ = p;
        return true;
    }
    std::string_view bytes() const {
        return data_ ? std::string_view(static_cast<const char*>(data_), size_) : "";
    }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

struct Caller {
    const Account* account = nullptr;
    std::int64_t expires = 0;
    std::string family; // empty for Google ID tokens, which this server did not issue
};

// "team" or "public" and the rest of a "/v1/<space>…" path.
struct SpacePath {
    std::string scope;
    std::optional<std::string> id;
};

std::optional<SpacePath> spacePath(std::string_view path) {
    for (std::string_view scope : {"team", "public"}) {
        std::string base = "/v1/" + std::string(scope);
        if (path == base)
            return SpacePath{std::string(scope), std::nullopt};
        if (path.starts_with(base + "/")) {
            std::string_view id = path.substr(base.size() + 1);
            if (id.empty() || id.find('/') != std::string_view::npos)
                return std::nullopt;
            return SpacePath{std::string(scope), std::string(id)};
        }
    }
    return std::nullopt;
}

// ID tokens found in storage, by their hash, with the store's ends mark read before they were: what
// storage answered holds, on every instance, until its end or until any session is ended. Only found
// tokens are kept, so made-up ones cannot fill it. Split in shards so the I/O threads seldom meet on
// one lock.
class GrantCache {
public:
    std::optional<Grant> find(const std::string& hash, std::int64_t now, std::int64_t mark) {
        Shard& s = shard(hash);
        std::shared_lock lock(s.mutex);
        auto it = s.grants.find(hash);
        if (it == s.grants.end() || it->second.first.expires <= now || it->second.second != mark)
            return std::nullopt;
        return it->second.first;
    }
    void add(const std::string& hash, const Grant& grant, std::int64_t now, std::int64_t mark) {
        Shard& s = shard(hash);
        std::lock_guard lock(s.mutex);
        if (s.grants.size() >= perShard)
            std::erase_if(s.grants, [now, mark](const auto& g) {
                return g.second.first.expires <= now || g.second.second != mark;
            });
        if (s.grants.size() >= perShard)
            s.grants.clear();
        s.grants.insert_or_assign(hash, std::pair{grant, mark});
    }

private:
    static constexpr std::size_t perShard = 4096;
    struct Shard {
        std::shared_mutex mutex; // one busy account's token is looked up by every thread at once
        std::unordered_map<std::string, std::pair<Grant, std::int64_t>> grants;
    };
    Shard& shard(const std::string& hash) { return shards_[std::hash<std::string>{}(hash) % 16]; }
    Shard shards_[16];
};

} // namespace

struct TeamServer::Impl {
    ServerConfig config;
    Clock now;
    CertificateFiles certs;
    std::unique_ptr<ServerLog> log;
    std::unique_ptr<LibraryStore> store;
    std::unique_ptr<GoogleTokens> google;
    // What the password check of an unknown account runs against, so it costs what a known one does.
    std::string decoyHash;
    // Credentials::passwordMark of each account's password, by account.
    std::unordered_map<std::string, std::string> passwordMarks;
    std::unique_ptr<WorkQueue> work;
    std::unique_ptr<WorkQueue> hashing;
    std::unique_ptr<HttpEdge> edge;
    GrantCache grants;
    // The last list text made for each space and account, with the rows it was made from.
    std::shared_mutex listTextsMutex;
    std::unordered_map<std::string, std::pair<LibraryStore::Rows, std::string>> listTexts;
    int port = 0;

    void handle(HttpRequest&& req, HttpEdge::Respond respond);
    void admitBody(const HttpRequest& head, HttpEdge::Decide decide);
    HttpResponse route(const HttpRequest& req);
    HttpResponse storageFailure(std::string_view operation, const Error& e);
    Result<std::optional<Caller>> authenticate(const HttpRequest& req);
    bool current(const Account& account, const Grant& grant) const;
    Result<void> endSession(const Grant& grant, std::string_view reason);
    HttpResponse signOut(const HttpRequest& req);
    HttpResponse me(const HttpRequest& req);
    HttpResponse accounts(const HttpRequest& req);
    std::string_view allowed(const std::string& path) const;
    HttpResponse list(const HttpRequest& req, const std::string& scope);
    HttpResponse upload(const HttpRequest& req, const std::string& scope);
    HttpResponse fetch(const HttpRequest& req, const std::string& scope, const std::string& id);
    HttpResponse withdraw(const HttpRequest& req, const std::string& scope, const std::string& id);
    HttpResponse token(const HttpRequest& req);
    void signIn(const HttpRequest& req, HttpEdge::Respond respond);
    HttpResponse finishSignIn(const HttpRequest& req, const std::string& account, const Account* found,
                              bool matched);
    HttpResponse refuseSignIn(const HttpRequest& req, const std::string& account, std::string_view reason,
                              std::int64_t wait = 0);
    Result<Json> issue(const Account& account, const Grant& session);
};

HttpResponse TeamServer::Impl::storageFailure(std::string_view operation, const Error& e) {
    log->write(now(), "storage failure", Json{{"operation", operation}, {"error", e.text}});
    if (e.text.starts_with(storageUnreachable)) {
        HttpResponse r = error(503, "storage is out of reach; try again shortly");
        r.headers.emplace_back("Retry-After", "5");
        return r;
    }
    return error(500, "storage failure");
}

namespace {

// The token of "Bearer <token>", the scheme in any letter case; empty when there is none.
std::string_view bearerToken(std::string_view header) {
    constexpr std::string_view scheme = "bearer";
    if (header.size() <= scheme.size() || Ascii::lower(header.substr(0, scheme.size())) != scheme ||
        header[scheme.size()] != ' ')
        return {};
    std::string_view token = header.substr(scheme.size());
    token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
    if (token.size() > 16000 || !visibleAscii(token))
        return {};
    return token;
}

} // namespace

// Whether a session still stands for the account as configured now: a new password ends it.
bool TeamServer::Impl::current(const Account& account, const Grant& grant) const {
    auto mark = passwordMarks.find(account.account);
    return mark != passwordMarks.end() && mark->second == grant.password;
}

Result<void> TeamServer::Impl::endSession(const Grant& grant, std::string_view reason) {
    auto ended = store->endFamily(grant.family);
    if (!ended)
        return fail(ended.error());
    if (*ended)
        log->write(now(), "session ended", Json{{"account", grant.account}, {"reason", reason}});
    return {};
}

Result<std::optional<Caller>> TeamServer::Impl::authenticate(const HttpRequest& req) {
    std::optional<Caller> none;
    std::int64_t t = now();
    // Every refusal answers the same 401; only the log says why.
    auto refuse = [&](std::string_view reason) -> Result<std::optional<Caller>> {
        log->write(t, "token refused", Json{{"reason", reason}, {"address", req.address}});
        return none;
    };
    std::string_view token = bearerToken(req.authorization);
    if (token.empty())
        return refuse(req.authorization.empty() ? "no token" : "not a bearer token");
    if (std::count(token.begin(), token.end(), '.') == 2) {
        if (!google)
            return refuse("Google tokens not configured");
        std::string_view why;
        auto identity = google->verify(token, t, &why);
        if (!identity)
            return refuse(why);
        const Account* account = config.find(identity->email);
        if (!account)
            return refuse("not a team account");
        return std::optional<Caller>(Caller{account, identity->expires});
    }
    std::string hash = Credentials::tokenHash(token);
    // Read before the token, so a session ended meanwhile leaves no entry that looks current.
    auto mark = store->endsMark();
    if (!mark)
        return fail(mark.error());
    auto grant = grants.find(hash, t, *mark);
    if (!grant) {
        auto stored = store->findAccess(hash);
        if (!stored)
            return fail(stored.error());
        if (!*stored)
            return refuse("unknown token");
        if ((*stored)->expires <= t)
            return refuse("expired");
        grant = **stored;
        grants.add(hash, *grant, t, *mark);
    }
    const Account* account = config.find(grant->account);
    if (!account)
        return refuse("account removed");
    if (!current(*account, *grant))
        return refuse("password changed");
    return std::optional<Caller>(Caller{account, grant->expires, grant->family});
}

// Each handler starts by knowing its caller; storage failing there is a 500 like any other.
#define CALLER(req)                                                                                          \
    auto signedIn = authenticate(req);                                                                       \
    if (!signedIn)                                                                                           \
        return storageFailure("authenticate", signedIn.error());                                             \
    if (!*signedIn)                                                                                          \
        return error(401, "not signed in");                                                                  \
    const Caller& caller = **signedIn

HttpResponse TeamServer::Impl::me(const HttpRequest& req) {
    CALLER(req);
    return json(200, Json{{"role", roleName(caller.account->role)},
                          {"author", caller.account->author},
                          {"expires", caller.expires},
                          {"account", caller.account->account}});
}

// Only for those signed in: the list names every account, which is half of what a guesser needs.
HttpResponse TeamServer::Impl::accounts(const HttpRequest& req) {
    CALLER(req);
    (void)caller;
    Json list = Json::array();
    for (const auto& a : config.accounts)
        if (!a.passwordHash.empty())
            list.push_back(Json{{"account", a.account}, {"author", a.author}});
    return json(200, Json{{"accounts", std::move(list)}});
}

HttpResponse TeamServer::Impl::list(const HttpRequest& req, const std::string& scope) {
    CALLER(req);
    auto copies = store->list(scope, caller.account->team);
    if (!copies)
        return storageFailure("list", copies.error());
    // Rows the store keeps are answered with the text made from them before, for the same caller.
    const LibraryStore::Rows& rows = *copies;
    std::string key = scope + '\n' + caller.account->account;
    {
        std::shared_lock lock(listTextsMutex);
        if (auto known = listTexts.find(key); known != listTexts.end() && known->second.first == rows)
            return HttpResponse{200, "application/json", known->second.second, {}};
    }
    // Written directly: the list is the most asked-for reply, and a document tree per row cost more
    // than the query. The bytes are those JsonText::write gives.
    std::string out;
    out.reserve(64 + rows->size() * 256);
    out += "{\"scope\":";
    appendString(out, scope);
    out += ",\"items\":[";
    for (const auto& c : *rows) {
        out += out.back() == '[' ? "{\"id\":" : ",{\"id\":";
        appendString(out, c.id);
        for (auto [key, value] : {std::pair{",\"name\":", &c.name},
                                  {",\"kind\":", &c.kind},
                                  {",\"author\":", &c.author},
                                  {",\"digest\":", &c.digest}}) {
            out += key;
            appendString(out, *value);
        }
        out += ",\"size\":" + std::to_string(c.size) + ",\"time\":" + std::to_string(c.time);
        out += c.account == caller.account->account ? ",\"mine\":true}" : ",\"mine\":false}";
    }
    out += "]}";
    // Only rows the store holds on to come back the same; others would only fill the table.
    if (rows.use_count() > 1) {
        std::unique_lock lock(listTextsMutex);
        if (listTexts.size() >= 4096)
            listTexts.clear();
        listTexts[key] = {rows, out};
    }
    return HttpResponse{200, "application/json", std::move(out), {}};
}

HttpResponse TeamServer::Impl::upload(const HttpRequest& req, const std::string& scope) {
    CALLER(req);
    if (caller.account->role == Role::Reader)
        return error(403, "readers cannot share");
    // A large body is on disk once its last bytes are written (its digest then known); mapped, it is
    // read in place by the check and by storage.
    std::string_view body = req.body;
    MappedFile mapped;
    std::optional<std::string> fileDigest;
    if (req.file) {
        fileDigest = req.file->digest();
        if (!fileDigest)
            return storageFailure("upload", Error{"cannot write the received body"});
        if (!mapped.open(*req.file))
            return storageFailure("upload", Error{"cannot map the received body"});
        body = mapped.bytes();
    }
    if (body.size() > CopyCheck::limit)
        return error(413, "a shared copy is at most 24 MiB");
    CopyCheck::Found found;
    if (auto problem = CopyCheck::problem(body, found))
        return error(400, *problem);

    CopyInfo info;
    info.id = Credentials::randomId();
    info.scope = scope;
    info.team = caller.account->team;
    info.account = caller.account->account;
    info.author = caller.account->author;
    info.name = std::move(found.name);
    info.kind = std::move(found.kind);
    info.digest = fileDigest ? std::move(*fileDigest) : Digest::download(body);
    info.size = static_cast<std::int64_t>(body.size());
    info.time = now();
    if (auto added = store->addCopy(info, body, req.file ? req.file->fd : -1); !added)
        return storageFailure("upload", added.error());
    return json(201, Json{{"id", info.id}, {"digest", info.digest}});
}

HttpResponse TeamServer::Impl::fetch(const HttpRequest& req, const std::string& scope,
                                     const std::string& id) {
    CALLER(req);
    if (!isId(id))
        return error(400, "an id is 32 lower-case hexadecimal digits");
    auto copy = store->fetch(scope, id, caller.account->team);
    if (!copy)
        return storageFailure("fetch", copy.error());
    if (!*copy)
        return error(404, "no such copy");
    auto& [info, body] = **copy;
    HttpResponse r{200, "application/json", std::move(body.bytes), {{"X-Content-Digest", info.digest}}, {}};
    r.file = std::move(body.file);
    return r;
}

HttpResponse TeamServer::Impl::withdraw(const HttpRequest& req, const std::string& scope,
                                        const std::string& id) {
    CALLER(req);
    if (caller.account->role == Role::Reader)
        return error(403, "readers cannot withdraw");
    if (!isId(id))
        return error(400, "an id is 32 lower-case hexadecimal digits");
    auto info = store->find(scope, id, scope == "team" ? caller.account->team : std::string());
    if (!info)
        return storageFailure("withdraw", info.error());
    if (!*info)
        return error(404, "no such copy");
    // A public copy is seen by every team, but only the team that shared it takes it back.
    if ((*info)->team != caller.account->team)
        return error(403, "only the team that shared a copy withdraws it");
    if (caller.account->role == Role::Publisher && (*info)->account != caller.account->account)
        return error(403, "publishers withdraw only their own copies");
    auto removed = store->removeCopy(id);
    if (!removed)
        return storageFailure("withdraw", removed.error());
    if (!*removed)
        return error(404, "no such copy");
    return json(200, Json{{"id", id}, {"withdrawn", true}});
}

Result<Json> TeamServer::Impl::issue(const Account& account, const Grant& session) {
    std::int64_t t = now();
    std::string refresh = Credentials::randomToken();
    std::string id = Credentials::randomToken();
    // An ID token never outlives the session it came from.
    std::int64_t sessionEnd = t + config.sessionSeconds;
    std::int64_t accessEnd = std::min(t + config.accessSeconds, sessionEnd);
    if (auto r =
            store->addSession(Credentials::tokenHash(refresh), {account.account, sessionEnd, session.family});
        !r)
        return fail(r.error());
    if (auto r = store->addAccess(Credentials::tokenHash(id), {account.account, accessEnd, session.family});
        !r)
        return fail(r.error());
    return Json{{"access_token", id},
                {"expires_in", std::to_string(accessEnd - t)},
                {"token_type", "Bearer"},
                {"refresh_token", refresh},
                {"id_token", id},
                {"user_id", account.account},
                {"project_id", config.projectId}};
}

HttpResponse TeamServer::Impl::token(const HttpRequest& req) {
    if (queryValue(req, "key") != config.apiKey)
        return tokenError("API key not valid. Please pass a valid API key.");
    if (req.body.size() > smallLimit)
        return tokenError("INVALID_ARGUMENT");
    auto form = parseForm(req.body);
    if (!form)
        return tokenError("INVALID_ARGUMENT");
    if ((*form)["grant_type"] != "refresh_token")
        return tokenError("INVALID_GRANT_TYPE");
    const std::string& refresh = (*form)["refresh_token"];
    if (refresh.empty())
        return tokenError("MISSING_REFRESH_TOKEN");
    std::int64_t t = now();
    if (auto purged = store->purge(t, t - expiredMemory, t - SignInBrake::memory); !purged)
        return storageFailure("purge", purged.error());
    auto taken = store->takeSession(Credentials::tokenHash(refresh));
    if (!taken)
        return storageFailure("refresh", taken.error());
    if (taken->kind == Taken::Kind::Reused)
        log->write(t, "session ended", Json{{"reason", "refresh token reused"}});
    if (taken->kind != Taken::Kind::Spent)
        return tokenError("INVALID_REFRESH_TOKEN");
    const Grant& grant = taken->grant;
    if (grant.expires <= t)
        return tokenError("TOKEN_EXPIRED");
    const Account* account = config.find(grant.account);
    if (!account) {
        if (auto ended = endSession(grant, "account removed"); !ended)
            return storageFailure("refresh", ended.error());
        return tokenError("USER_NOT_FOUND");
    }
    if (!current(*account, grant)) {
        if (auto ended = endSession(grant, "password changed"); !ended)
            return storageFailure("refresh", ended.error());
        return tokenError("TOKEN_EXPIRED");
    }
    auto issued = issue(*account, grant);
    if (!issued)
        return storageFailure("refresh", issued.error());
    return json(200, *issued);
}

HttpResponse TeamServer::Impl::refuseSignIn(const HttpRequest& req, const std::string& account,
                                            std::string_view reason, std::int64_t wait) {
    log->write(now(), "sign-in refused",
               Json{{"account", account}, {"address", req.address}, {"reason", reason}});
    if (wait <= 0)
        return error(401, "wrong account or password");
    HttpResponse r = error(429, "too many failed sign-ins; try again later");
    r.headers.emplace_back("Retry-After", std::to_string(wait));
    return r;
}

void TeamServer::Impl::signIn(const HttpRequest& req, HttpEdge::Respond respond) {
    auto body = JsonText::parse(req.body);
    const Json* account = body ? JsonText::member(*body, "account") : nullptr;
    const Json* password = body ? JsonText::member(*body, "password") : nullptr;
    if (!account || !account->is_string() || !password || !password->is_string())
        return respond(error(400, "\"account\" and \"password\" are required"));
    std::string name = Ascii::lower(account->get<std::string>());
    // Both brakes are asked before the password is looked at, so a guess made too soon costs nothing.
    // The account's does not hold back an address it was signed in from before: guesses made
    // elsewhere do not lock its owner out.
    std::int64_t t = now();
    std::int64_t wait = 0;
    for (const std::string& key : {"address:" + req.address, "account:" + name}) {
        auto f = store->failures(key);
        if (!f)
            return respond(storageFailure("sign-in", f.error()));
        std::int64_t more = SignInBrake::wait(*f, t);
        if (more > wait && key.starts_with("account:")) {
            auto known = store->knownAddress(name, req.address);
            if (!known)
                return respond(storageFailure("sign-in", known.error()));
            if (*known)
                more = 0;
        }
        wait = std::max(wait, more);
    }
    if (wait > 0)
        return respond(refuseSignIn(req, name, "braked", wait));
    const Account* found = config.find(name);
    std::string stored = found && !found->passwordHash.empty() ? found->passwordHash : decoyHash;
    auto job = [this, req, name, found, stored, password = password->get<std::string>(), respond]() {
        bool matched = Credentials::checkPassword(password, stored) && stored != decoyHash;
        // The rest touches storage: back to the workers, so the hashing threads only hash.
        if (!work->submit([this, req, name, found, matched, respond] {
                respond(finishSignIn(req, name, found, matched));
            }))
            respond(error(503, "the server is busy; try again shortly"));
    };
    if (!hashing->submit(job)) {
        HttpResponse busy = error(503, "the server is busy; try again shortly");
        busy.headers.emplace_back("Retry-After", "1");
        respond(std::move(busy));
    }
}

HttpResponse TeamServer::Impl::finishSignIn(const HttpRequest& req, const std::string& name,
                                            const Account* found, bool matched) {
    std::int64_t t = now();
    if (!matched) {
        for (const std::string& key : {"account:" + name, "address:" + req.address})
            if (auto f = store->addFailure(key, t, t - SignInBrake::memory); !f)
                return storageFailure("sign-in", f.error());
        return refuseSignIn(req, name, found ? "wrong password" : "unknown account");
    }
    if (auto cleared = store->clearFailures("account:" + name); !cleared)
        return storageFailure("sign-in", cleared.error());
    if (auto known = store->rememberAddress(name, req.address, t); !known)
        return storageFailure("sign-in", known.error());
    if (auto purged = store->purge(t, t - expiredMemory, t - SignInBrake::memory); !purged)
        return storageFailure("purge", purged.error());
    std::string refresh = Credentials::randomToken();
    Grant session{found->account, t + config.sessionSeconds, Credentials::randomId(), {}};
    if (auto begun = store->addFamily(session.family, found->account, passwordMarks.at(found->account),
                                      session.expires);
        !begun)
        return storageFailure("sign-in", begun.error());
    if (auto added = store->addSession(Credentials::tokenHash(refresh), session); !added)
        return storageFailure("sign-in", added.error());
    return json(200, Json{{"token", refresh}, {"apiKey", config.apiKey}});
}

// Ends the caller's session: every refresh and ID token of its family, named by any one of its
// ID tokens or its refresh token.
HttpResponse TeamServer::Impl::signOut(const HttpRequest& req) {
    std::string_view token = bearerToken(req.authorization);
    if (token.empty())
        return error(401, "not signed in");
    std::string hash = Credentials::tokenHash(token);
    std::optional<std::string> family;
    auto access = store->findAccess(hash);
    if (!access)
        return storageFailure("sign-out", access.error());
    if (*access && (*access)->expires > now())
        family = (*access)->family;
    else {
        auto session = store->sessionFamily(hash);
        if (!session)
            return storageFailure("sign-out", session.error());
        family = *session;
    }
    if (!family)
        return error(401, "not signed in");
    auto ended = store->endFamily(*family);
    if (!ended)
        return storageFailure("sign-out", ended.error());
    if (!*ended)
        return error(401, "not signed in");
    log->write(now(), "session ended", Json{{"reason", "signed out"}});
    return json(200, Json{{"signedOut", true}});
}

HttpResponse TeamServer::Impl::route(const HttpRequest& req) {
    const std::string& m = req.method;
    const std::string& path = req.path;
    if (m == "GET") {
        for (const auto& file : siteFiles()) {
            if (path == file.path || (path == "/" && file.path == "/index.html")) {
                HttpResponse r{200, std::string(file.type), std::string(file.body), {}};
                r.headers = {{"Content-Security-Policy",
                              "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                              "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                             {"Referrer-Policy", "no-referrer"}};
                return r;
            }
        }
        if (path == "/config.json")
            return json(200, Json{{"projectId", config.projectId},
                                  {"hkdfLabel", config.hkdfLabel},
                                  {"localSignIn", config.localSignIn}});
        if (path == "/v1/accounts" && config.localSignIn)
            return accounts(req);
        if (path == "/v1/me")
            return me(req);
    }
    if (m == "POST" && path == "/v1/token" && config.localSignIn)
        return token(req);
    if (m == "POST" && path == "/v1/signout")
        return signOut(req);
    if (auto space = spacePath(path)) {
        if (!space->id && m == "GET")
            return list(req, space->scope);
        if (!space->id && m == "POST")
            return upload(req, space->scope);
        if (space->id && m == "GET")
            return fetch(req, space->scope, *space->id);
        if (space->id && m == "DELETE")
            return withdraw(req, space->scope, *space->id);
    }
    static const std::string_view known[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                             "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    if (std::find(std::begin(known), std::end(known), m) == std::end(known))
        return error(501, "method not implemented");
    if (std::string_view allow = allowed(path); !allow.empty()) {
        HttpResponse r = error(405, "method not allowed");
        r.headers.emplace_back("Allow", std::string(allow));
        return r;
    }
    return error(404, "not found");
}

// The methods a path answers, for a 405; empty for a path that is not there.
std::string_view TeamServer::Impl::allowed(const std::string& path) const {
    bool local = config.localSignIn;
    if (path == "/v1/signout" || (local && (path == "/v1/token" || path == "/v1/signin")))
        return "POST";
    if (auto space = spacePath(path))
        return space->id ? "GET, DELETE" : "GET, POST";
    if (path == "/" || path == "/config.json" || path == "/v1/me" || (local && path == "/v1/accounts"))
        return "GET";
    for (const auto& file : siteFiles())
        if (path == file.path)
            return "GET";
    return {};
}

void TeamServer::Impl::handle(HttpRequest&& req, HttpEdge::Respond respond) {
    // A read that cannot wait on anything is answered where its bytes are: handing it to a worker
    // and back costs more than the read.
    if (req.method == "GET" && store->quickReads())
        return respond(route(req));
    // Everything else may wait (writes synced to disk, database round trips, hashing): the workers.
    bool queued = work->submit([this, req = std::move(req), respond]() mutable {
        if (req.method == "POST" && req.path == "/v1/signin" && config.localSignIn)
            return signIn(req, respond);
        HttpResponse r = route(req);
        bool large = req.body.size() + r.body.size() > largeTransfer;
        std::string().swap(req.body);
        respond(std::move(r));
        // After the answer: closing a body file that was not kept frees its blocks, which takes a while.
        req.file.reset();
        // Each worker's allocator keeps what a large copy took; give it back so the resident size
        // returns to its base after uploads and fetches of big copies.
        if (large)
            malloc_trim(0);
    });
    if (!queued)
        respond(error(503, "the server is busy; try again shortly"));
}

// Only uploads carry large bodies; one is read only from a caller who may share, answered as the
// upload itself would be otherwise, so nobody signed in can make the server take in 24 MiB.
void TeamServer::Impl::admitBody(const HttpRequest& head, HttpEdge::Decide decide) {
    auto judge = [this](const HttpRequest& req) -> std::optional<HttpResponse> {
        auto signedIn = authenticate(req);
        if (!signedIn)
            return storageFailure("authenticate", signedIn.error());
        if (!*signedIn)
            return error(401, "not signed in");
        if ((**signedIn).account->role == Role::Reader)
            return error(403, "readers cannot share");
        return std::nullopt;
    };
    if (store->quickReads())
        return decide(judge(head));
    HttpRequest req;
    req.method = head.method;
    req.path = head.path;
    req.authorization = head.authorization;
    req.address = head.address;
    bool queued = work->submit([judge, req = std::move(req), decide] { decide(judge(req)); });
    if (!queued)
        decide(error(503, "the server is busy; try again shortly"));
}

TeamServer::TeamServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TeamServer::~TeamServer() {
    stop();
    // Jobs still queued answer connections that belong to the edge: finish them first.
    if (impl_) {
        impl_->hashing->stop();
        impl_->work->stop();
        impl_->edge.reset();
    }
}

Result<std::unique_ptr<TeamServer>> TeamServer::create(ServerConfig config, Clock clock, LogSink logSink) {
    auto impl = std::make_unique<Impl>();
    impl->now = clock ? std::move(clock) : Clock([] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    });
    impl->log = std::make_unique<ServerLog>(std::move(logSink));
    if (auto made = Files::makeFolders(config.dataFolder, 0700); !made)
        return fail(made.error());
    auto certs = Certificates::ensure(config.dataFolder / "tls", config.hostNames);
    if (!certs)
        return fail(certs.error());
    impl->certs = *certs;
    int cores = std::max(2, static_cast<int>(availableCores()));
    int workers = std::max(4, cores);
    // The I/O threads read SQLite themselves, so each of them has a connection besides the workers'.
    auto store = config.database.empty()
                     ? LibraryStore::openFile(config.dataFolder / "library.sqlite", workers + cores)
                     : LibraryStore::openDatabase(config.database, workers);
    if (!store) {
        impl->log->write(impl->now(), "storage failure",
                         Json{{"operation", "open"}, {"error", store.error().text}});
        return fail(store.error());
    }
    impl->store = std::move(*store);
    impl->store->spoolIn(config.dataFolder);
    if (!config.googleKeysFile.empty())
        impl->google = std::make_unique<GoogleTokens>(config.googleKeysFile, config.projectId);
    int iterations = 600000;
    for (const auto& a : config.accounts)
        if (auto n = Credentials::iterations(a.passwordHash))
            iterations = *n;
    impl->decoyHash = Credentials::hashPassword(Credentials::randomToken(), iterations);
    for (const auto& a : config.accounts)
        impl->passwordMarks[a.account] = Credentials::passwordMark(a.passwordHash);
    // Sessions of accounts no longer configured end now, so adding an account back later, even
    // with its old password, does not bring them back.
    auto holders = impl->store->sessionAccounts();
    if (!holders)
        return fail(holders.error());
    for (const auto& account : *holders)
        if (!config.find(account))
            if (auto ended = impl->store->endAccount(account); !ended)
                return fail(ended.error());
    impl->work = std::make_unique<WorkQueue>(workers, 4096);
    // A quarter of the cores at most hash passwords, and few wait: the rest are refused as busy.
    int hashers = std::max(1, cores / 4);
    impl->hashing = std::make_unique<WorkQueue>(hashers, static_cast<std::size_t>(hashers) * 4);
    EdgeLimits limits;
    limits.connectionsPerAddress = static_cast<std::size_t>(config.connectionsPerAddress);
    limits.threadsPerContext = config.threadsPerLoop;
    limits.trustedProxies = config.trustedProxies;
    limits.spoolFolder = config.dataFolder.string();
    limits.spoolKept = impl->store->keepsBodyFiles();
    limits.minReadRate = static_cast<std::size_t>(std::max(1, config.minReadRate));
    limits.memoryBudget = static_cast<std::size_t>(std::max<std::int64_t>(0, config.memoryBudget));
    Impl* self = impl.get();
    limits.slowReader = [self](const std::string& address) {
        self->log->write(self->now(), "slow reader dropped", Json{{"address", address}});
    };
    auto edge = HttpEdge::create(
        impl->certs.cert.string(), impl->certs.key.string(), limits,
        [](const std::string& method, const std::string& path) -> std::size_t {
            if (method != "POST")
                return 0;
            if (path == "/v1/signin" || path == "/v1/token")
                return smallLimit;
            return spacePath(path) ? CopyCheck::limit : 0;
        },
        [self](const HttpRequest& head, HttpEdge::Decide decide) {
            self->admitBody(head, std::move(decide));
        },
        [self](HttpRequest&& req, HttpEdge::Respond respond) {
            self->handle(std::move(req), std::move(respond));
        });
    if (!edge)
        return fail(edge.error());
    impl->edge = std::move(*edge);
    impl->config = std::move(config);
    return std::unique_ptr<TeamServer>(new TeamServer(std::move(impl)));
}

Result<int> TeamServer::revoke(const ServerConfig& config, std::string_view account) {
    // Beside a running server: its files are left alone, and its instances see the end at once
    // through the store's ends mark.
    auto store = config.database.empty()
                     ? LibraryStore::openFile(config.dataFolder / "library.sqlite", 1, false)
                     : LibraryStore::openDatabase(config.database, 1);
    if (!store)
        return fail(store.error());
    return (*store)->endAccount(std::string(account));
}

const CertificateFiles& TeamServer::certificates() const {
    return impl_->certs;
}

Result<int> TeamServer::bind() {
    auto port = impl_->edge->bind(impl_->config.address, impl_->config.port);
    if (port)
        impl_->port = *port;
    return port;
}

void TeamServer::run() {
    impl_->log->write(impl_->now(), "start",
                      Json{{"address", impl_->config.address},
                           {"port", impl_->port},
                           {"storage", impl_->config.database.empty() ? "sqlite" : "postgresql"}});
    impl_->edge->run();
}

void TeamServer::stop() {
    if (impl_ && impl_->edge)
        impl_->edge->stop();
}

} // namespace morvo::team
