#include "team_server.h"

#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "credentials.h"
#include "google_tokens.h"
#include "library_store.h"
#include "site_files.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <regex>

namespace morvo::team {
namespace {

// The largest shared copy, and so the largest request body.
constexpr size_t copyLimit = 25165824;
// The most a sign-in or token request may carry.
constexpr size_t smallLimit = 32768;
// A refresh token that ended keeps answering "expired" for this long before it is forgotten.
constexpr std::int64_t expiredMemory = 30 * 86400;

const std::regex& idPattern() {
    static const std::regex p("^[a-f0-9]{32}$");
    return p;
}

void sendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(JsonText::write(body), "application/json");
}

void sendError(httplib::Response& res, int status, std::string_view message) {
    sendJson(res, status, Json{{"error", message}});
}

// Replies of the token service follow the shape its clients already read.
void sendTokenError(httplib::Response& res, std::string_view message) {
    sendJson(res, 400, Json{{"error", {{"code", 400}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}});
}

// application/x-www-form-urlencoded, strictly: every pair has "=", no name twice.
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view pair = body.substr(start, end - start);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos) return std::nullopt;
            std::string name = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
            std::string value = httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
            if (!out.emplace(std::move(name), std::move(value)).second) return std::nullopt;
        }
        start = end + 1;
    }
    return out;
}

// The query of the request target, read apart from the body's own fields.
std::string queryValue(const httplib::Request& req, std::string_view name) {
    size_t q = req.target.find('?');
    if (q == std::string::npos) return {};
    auto form = parseForm(std::string_view(req.target).substr(q + 1));
    if (!form) return {};
    auto it = form->find(std::string(name));
    return it == form->end() ? std::string() : it->second;
}

bool visibleAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

size_t codePoints(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

struct Caller {
    const Account* account = nullptr;
    std::int64_t expires = 0;
};

} // namespace

struct TeamServer::Impl {
    ServerConfig config;
    Clock now;
    CertificateFiles certs;
    std::unique_ptr<LibraryStore> store;
    std::unique_ptr<GoogleTokens> google;
    std::unique_ptr<httplib::SSLServer> http;
    enum { Idle, Running, Stopped };
    std::atomic<int> state{Idle};
    std::atomic<bool> served{false};

    void routes();
    std::optional<Caller> authenticate(const httplib::Request& req);
    void me(const httplib::Request& req, httplib::Response& res);
    void list(const httplib::Request& req, httplib::Response& res, const std::string& scope);
    void upload(const httplib::Request& req, httplib::Response& res, const std::string& scope);
    void fetch(const httplib::Request& req, httplib::Response& res, const std::string& scope, const std::string& id);
    void withdraw(const httplib::Request& req, httplib::Response& res, const std::string& scope, const std::string& id);
    void token(const httplib::Request& req, httplib::Response& res);
    void signIn(const httplib::Request& req, httplib::Response& res);
    Result<Json> issue(const Account& account);
};

std::optional<Caller> TeamServer::Impl::authenticate(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string_view token = std::string_view(header).substr(prefix.size());
    if (token.size() > 16000 || !visibleAscii(token)) return std::nullopt;
    std::int64_t t = now();
    if (std::count(token.begin(), token.end(), '.') == 2) {
        if (!google) return std::nullopt;
        auto identity = google->verify(token, t);
        if (!identity) return std::nullopt;
        const Account* account = config.find(identity->email);
        if (!account) return std::nullopt;
        return Caller{account, identity->expires};
    }
    auto grant = store->findAccess(Credentials::tokenHash(token));
    if (!grant || !*grant || (*grant)->expires <= t) return std::nullopt;
    const Account* account = config.find((*grant)->account);
    if (!account) return std::nullopt;
    return Caller{account, (*grant)->expires};
}

void TeamServer::Impl::me(const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req);
    if (!caller) return sendError(res, 401, "not signed in");
    sendJson(res, 200,
             Json{{"role", roleName(caller->account->role)},
                  {"author", caller->account->author},
                  {"expires", caller->expires},
                  {"account", caller->account->account}});
}

