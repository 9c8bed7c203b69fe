/*
 * Stands in for the desktop, network, keyring and time inside one test process, where the test
 * decides when anything happens. Services record each request, and the test supplies the answer,
 * which often travels back as a task on the fake main queue and shows its effect after a drain.
 * Both queues take one task under their lock and run it unlocked, so tasks may queue more work.
 * Timers are measured on the fake clock, which the main queue moves as it fires them. The platform
 * object connects these parts and points process-wide environment variables at a temporary home
 * until it is destroyed.
 */
#include "fakes/fake_platform.h"

#include "base/blocking.h"
#include "base/config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

namespace morvo::test {
namespace fs = std::filesystem;
using namespace std::chrono;

// Starts at a fixed instant, not the real time, so times computed from it repeat from run to run.
FakeClock::FakeClock() : now_(system_clock::time_point(seconds(1'800'000'000))) {}
system_clock::time_point FakeClock::now() const {
    std::lock_guard g(lock_);
    return now_;
}
// Accepts an earlier instant too. Timers are not looked at here: those that become due wait for
// the queue's own advance().
void FakeClock::set(system_clock::time_point t) {
    std::lock_guard g(lock_);
    now_ = t;
}
void FakeClock::advance(milliseconds d) {
    std::lock_guard g(lock_);
    now_ += d;
}

// Names a timer by id, so a handle whose timer has already fired cancels nothing. The weak flag
// expires with the queue, which lets a handle outlive it without touching the raw pointer.
class FakeMainQueue::Handle : public Timer {
public:
    Handle(std::weak_ptr<bool> alive, FakeMainQueue* q, uint64_t id)
        : alive_(std::move(alive)), q_(q), id_(id) {}
    // Dropping the handle cancels the timer, so whoever calls after() must keep the result for as
    // long as the task should still run.
    ~Handle() override { cancel(); }
    void cancel() override {
        if (alive_.lock())
            q_->cancel(id_);
    }

private:
    std::weak_ptr<bool> alive_;
    FakeMainQueue* q_;
    uint64_t id_;
};

// The constructing thread becomes the main thread for onMainThread(), so build the queue on the
// thread that will drain it.
FakeMainQueue::FakeMainQueue(std::shared_ptr<FakeClock> clock)
    : clock_(std::move(clock)), owner_(std::this_thread::get_id()) {}

void FakeMainQueue::post(Task task) {
    {
        std::lock_guard g(lock_);
        tasks_.push_back(std::move(task));
    }
    // Wakes a runUntil() that is waiting for work from another thread.
    wake_.notify_all();
}

// The due time is fixed here from the fake clock; real time passing never brings it closer.
std::unique_ptr<Timer> FakeMainQueue::after(milliseconds delay, Task task) {
    std::lock_guard g(lock_);
    uint64_t id = nextId_++;
    timers_.push_back({clock_->now() + delay, id, std::move(task)});
    return std::make_unique<Handle>(alive_, this, id);
}

void FakeMainQueue::cancel(uint64_t id) {
    std::lock_guard g(lock_);
    std::erase_if(timers_, [&](const TimerEntry& t) { return t.id == id; });
}

size_t FakeMainQueue::drain() {
    size_t ran = 0;
    while (true) {
        Task t;
        {
            // The lock covers only the removal. The task itself may call post(), after() or
            // cancel(), which take this same non-recursive mutex.
            std::lock_guard g(lock_);
            if (tasks_.empty())
                return ran;
            t = std::move(tasks_.front());
            tasks_.pop_front();
        }
        OffMainScope offMain;
        t();
        ++ran;
    }
}

// The target is fixed at the start, and timers created on the way count if they fall within it.
// With timers at +10 and +30 ms, advance(20) fires the first at +10; if that one sets another 5 ms
// ahead, it fires at +15. The clock then ends at +20 and the +30 timer stays.
void FakeMainQueue::advance(milliseconds d) {
    auto target = clock_->now() + d;
    drain();
    while (true) {
        Task t;
        {
            std::lock_guard g(lock_);
            // Equal due times fire in order of creation, since ids only grow.
            auto it = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
                return a.due != b.due ? a.due < b.due : a.id < b.id;
            });
            if (it == timers_.end() || it->due > target)
                break;
            // A timer can be overdue when the clock was moved directly; the maximum keeps the
            // clock from stepping back to its due time.
            clock_->set(std::max(clock_->now(), it->due));
            // Taken out before it runs, so the task can drop its own handle or add timers without
            // disturbing this entry.
            t = std::move(it->task);
            timers_.erase(it);
        }
        t();
        // Work posted by the timer runs at that timer's time, before the clock moves on to the
        // next one.
        drain();
    }
    clock_->set(target);
    drain();
}

// The timeout is real time, because other threads do real work; the fake clock stands still here
// and no timers fire. The condition is checked only after a drain, so a change made by another
// thread without a post may go unnoticed until the deadline.
bool FakeMainQueue::runUntil(const std::function<bool()>& done, milliseconds timeout) {
    auto end = steady_clock::now() + timeout;
    while (true) {
        drain();
        if (done())
            return true;
        std::unique_lock g(lock_);
        // The predicate is tested under the lock before sleeping, so a task posted since the drain
        // above is not missed. False means that the deadline passed with nothing queued.
        if (!wake_.wait_until(g, end, [&] { return !tasks_.empty(); })) {
            // drain() takes the same mutex, so it must be released first.
            g.unlock();
            drain();
            return done();
        }
    }
}

size_t FakeMainQueue::pendingTimers() const {
    std::lock_guard g(lock_);
    return timers_.size();
}

// Zero or negative when the clock was moved onto or past a due time without firing the timer.
// Fractions of a millisecond are cut off.
std::optional<milliseconds> FakeMainQueue::nextTimer() const {
    std::lock_guard g(lock_);
    if (timers_.empty())
        return std::nullopt;
    auto due =
        std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return a.due < b.due; })->due;
    return duration_cast<milliseconds>(due - clock_->now());
}

