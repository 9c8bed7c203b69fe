#include "library/library_server.h"

#include "base/config.h"
#include "base/files.h"
#include "base/json.h"
#include "base/language.h"
#include "base/log.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <utility>

namespace morvo {

using namespace std::chrono;

namespace {

// A keyring clear whose failure changes nothing the user could act on now; `why` the session went.
SessionVault::Done<void> loggedClear(LogText why) {
    return [why](Result<void> cleared) {
        if (!cleared)
            Log::warning("stored session not removed", {{"because", why}, {"error", cleared.error()}});
    };
}

constexpr std::array<std::string_view, 3> endpoints = {"team", "public", "me"};
constexpr std::array<std::string_view, 3> roles = {"reader", "publisher", "editor"};
// Platform timers take at most a few weeks; longer waits are made of shorter steps.
constexpr milliseconds longestStep = hours(24);

bool assetId(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string inProgress() {
    return L("Hay una sesión en curso.", "Sign-in is already in progress.");
}
std::string invalidAccess() {
    return L("Acceso no válido o caducado.", "Access is invalid or has expired.");
}

std::string hostOf(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    if (rest.starts_with("[")) {
        size_t close = rest.find(']');
        return std::string(
            rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

std::string noConnection(const std::string& host) {
    return L("No hay conexión con " + host + ". Comprueba la red y el PC del equipo.",
             "Could not connect to " + host + ". Check your network and the team computer.");
}

// No reply from the host (refused, unknown name, timed out, TLS failure), or a gateway that could not
// reach the server behind it: worth trying again later, unlike any answer about the session.
bool unreachableReply(const HttpResult& r) {
    if (!r)
        return r.error().kind != HttpError::Kind::Cancelled && r.error().kind != HttpError::Kind::TooLarge;
    return r->status == 502 || r->status == 503 || r->status == 504;
}

// Seconds since 1970 as a time point, kept inside the clock's range.
system_clock::time_point fromSeconds(double seconds) {
    seconds = std::clamp(seconds, -8.0e9, 8.0e9);
    return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(seconds)));
}

} // namespace

struct LibraryServer::Exchange {
    std::int64_t generation = 0;
    FirebaseSession session;
    std::optional<std::string> requiredAuthor;
    bool restoring = false;
    // The last reply of this exchange was no reply at all (see unreachableReply).
    bool unreachable = false;
    Answer reply;
    std::string idToken;
    FirebaseSession next;
    // What the server confirmed, held while the renewed session is being saved.
    std::string role, author;
    std::chrono::system_clock::time_point end{};
};

std::shared_ptr<LibraryServer> LibraryServer::create(Platform platform) {
    SessionVault vault(platform.secrets);
    return create(std::move(platform), std::move(vault), Files::dataHome() / "Morvo Library");
}

std::shared_ptr<LibraryServer> LibraryServer::create(Platform platform, SessionVault vault,
                                                     std::filesystem::path support) {
    return std::shared_ptr<LibraryServer>(
        new LibraryServer(std::move(platform), std::move(vault), std::move(support)));
}

LibraryServer::LibraryServer(Platform platform, SessionVault vault, std::filesystem::path support)
    : platform_(std::move(platform)), support_(std::move(support)), vault_(std::move(vault)),
      transport_(platform_.http), address_(Config::shared().libraryServer) {}

LibraryServer::~LibraryServer() = default;

bool LibraryServer::authenticated() const {
    return !remoteToken_.empty() && expiry_ > platform_.clock->now();
}

std::string LibraryServer::label() const {
    return author_ + " · " + host();
}

std::filesystem::path LibraryServer::downloads() const {
    return support_ / "Downloads";
}

std::string LibraryServer::host() const {
    return hostOf(address_);
}

void LibraryServer::login(std::optional<std::string> requiredAuthor, Answer reply) {
    assert(platform_.main->onMainThread());
    unreachable_ = false;
    if (signIn_ || checking_ || authenticated()) {
        reply(fail(inProgress()));
        return;
    }
    signIn_ = MorvoSignIn::create(platform_);
    // The attempt may end after this object is gone; then nobody is left to answer.
    std::weak_ptr<LibraryServer> weak = weak_from_this();
    signIn_->start([weak, requiredAuthor = std::move(requiredAuthor),
                    reply = std::move(reply)](std::optional<FirebaseSession> session) mutable {
        auto self = weak.lock();
        if (!self)
            return;
        self->signIn_.reset();
        if (!session) {
            reply(fail(
                L("Inicio de sesión cancelado o incompleto.", "Sign-in was canceled or did not finish.")));
            return;
        }
        self->exchange(std::move(*session), std::move(requiredAuthor), false, std::move(reply));
    });
}

void LibraryServer::restore(std::optional<std::string> requiredAuthor, Answer reply) {
    assert(platform_.main->onMainThread());
    unreachable_ = false;
    if (signIn_ || checking_) {
        reply(fail(inProgress()));
        return;
    }
    // The keyring may take a while (an unlock prompt): a second sign-in meanwhile is in progress.
    checking_ = true;
    std::weak_ptr<LibraryServer> weak = weak_from_this();
    vault_.read([weak, generation = generation_, requiredAuthor = std::move(requiredAuthor),
                 reply = std::move(reply)](Result<std::optional<FirebaseSession>> stored) mutable {
        auto self = weak.lock();
        // Stopped meanwhile: the answer goes with the attempt, as for the exchange itself.
        if (!self || self->generation_ != generation)
            return;
        if (!stored || !*stored) {
            self->checking_ = false;
            return reply(stored ? Result<bool>(false) : Result<bool>(fail(stored.error())));
        }
        self->exchange(std::move(**stored), std::move(requiredAuthor), true, std::move(reply));
    });
}

void LibraryServer::exchange(FirebaseSession session, std::optional<std::string> requiredAuthor,
                             bool restoring, Answer reply) {
    checking_ = true;
    auto x = std::make_shared<Exchange>();
    x->generation = generation_;
    x->session = std::move(session);
    x->requiredAuthor = std::move(requiredAuthor);
    x->restoring = restoring;
    x->reply = std::move(reply);
    HttpRequest refresh = x->session.refreshRequest();
    refresh.maxBody = largestResponse;
    std::weak_ptr<LibraryServer> weak = weak_from_this();
    // The refresh token must never travel in the clear: without https this is no response at all.
    if (!refresh.url.starts_with("https://")) {
        platform_.main->post([weak, x]() mutable {
            if (auto self = weak.lock())
                self->refreshed(std::move(x), std::nullopt, {});
        });
        return;
    }
    send(std::move(refresh), Delivery::Main, [weak, x](HttpResult result) mutable {
        auto self = weak.lock();
        if (!self)
            return;
        std::optional<int> status;
        Bytes body;
        x->unreachable = unreachableReply(result);
        if (result) {
            status = result->status;
            body = std::move(result->body);
        }
        self->refreshed(std::move(x), status, std::move(body));
    });
}

void LibraryServer::refreshed(std::shared_ptr<Exchange> x, std::optional<int> status, Bytes body) {
    if (x->generation != generation_)
        return;
    auto fail_ = [this, &x](std::string text) {
        checking_ = false;
        x->reply(fail(std::move(text)));
    };
    RefreshOutcome outcome = RefreshOutcome::read(x->session, status, body);
    switch (outcome.kind) {
    case RefreshOutcome::Kind::Expired:
        // The next start must ask for a new sign-in instead of offering a dead session again.
        // If the keyring refuses the removal the dead session is offered once more at the next
        // start, is refused the same way and cleared then: nothing is lost, so the error is only logged.
        if (x->restoring)
            vault_.clear(loggedClear("expired"));
        fail_(outcome.message());
        return;
    case RefreshOutcome::Kind::RenewFailed:
        unreachable_ = x->unreachable;
        fail_(outcome.message());
        return;
    case RefreshOutcome::Kind::Invalid:
        fail_(outcome.message());
        return;
    case RefreshOutcome::Kind::Accepted:
        break;
    }
    x->idToken = std::move(outcome.idToken);
    x->next = std::move(*outcome.session);
    // As `request` sends it with a login pair (a 401 does not lock), keeping whether it was reached.
    Request me{.endpoint = "me"};
    Login target{address_, x->idToken};
    const std::string host = this->host();
    auto http = httpRequest(me, target, host);
    if (!http)
        return confirmed(std::move(x), fail(http.error()));
    std::weak_ptr<LibraryServer> weak = weak_from_this();
    send(std::move(*http), Delivery::Main, [weak, x, host](HttpResult r) mutable {
        auto self = weak.lock();
        if (!self)
            return;
        x->unreachable = unreachableReply(r);
        self->confirmed(std::move(x), reading(std::move(r), host));
    });
}

void LibraryServer::confirmed(std::shared_ptr<Exchange> x, Result<Bytes> me) {
    if (x->generation != generation_)
        return;
    auto fail_ = [this, &x](std::string text) {
        checking_ = false;
        x->reply(fail(std::move(text)));
    };
    if (!me) {
        unreachable_ = x->unreachable;
        return fail_(me.error().text);
    }
    Result<Json> parsed = JsonText::read(asText(*me));
    if (!parsed)
        return fail_(parsed.error().text);
    const Json& reply = *parsed;
    const Json* role = JsonText::member(reply, "role");
    const Json* author = JsonText::member(reply, "author");
    const Json* expires = JsonText::member(reply, "expires");
    if (!role || !role->is_string() || !author || !author->is_string() || !expires)
        return fail_(invalidAccess());
    std::optional<double> seconds = JsonText::number(*expires);
    if (!seconds)
        return fail_(invalidAccess());
    auto end = fromSeconds(*seconds);
    if (end <= platform_.clock->now())
        return fail_(invalidAccess());
    const auto& r = role->get_ref<const std::string&>();
    if (std::find(roles.begin(), roles.end(), r) == roles.end())
        return fail_(invalidAccess());
    const auto& a = author->get_ref<const std::string&>();
    if (x->requiredAuthor && *x->requiredAuthor != a)
        return fail_(L("Vuelve a entrar con la misma cuenta para recuperar el editor.",
                       "Sign in again with the same account to return to the editor."));
    x->role = r;
    x->author = a;
    x->end = end;
    if (x->restoring && x->next == x->session)
        return opened(std::move(x));
    std::weak_ptr<LibraryServer> weak = weak_from_this();
    vault_.save(x->next, [weak, x](Result<void> saved) mutable {
        auto self = weak.lock();
        if (!self || x->generation != self->generation_)
            return;
        if (!saved) {
            self->checking_ = false;
            return x->reply(fail(saved.error().text));
        }
        self->opened(std::move(x));
    });
}

void LibraryServer::opened(std::shared_ptr<Exchange> x) {
    role_ = std::move(x->role);
    author_ = std::move(x->author);
    remoteToken_ = std::move(x->idToken);
    sessionToken_ = x->next.token;
    expiry_ = x->end;
    checking_ = false;
    scheduleRenewal();
    x->reply(true);
}

void LibraryServer::arm(std::unique_ptr<Timer> LibraryServer::*slot, system_clock::time_point when,
                        void (LibraryServer::*fire)()) {
    auto delay = std::max(milliseconds(0), ceil<milliseconds>(when - platform_.clock->now()));
    std::weak_ptr<LibraryServer> weak = weak_from_this();
    if (delay > longestStep) {
        this->*slot = platform_.main->after(longestStep, [weak, slot, when, fire] {
            if (auto self = weak.lock())
                self->arm(slot, when, fire);
        });
        return;
    }
    this->*slot = platform_.main->after(delay, [weak, fire] {
        if (auto self = weak.lock())
            ((*self).*fire)();
    });
}

void LibraryServer::scheduleRenewal() {
    timer_.reset();
    renewal_.reset();
    auto remaining = expiry_ - platform_.clock->now();
    arm(&LibraryServer::timer_, expiry_, &LibraryServer::lock);
    if (remaining > shortestRenewable)
        arm(&LibraryServer::renewal_, expiry_ - renewalLead, &LibraryServer::renew);
}

void LibraryServer::renew() {
    if (remoteToken_.empty() || !authenticated())
        return;
    // A failed renewal changes nothing: the access stays open until the lock at its end.
    restore(author_, [](Result<bool> renewed) {
        if (!renewed)
            Log::warning("session not renewed", {{"error", renewed.error()}});
        else if (!*renewed)
            Log::warning("session not renewed", {{"reason", "no stored session"}});
    });
}

Result<LibraryServer::Login> LibraryServer::connection() const {
    if (authenticated())
        return Login{address_, remoteToken_};
    return fail(L("Vuelve a iniciar sesión.", "Sign in again."));
}

std::shared_ptr<HttpTask> LibraryServer::send(HttpRequest request, Delivery delivery, HttpCompletion done) {
    std::erase_if(inFlight_, [](const InFlight& f) { return f.done->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto task = transport_->send(std::move(request), delivery,
                                 [finished, done = std::move(done)](HttpResult r) mutable {
                                     finished->store(true);
                                     done(std::move(r));
                                 });
    if (task && !finished->load())
        inFlight_.push_back(InFlight{task, finished});
    return task;
}

Result<HttpRequest> LibraryServer::httpRequest(Request& call, Login& target, const std::string& host) {
    // The bearer token must never travel in the clear.
    if (!target.base.starts_with("https://"))
        return fail(noConnection(host));
    std::string base = target.base;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    HttpRequest http;
    http.method = call.method;
    http.url = base + "/v1/" + call.endpoint;
    if (call.id)
        http.url += "/" + *call.id;
    http.timeout = call.endpoint == "me" ? duration_cast<milliseconds>(meTimeout)
                                         : duration_cast<milliseconds>(requestTimeout);
    http.maxBody = largestResponse;
    if (!target.token.empty())
        http.headers.emplace_back("Authorization", "Bearer " + target.token);
    if (call.body) {
        http.body = std::move(*call.body);
        http.headers.emplace_back("Content-Type", "application/json");
    }
    return http;
}

Result<Bytes> LibraryServer::reading(HttpResult r, const std::string& host) {
    const auto tooLarge = [] { return fail(L("Respuesta demasiado grande.", "The response is too large.")); };
    if (!r)
        return r.error().kind == HttpError::Kind::TooLarge ? tooLarge() : fail(noConnection(host));
    switch (r->status) {
    case 200:
    case 201:
        if (r->body.size() > largestResponse)
            return tooLarge();
        return std::move(r->body);
    case 400:
    case 413:
        return fail(L("El servidor no admite este formato o tamaño.",
                      "The server does not support this format or size."));
    case 401:
        return fail(L("Usa una cuenta de Google autorizada por tu equipo.",
                      "Use a Google account authorized by your team."));
    case 403:
        return fail(L("Tu cuenta no tiene permiso para compartir en este espacio.",
                      "Your account does not have permission to share in this space."));
    case 404:
        return fail(L("El recurso ya no está disponible. Actualiza la biblioteca.",
                      "This asset is no longer available. Refresh the library."));
    default:
        return fail(noConnection(host));
    }
}

void LibraryServer::request(Request call, Completion complete) {
    assert(platform_.main->onMainThread());
    const bool withLogin = call.login.has_value();
    Result<Login> target = withLogin ? Result<Login>(std::move(*call.login)) : connection();
    // An unknown endpoint or id is refused before the connection is looked at.
    if (std::find(endpoints.begin(), endpoints.end(), call.endpoint) == endpoints.end() ||
        (call.id && !assetId(*call.id))) {
        complete(fail(L("Selección no válida.", "Invalid selection.")));
        return;
    }
    if (!target) {
        complete(fail(target.error()));
        return;
    }
    const std::string host = this->host();
    auto http = httpRequest(call, *target, host);
    if (!http) {
        complete(fail(http.error()));
        return;
    }
    std::weak_ptr<LibraryServer> weak = weak_from_this();
    auto main = platform_.main;
    send(std::move(*http), call.delivery,
         [weak, main, host, withLogin, token = std::move(target->token),
          complete = std::move(complete)](HttpResult r) mutable {
             // A 401 to the current token ends the access; a sign-in's own check only fails.
             if (r && r->status == 401 && !withLogin) {
                 main->post([weak, token] {
                     if (auto self = weak.lock())
                         self->unauthorized(token);
                 });
             }
             complete(reading(std::move(r), host));
         });
}

void LibraryServer::unauthorized(const std::string& token) {
    // A reply to a request sent with an older token says nothing about the current access.
    if (remoteToken_.empty() || remoteToken_ != token)
        return;
    // The lock below is what protects the catalog; a session the keyring failed to remove is
    // refused by the server again at the next restore, which clears it then.
    vault_.clear(loggedClear("refused by the server"));
    lock();
}

void LibraryServer::stop() {
    assert(platform_.main->onMainThread());
    ++generation_;
    checking_ = false;
    renewal_.reset();
    timer_.reset();
    // Cancelling may run completions at once, and those may send again: take the list first.
    auto tasks = std::move(inFlight_);
    inFlight_.clear();
    for (auto& f : tasks)
        if (!f.done->load())
            f.task->cancel();
    remoteToken_.clear();
    role_.clear();
    author_.clear();
    expiry_ = {};
}

void LibraryServer::lock() {
    assert(platform_.main->onMainThread());
    if (remoteToken_.empty())
        return;
    stop();
    if (locked) {
        auto callback = locked;
        callback();
    }
}

void LibraryServer::logout(std::move_only_function<void(Result<void>)> done) {
    assert(platform_.main->onMainThread());
    std::weak_ptr<LibraryServer> weak = weak_from_this();
    vault_.clear([weak, done = std::move(done)](Result<void> cleared) mutable {
        if (cleared)
            if (auto self = weak.lock()) {
                self->lock();
                // The refresh token names the session to the server, also once access has ended.
                if (std::string refresh = std::exchange(self->sessionToken_, {}); !refresh.empty())
                    self->signOut(refresh);
            }
        done(std::move(cleared));
    });
}

void LibraryServer::signOut(const std::string& refreshToken) {
    // Only a session the library server issued itself is ended there; a Google one is not for it
    // to see.
    auto origin = [](std::string url) {
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        return url;
    };
    if (!address_.starts_with("https://") || origin(address_) != origin(Config::shared().secureTokenBase))
        return;
    HttpRequest http;
    http.method = "POST";
    http.url = origin(address_) + "/v1/signout";
    http.headers.emplace_back("Authorization", "Bearer " + refreshToken);
    http.timeout = duration_cast<milliseconds>(meTimeout);
    http.maxBody = 4096;
    // Not awaited and not cancelled by a later stop: the logout is done here whatever the server
    // answers, and one that is not reached keeps the session only until its end.
    transport_->send(std::move(http), Delivery::Worker, [](HttpResult answer) {
        if (!answer)
            Log::info("sign-out not confirmed", {{"error", Error{answer.error().text}}});
        else if (answer->status != 200)
            Log::info("sign-out not confirmed", {{"status", answer->status}});
    });
}

std::optional<MorvoSignIn::Refusal> LibraryServer::receive(const std::string& url) {
    assert(platform_.main->onMainThread());
    if (!MorvoSignIn::isCallback(url))
        return std::nullopt;
    auto attempt = signIn_;
    auto refused = attempt ? attempt->receive(url) : MorvoSignIn::Refusal::ended;
    // The URL itself carries the sealed session: only the reason is written.
    if (refused)
        Log::warning("sign-in callback refused", {{"reason", MorvoSignIn::word(*refused)},
                                                  {"waiting", attempt != nullptr && !attempt->finished()}});
    return refused;
}

void LibraryServer::cancelLogin() {
    assert(platform_.main->onMainThread());
    if (auto attempt = signIn_)
        attempt->finish(std::nullopt);
}

} // namespace morvo