void TeamServer::Impl::list(const httplib::Request& req, httplib::Response& res, const std::string& scope) {
    auto caller = authenticate(req);
    if (!caller) return sendError(res, 401, "not signed in");
    auto copies = store->list(scope, caller->account->team);
    if (!copies) return sendError(res, 500, "storage failure");
    Json items = Json::array();
    for (const auto& c : *copies) {
        items.push_back(Json{{"id", c.id},
                             {"name", c.name},
                             {"kind", c.kind},
                             {"author", c.author},
                             {"digest", c.digest},
                             {"size", c.size},
                             {"time", c.time},
                             {"mine", c.account == caller->account->account}});
    }
    sendJson(res, 200, Json{{"scope", scope}, {"items", std::move(items)}});
}

void TeamServer::Impl::upload(const httplib::Request& req, httplib::Response& res, const std::string& scope) {
    auto caller = authenticate(req);
    if (!caller) return sendError(res, 401, "not signed in");
    if (caller->account->role == Role::Reader) return sendError(res, 403, "readers cannot share");
    if (req.body.size() > copyLimit) return sendError(res, 413, "a shared copy is at most 24 MiB");
    auto doc = JsonText::parse(req.body);
    if (!doc || !doc->is_object()) return sendError(res, 400, "the body is not a JSON object");
    const Json* kind = JsonText::member(*doc, "kind");
    const Json* model = JsonText::member(*doc, "model");
    const Json* name = JsonText::member(*doc, "name");
    const Json* png = JsonText::member(*doc, "png");
    if (!kind || !kind->is_string() ||
        (*kind != "native" && *kind != "sdk" && *kind != "sprite"))
        return sendError(res, 400, "\"kind\" must be \"native\", \"sdk\" or \"sprite\"");
    if (!model || !model->is_object()) return sendError(res, 400, "\"model\" must be an object");
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty() ||
        codePoints(name->get_ref<const std::string&>()) > 200)
        return sendError(res, 400, "\"name\" must be a text of 1 to 200 characters");
    if (png && !png->is_string()) return sendError(res, 400, "\"png\" must be a text");

    CopyInfo info;
    info.id = Credentials::randomId();
    info.scope = scope;
    info.team = caller->account->team;
    info.account = caller->account->account;
    info.author = caller->account->author;
    info.name = name->get<std::string>();
    info.kind = kind->get<std::string>();
    info.digest = Digest::download(req.body);
    info.size = static_cast<std::int64_t>(req.body.size());
    info.time = now();
    if (!store->addCopy(info, asBytes(req.body))) return sendError(res, 500, "storage failure");
    sendJson(res, 201, Json{{"id", info.id}, {"digest", info.digest}});
}

void TeamServer::Impl::fetch(const httplib::Request& req, httplib::Response& res, const std::string& scope,
                             const std::string& id) {
    auto caller = authenticate(req);
    if (!caller) return sendError(res, 401, "not signed in");
    if (!std::regex_match(id, idPattern())) return sendError(res, 400, "an id is 32 lower-case hexadecimal digits");
    auto info = store->find(scope, id, caller->account->team);
    if (!info) return sendError(res, 500, "storage failure");
    if (!*info) return sendError(res, 404, "no such copy");
    auto body = store->body(id);
    if (!body) return sendError(res, 500, "storage failure");
    if (!*body) return sendError(res, 404, "no such copy");
    res.status = 200;
    res.set_header("X-Content-Digest", (*info)->digest);
    res.set_content(reinterpret_cast<const char*>((*body)->data()), (*body)->size(), "application/json");
}

void TeamServer::Impl::withdraw(const httplib::Request& req, httplib::Response& res, const std::string& scope,
                                const std::string& id) {
    auto caller = authenticate(req);
    if (!caller) return sendError(res, 401, "not signed in");
    if (caller->account->role == Role::Reader) return sendError(res, 403, "readers cannot withdraw");
    if (!std::regex_match(id, idPattern())) return sendError(res, 400, "an id is 32 lower-case hexadecimal digits");
    auto info = store->find(scope, id, caller->account->team);
    if (!info) return sendError(res, 500, "storage failure");
    if (!*info) return sendError(res, 404, "no such copy");
    if (caller->account->role == Role::Publisher && (*info)->account != caller->account->account)
        return sendError(res, 403, "publishers withdraw only their own copies");
    auto removed = store->removeCopy(id);
    if (!removed) return sendError(res, 500, "storage failure");
    if (!*removed) return sendError(res, 404, "no such copy");
    sendJson(res, 200, Json{{"id", id}, {"withdrawn", true}});
}