void FakeBackground::run(Task task) {
    // Inline tasks finish on the caller's thread before run() returns, and do not count in drain()
    // or pending().
    if (inline_) {
        // The task stands for work on a background thread, where blocking is allowed.
        OffMainScope offMain;
        task();
        return;
    }
    std::lock_guard g(lock_);
    tasks_.push_back(std::move(task));
}

size_t FakeBackground::drain() {
    size_t ran = 0;
    while (true) {
        Task t;
        {
            std::lock_guard g(lock_);
            if (tasks_.empty())
                return ran;
            t = std::move(tasks_.front());
            tasks_.pop_front();
        }
        OffMainScope offMain;
        t();
        ++ran;
    }
}

size_t FakeBackground::pending() const {
    std::lock_guard g(lock_);
    return tasks_.size();
}

namespace {
// Refers weakly to the request's record, which the transport owns, so cancelling after the
// transport is gone does nothing.
class FakeTask : public HttpTask {
public:
    FakeTask(std::weak_ptr<FakeHttp::Pending> p, std::shared_ptr<MainQueue> main)
        : p_(std::move(p)), main_(std::move(main)) {}
    void cancel() override {
        auto p = p_.lock();
        if (!p || p->answered)
            return;
        // Marked as answered as well, so later answers skip this request. Set before the
        // completion runs, so a second cancel() from inside it returns early.
        p->answered = p->cancelled = true;
        HttpResult r = Unexpected<HttpError>(HttpError{HttpError::Kind::Cancelled, "cancelled"});
        if (p->delivery == Delivery::Main) {
            main_->post([done = std::move(p->done), r = std::move(r)]() mutable { done(std::move(r)); });
        } else {
            // Without main delivery the completion runs inside cancel(), before it returns.
            p->done(std::move(r));
        }
    }

private:
    std::weak_ptr<FakeHttp::Pending> p_;
    std::shared_ptr<MainQueue> main_;
};
} // namespace

std::shared_ptr<HttpTask> FakeHttp::send(HttpRequest request, Delivery delivery, HttpCompletion done) {
    auto p = std::make_shared<Pending>(Pending{std::move(request), delivery, std::move(done)});
    // Records are never removed, so an index into the sending order stays valid after earlier
    // requests are answered.
    requests_.push_back(p);
    return std::make_shared<FakeTask>(p, main_);
}

std::vector<HttpRequest> FakeHttp::sent() const {
    std::vector<HttpRequest> out;
    for (auto& p : requests_)
        out.push_back(p->request);
    return out;
}

size_t FakeHttp::pending() const {
    return static_cast<size_t>(
        std::count_if(requests_.begin(), requests_.end(), [](auto& p) { return !p->answered; }));
}

// Needs at least one request sent. The reference stays good while the transport lives, even if
// more requests follow.
const HttpRequest& FakeHttp::last() const {
    return requests_.back()->request;
}

void FakeHttp::answer(HttpResult result) {
    // Cancelled requests count as answered: with three sent and the first cancelled, this picks
    // the second.
    auto it = std::find_if(requests_.begin(), requests_.end(), [](auto& p) { return !p->answered; });
    if (it == requests_.end())
        throw std::logic_error("no pending HTTP request to answer");
    answer(*it, std::move(result));
}

void FakeHttp::respondTo(size_t index, int status, std::string body) {
    if (index >= requests_.size() || requests_[index]->answered)
        throw std::logic_error("that HTTP request is not pending");
    HttpResponse r;
    r.status = status;
    r.body = toBytes(body);
    answer(requests_[index], std::move(r));
}

// Takes its own share of the record, because a completion may send another request and so
// reallocate the list that the caller's iterator points into.
void FakeHttp::answer(std::shared_ptr<Pending> p, HttpResult result) {
    p->answered = true;
    // A limit of zero means no limit, and a body of exactly the limit passes: with 10, ten bytes
    // arrive and eleven become TooLarge.
    if (result && p->request.maxBody && result->body.size() > p->request.maxBody)
        result = Unexpected<HttpError>(HttpError{HttpError::Kind::TooLarge, "too large"});
    if (p->delivery == Delivery::Main) {
        main_->post([done = std::move(p->done), r = std::move(result)]() mutable { done(std::move(r)); });
    } else {
        // Stands for the transport's thread, where blocking is allowed.
        OffMainScope offMain;
        p->done(std::move(result));
    }
}

void FakeHttp::respond(int status, std::string body, Headers headers) {
    HttpResponse r;
    r.status = status;
    r.body = toBytes(body);
    r.headers = std::move(headers);
    answer(std::move(r));
}

void FakeHttp::fail(HttpError error) {
    answer(Unexpected<HttpError>(std::move(error)));
}

// The direct calls ignore `mode`, so a test can still inspect items while the asynchronous calls
// hang or are locked.
Expected<std::string, SecretError> FakeSecretStore::read(const std::string& service,
                                                         const std::string& account) {
    if (failure)
        return Unexpected<SecretError>(SecretError{SecretError::Kind::Failure, *failure});
    auto it = items.find({service, account});
    if (it == items.end())
        return Unexpected<SecretError>(SecretError{SecretError::Kind::NotFound, "not found"});
    return it->second;
}

Expected<void, SecretError> FakeSecretStore::store(const std::string& service, const std::string& account,
                                                   const std::string& secret) {
    if (failure)
        return Unexpected<SecretError>(SecretError{SecretError::Kind::Failure, *failure});
    items[{service, account}] = secret;
    return {};
}

Expected<void, SecretError> FakeSecretStore::remove(const std::string& service, const std::string& account) {
    if (failure)
        return Unexpected<SecretError>(SecretError{SecretError::Kind::Failure, *failure});
    // Removing an absent item is an error, not a silent success.
    if (items.erase({service, account}) == 0)
        return Unexpected<SecretError>(SecretError{SecretError::Kind::NotFound, "not found"});
    return {};
}

// In Answer mode the work happens during the call and only the reply waits for the queue. A stored
// item is therefore visible before the drain, and setting `failure` afterwards does not change a
// reply already posted.
template <class T> void FakeSecretStore::reply(Done<T> done, std::function<Expected<T, SecretError>()> now) {
    ++calls;
    ++*waiting_;
    // Shares the counter instead of capturing the store, so a posted reply can still run after the
    // store is destroyed. The count drops before the callback, which then no longer sees itself as
    // waiting.
    auto deliver = [waiting = waiting_, done = std::move(done)](Expected<T, SecretError> r) mutable {
        --*waiting;
        done(std::move(r));
    };
    if (mode == Mode::Hang) {
        if (!main)
            throw std::logic_error("a hanging keyring needs a main queue");
        // The handle must be kept, since dropping it would cancel the timer. The operation itself
        // is never run, so a hanging store or remove leaves the items unchanged.
        bounds_.push_back(main->after(answerLimit, [deliver = std::move(deliver)]() mutable {
            deliver(Unexpected<SecretError>(SecretError::noAnswer()));
        }));
        return;
    }
    Expected<T, SecretError> r =
        mode == Mode::Locked ? Expected<T, SecretError>(Unexpected<SecretError>(SecretError::locked()))
                             : now();
    // Without a queue the callback runs before the asynchronous call returns.
    if (!main)
        return deliver(std::move(r));
    main->post([deliver = std::move(deliver), r = std::move(r)]() mutable { deliver(std::move(r)); });
}