Result<Json> TeamServer::Impl::issue(const Account& account) {
    std::int64_t t = now();
    std::string refresh = Credentials::randomToken();
    std::string id = Credentials::randomToken();
    if (auto r = store->addSession(Credentials::tokenHash(refresh), {account.account, t + config.sessionSeconds}); !r)
        return fail(r.error());
    if (auto r = store->addAccess(Credentials::tokenHash(id), {account.account, t + config.accessSeconds}); !r)
        return fail(r.error());
    return Json{{"access_token", id},
                {"expires_in", std::to_string(config.accessSeconds)},
                {"token_type", "Bearer"},
                {"refresh_token", refresh},
                {"id_token", id},
                {"user_id", account.account},
                {"project_id", config.projectId}};
}

void TeamServer::Impl::token(const httplib::Request& req, httplib::Response& res) {
    if (queryValue(req, "key") != config.apiKey) return sendTokenError(res, "API key not valid. Please pass a valid API key.");
    if (req.body.size() > smallLimit) return sendTokenError(res, "INVALID_ARGUMENT");
    auto form = parseForm(req.body);
    if (!form) return sendTokenError(res, "INVALID_ARGUMENT");
    if ((*form)["grant_type"] != "refresh_token") return sendTokenError(res, "INVALID_GRANT_TYPE");
    const std::string& refresh = (*form)["refresh_token"];
    if (refresh.empty()) return sendTokenError(res, "MISSING_REFRESH_TOKEN");
    std::int64_t t = now();
    if (!store->purge(t, t - expiredMemory)) return sendError(res, 500, "storage failure");
    auto grant = store->takeSession(Credentials::tokenHash(refresh));
    if (!grant) return sendError(res, 500, "storage failure");
    if (!*grant) return sendTokenError(res, "INVALID_REFRESH_TOKEN");
    if ((*grant)->expires <= t) return sendTokenError(res, "TOKEN_EXPIRED");
    const Account* account = config.find((*grant)->account);
    if (!account) return sendTokenError(res, "USER_NOT_FOUND");
    auto issued = issue(*account);
    if (!issued) return sendError(res, 500, "storage failure");
    sendJson(res, 200, *issued);
}

void TeamServer::Impl::signIn(const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > smallLimit) return sendError(res, 413, "too large");
    auto body = JsonText::parse(req.body);
    const Json* account = body ? JsonText::member(*body, "account") : nullptr;
    const Json* password = body ? JsonText::member(*body, "password") : nullptr;
    if (!account || !account->is_string() || !password || !password->is_string())
        return sendError(res, 400, "\"account\" and \"password\" are required");
    const Account* found = config.find(account->get<std::string>());
    if (!found || found->passwordHash.empty() ||
        !Credentials::checkPassword(password->get<std::string>(), found->passwordHash))
        return sendError(res, 401, "wrong account or password");
    std::int64_t t = now();
    if (!store->purge(t, t - expiredMemory)) return sendError(res, 500, "storage failure");
    std::string refresh = Credentials::randomToken();
    if (!store->addSession(Credentials::tokenHash(refresh), {found->account, t + config.sessionSeconds}))
        return sendError(res, 500, "storage failure");
    sendJson(res, 200, Json{{"token", refresh}, {"apiKey", config.apiKey}});
}