void FakeSecretStore::read(const std::string& service, const std::string& account, Done<std::string> done) {
    reply<std::string>(std::move(done), [this, service, account] { return read(service, account); });
}

void FakeSecretStore::store(const std::string& service, const std::string& account, const std::string& secret,
                            Done<void> done) {
    reply<void>(std::move(done),
                [this, service, account, secret] { return store(service, account, secret); });
}

void FakeSecretStore::remove(const std::string& service, const std::string& account, Done<void> done) {
    reply<void>(std::move(done), [this, service, account] { return remove(service, account); });
}

void FakeWebView::addMessageHandler(const std::string& name,
                                    std::function<void(ScriptMessage, Reply)> handler) {
    handlers[name] = std::move(handler);
}

void FakeWebView::evaluate(const std::string& script,
                           std::move_only_function<void(std::optional<Json>)> done) {
    evaluated.push_back(script);
    pendingEvaluations.push_back(std::move(done));
}

void FakeWebView::answerEvaluate(std::optional<Json> value) {
    if (pendingEvaluations.empty())
        throw std::logic_error("no pending evaluation");
    // Removed before the call, so the callback can evaluate another script.
    auto f = std::move(pendingEvaluations.front());
    pendingEvaluations.pop_front();
    f(std::move(value));
}

void FakeWebView::loadFile(const fs::path& file, const fs::path&) {
    std::string url = "file://" + file.lexically_normal().string();
    if (navigate(url))
        loads.push_back(url);
}

// With no policy set, every URL is allowed. A refusal leaves the current URL as it was.
bool FakeWebView::navigate(const std::optional<std::string>& url) {
    if (policy && !policy(url))
        return false;
    currentUrl = url;
    return true;
}

std::shared_ptr<PostedReply> FakeWebView::post(const std::string& handler, Json body, bool mainFrame) {
    // Shared with the reply closure, because a handler may answer long after post() has returned.
    auto out = std::make_shared<PostedReply>();
    auto it = handlers.find(handler);
    if (it == handlers.end())
        throw std::logic_error("no handler " + handler);
    it->second(ScriptMessage{std::move(body), mainFrame},
               Reply([out](std::optional<Json> v, std::optional<std::string> e) {
                   if (out->answered)
                       throw std::logic_error("reply answered twice");
                   out->answered = true;
                   out->value = std::move(v);
                   out->error = std::move(e);
               }));
    return out;
}

void FakeWindow::performClose() {
    if (closed)
        return;
    // The close handler can veto by returning false. close() itself never asks it.
    if (!closeHandler || closeHandler())
        close();
}

void FakeWindow::close() {
    if (closed)
        return;
    // Set before the handler runs, so a handler that closes the window again does not recurse.
    closed = true;
    shown = false;
    if (closedHandler)
        closedHandler();
}

std::shared_ptr<WebView> FakeWindowSystem::createWebView(const WebViewOptions&) {
    auto v = std::make_shared<FakeWebView>();
    views.push_back(v);
    return v;
}

std::shared_ptr<Window> FakeWindowSystem::createWindow(const WindowOptions& options,
                                                       std::shared_ptr<WebView> content) {
    auto w = std::make_shared<FakeWindow>(options, std::move(content));
    windows.push_back(w);
    return w;
}

void FakeWindowSystem::showAlert(Window* parent, Alert alert,
                                 std::move_only_function<void(AlertResult)> done) {
    // The history needs its copy before the alert is moved into the open list.
    alertHistory.push_back(alert);
    alerts.push_back({parent, std::move(alert), std::move(done)});
}

void FakeWindowSystem::showOpenPanel(
    Window* parent, OpenPanel panel,
    std::move_only_function<void(std::optional<std::vector<fs::path>>)> done) {
    openPanels.push_back({parent, std::move(panel), std::move(done)});
}

void FakeWindowSystem::showSavePanel(Window* parent, SavePanel panel,
                                     std::move_only_function<void(std::optional<fs::path>)> done) {
    savePanels.push_back({parent, std::move(panel), std::move(done)});
}

void FakeWindowSystem::openUrl(const std::string& url, const std::string& preferredApp,
                               std::move_only_function<void(bool)> done) {
    openedUrls.emplace_back(url, preferredApp);
    if (done)
        done(urlOpens);
}

void FakeWindowSystem::terminate() {
    if (terminated)
        return;
    terminated = true;
    if (events.willTerminate)
        events.willTerminate();
}

void FakeWindowSystem::answerAlert(int button, std::string fieldText) {
    if (alerts.empty())
        throw std::logic_error("no open alert");
    // Taken off the list before its callback runs, so an alert shown from there joins the queue
    // normally.
    auto a = std::move(alerts.front());
    alerts.pop_front();
    a.done(AlertResult{button, std::move(fieldText)});
}

void FakeWindowSystem::answerOpen(std::optional<std::vector<fs::path>> paths) {
    if (openPanels.empty())
        throw std::logic_error("no open panel");
    auto p = std::move(openPanels.front());
    openPanels.pop_front();
    p.done(std::move(paths));
}

void FakeWindowSystem::answerSave(std::optional<fs::path> path) {
    if (savePanels.empty())
        throw std::logic_error("no save panel");
    auto p = std::move(savePanels.front());
    savePanels.pop_front();
    p.done(std::move(path));
}

// Returns the first exact match in menu order. The pointer is into `menus`, so it dies when the
// menu bar is replaced.
const MenuItem* FakeWindowSystem::menuItem(const std::string& title) const {
    for (auto& m : menus)
        for (auto& i : m.items)
            if (i.title == title)
                return &i;
    return nullptr;
}

static fs::path freshTemp(const char* prefix) {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path p =
            fs::temp_directory_path() / (std::string(prefix) + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        // False covers both a name already taken and an error, so either leads to another random
        // name, up to 100 tries. The canonical form has symbolic links resolved, so it matches
        // paths that code under test has resolved.
        if (fs::create_directory(p, ec))
            return fs::canonical(p);
    }
    throw std::runtime_error("no temporary folder");
}

TempDir::TempDir() : path(freshTemp("morvo-test-")) {}
TempDir::~TempDir() {
    std::error_code ec;
    // Tests make read-only folders to force write failures; make them writable to remove them.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder only on the next increment, so the permissions added here
        // take effect in time. Links are skipped because changing permissions through one would
        // alter its target, perhaps outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The walk covers only the contents, so the top folder needs its own call.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

// Pass a relative path: joining an absolute one would discard the temporary folder.
fs::path TempDir::write(const std::string& relative, std::string_view content) const {
    fs::path p = path / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
}

// Members are built in declaration order, which puts the clock before the queue and the queue
// before the services that post to it. Settings and environment are process-wide, so keep only one
// instance alive at a time.
FakePlatform::FakePlatform()
    : home(freshTemp("morvo-home-")), clock(std::make_shared<FakeClock>()),
      main(std::make_shared<FakeMainQueue>(clock)), background(std::make_shared<FakeBackground>()),
      http(std::make_shared<FakeHttp>(main)), secrets(std::make_shared<FakeSecretStore>(main)),
      settings(std::make_shared<MemorySettings>()), windows(std::make_shared<FakeWindowSystem>()) {
    for (auto [var, sub] :
         std::initializer_list<std::pair<const char*, const char*>>{{"HOME", ""},
                                                                    {"XDG_CONFIG_HOME", ".config"},
                                                                    {"XDG_DATA_HOME", ".local/share"},
                                                                    {"XDG_CACHE_HOME", ".cache"}}) {
        const char* old = std::getenv(var);
        // Copied at once, since setenv may invalidate the old pointer. An unset variable is kept
        // apart from an empty one, so the destructor can unset it again.
        savedEnv_[var] = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv(var, (home / sub).c_str(), 1);
    }
    // Cleared so that the language of the machine running the tests does not affect results.
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* old = std::getenv(var);
        savedEnv_[var] = old ? std::optional<std::string>(old) : std::nullopt;
        ::unsetenv(var);
    }
    Settings::setShared(settings);
    Config::setShared(Config{});
}

FakePlatform::~FakePlatform() {
    Settings::setShared(nullptr);
    for (auto& [var, value] : savedEnv_) {
        if (value)
            ::setenv(var.c_str(), value->c_str(), 1);
        else
            ::unsetenv(var.c_str());
    }
    std::error_code ec;
    // Restores access to folders a test made read-only, which would otherwise block the removal.
    for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(home, ec);
}

Platform FakePlatform::platform() const {
    return Platform{main, background, clock, http, secrets, settings, windows, watcher};
}

void FakePlatform::settle() {
    // Adding the counts runs both drains in each round, where a logical "or" could skip one. It
    // stops after a round in which neither ran anything: if main work queues a background task
    // that posts back, further rounds pick it up. Timers are not fired.
    while (main->drain() + background->drain() > 0) {
    }
}

} // namespace morvo::test