void TeamServer::Impl::routes() {
    auto& s = *http;
    s.set_payload_max_length(copyLimit);
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        sendError(res, res.status, res.status == 404 ? "not found" : "request refused");
        return httplib::Server::HandlerResponse::Handled;
    }));
    // Bodies are refused by their declared length before they are read; a chunked body has none,
    // and the library would read it whole before any handler could refuse it.
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Transfer-Encoding")) {
            // The unread body would be taken for the next request: end the connection.
            res.set_header("Connection", "close");
            sendError(res, 411, "a request body needs a Content-Length");
            return httplib::Server::HandlerResponse::Handled;
        }
        bool small = req.path == "/v1/signin" || req.path == "/v1/token";
        if (small && req.get_header_value<uint64_t>("Content-Length") > smallLimit) {
            sendError(res, 413, "too large");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
    });

    for (const auto& file : siteFiles()) {
        std::string path(file.path);
        s.Get(path == "/index.html" ? "/" : path, [&file](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                           "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_content(file.body.data(), file.body.size(), std::string(file.type).c_str());
        });
    }
    s.Get("/config.json", [this](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200,
                 Json{{"projectId", config.projectId}, {"hkdfLabel", config.hkdfLabel}, {"localSignIn", config.localSignIn}});
    });
    if (config.localSignIn) {
        s.Get("/v1/accounts", [this](const httplib::Request&, httplib::Response& res) {
            Json list = Json::array();
            for (const auto& a : config.accounts)
                if (!a.passwordHash.empty()) list.push_back(Json{{"account", a.account}, {"author", a.author}});
            sendJson(res, 200, Json{{"accounts", std::move(list)}});
        });
        s.Post("/v1/signin", [this](const httplib::Request& req, httplib::Response& res) { signIn(req, res); });
        s.Post("/v1/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
    }
    s.Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) { me(req, res); });
    s.Get(R"(/v1/(team|public))", [this](const httplib::Request& req, httplib::Response& res) {
        list(req, res, req.matches[1]);
    });
    s.Post(R"(/v1/(team|public))", [this](const httplib::Request& req, httplib::Response& res) {
        upload(req, res, req.matches[1]);
    });
    s.Get(R"(/v1/(team|public)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        fetch(req, res, req.matches[1], req.matches[2]);
    });
    s.Delete(R"(/v1/(team|public)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        withdraw(req, res, req.matches[1], req.matches[2]);
    });
}

TeamServer::TeamServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TeamServer::~TeamServer() { stop(); }

Result<std::unique_ptr<TeamServer>> TeamServer::create(ServerConfig config, Clock clock) {
    auto impl = std::make_unique<Impl>();
    impl->now = clock ? std::move(clock) : Clock([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    });
    if (auto made = Files::makeFolders(config.dataFolder, 0700); !made) return fail(made.error());
    auto certs = Certificates::ensure(config.dataFolder / "tls", config.hostNames);
    if (!certs) return fail(certs.error());
    impl->certs = *certs;
    auto store = LibraryStore::open(config.dataFolder / "library.sqlite");
    if (!store) return fail(store.error());
    impl->store = std::move(*store);
    if (!config.googleKeysFile.empty())
        impl->google = std::make_unique<GoogleTokens>(config.googleKeysFile, config.projectId);
    impl->http = std::make_unique<httplib::SSLServer>(impl->certs.cert.c_str(), impl->certs.key.c_str());
    if (!impl->http->is_valid()) return fail("cannot load the server certificate");
    impl->config = std::move(config);
    impl->routes();
    return std::unique_ptr<TeamServer>(new TeamServer(std::move(impl)));
}

const CertificateFiles& TeamServer::certificates() const { return impl_->certs; }

Result<int> TeamServer::bind() {
    int port = impl_->config.port;
    if (port == 0) port = impl_->http->bind_to_any_port(impl_->config.address);
    else if (!impl_->http->bind_to_port(impl_->config.address, port)) port = -1;
    if (port <= 0)
        return fail("cannot listen on " + impl_->config.address + ":" + std::to_string(impl_->config.port));
    return port;
}

void TeamServer::run() {
    int expected = Impl::Idle;
    if (impl_->state.compare_exchange_strong(expected, Impl::Running)) impl_->http->listen_after_bind();
    impl_->served = true;
}

void TeamServer::stop() {
    if (!impl_ || !impl_->http) return;
    // The listener only honours stop once its loop runs, so wait for that (or for its end).
    if (impl_->state.exchange(Impl::Stopped) != Impl::Running) return;
    while (!impl_->http->is_running() && !impl_->served) std::this_thread::yield();
    impl_->http->stop();
}

} // namespace morvo::team
