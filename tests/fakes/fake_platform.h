#pragma once
// Stand-ins for every platform service: they record what was asked and let a test answer.
#include "platform/platform.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace morvo::test {

class FakeClock : public Clock {
public:
    FakeClock();
    std::chrono::system_clock::time_point now() const override;
    void set(std::chrono::system_clock::time_point t);
    void advance(std::chrono::milliseconds d);

private:
    mutable std::mutex lock_;
    std::chrono::system_clock::time_point now_;
};

// Main queue driven by the test: nothing runs until drain() or advance().
class FakeMainQueue : public MainQueue {
public:
    explicit FakeMainQueue(std::shared_ptr<FakeClock> clock);
    void post(Task task) override;
    std::unique_ptr<Timer> after(std::chrono::milliseconds delay, Task task) override;
    bool onMainThread() const override { return std::this_thread::get_id() == owner_; }

    // Runs posted tasks (and what they post) until none is left. Returns how many ran.
    size_t drain();
    // Moves the clock forward, firing due timers in order and draining after each.
    void advance(std::chrono::milliseconds d);
    // Drains until `done()` is true, waiting for posts from other threads; false on timeout.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    size_t pendingTimers() const;
    // Time left before the next timer fires, if any.
    std::optional<std::chrono::milliseconds> nextTimer() const;

private:
    struct TimerEntry {
        std::chrono::system_clock::time_point due;
        uint64_t id;
        Task task;
    };
    class Handle;
    void cancel(uint64_t id);
    std::shared_ptr<FakeClock> clock_;
    std::thread::id owner_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::vector<TimerEntry> timers_;
    uint64_t nextId_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Background queue: tasks wait until drain(), or run at once when `inline_` is set.
class FakeBackground : public Background {
public:
    void run(Task task) override;
    size_t drain();
    size_t pending() const;
    bool inline_ = false;

private:
    mutable std::mutex lock_;
    std::deque<Task> tasks_;
};

class FakeHttp : public HttpTransport {
public:
    explicit FakeHttp(std::shared_ptr<MainQueue> main) : main_(std::move(main)) {}
    struct Pending {
        HttpRequest request;
        Delivery delivery;
        HttpCompletion done;
        bool cancelled = false;
        bool answered = false;
    };
    std::shared_ptr<HttpTask> send(HttpRequest request, Delivery delivery, HttpCompletion done) override;
    // Every request sent so far, answered or not.
    std::vector<HttpRequest> sent() const;
    size_t pending() const;
    // Answers the oldest unanswered request.
    void respond(int status, std::string body, Headers headers = {});
    void fail(HttpError error);
    // Answers the request at `index` in sending order (it must still be pending).
    void respondTo(size_t index, int status, std::string body);
    const HttpRequest& last() const;

private:
    void answer(HttpResult result);
    void answer(std::shared_ptr<Pending> p, HttpResult result);
    std::shared_ptr<MainQueue> main_;
    std::vector<std::shared_ptr<Pending>> requests_;
};

class FakeSecretStore : public SecretStore {
public:
    // Answer: replies on the main queue (at once without one). Hang: nothing answers until the
    // store's bound, then NoAnswer, as a keyring that does not answer. Locked: every call finds the
    // collection locked and its unlock dismissed.
    enum class Mode { Answer, Hang, Locked };
    FakeSecretStore() = default;
    explicit FakeSecretStore(std::shared_ptr<MainQueue> main) : main(std::move(main)) {}

    void read(const std::string& service, const std::string& account, Done<std::string> done) override;
    void store(const std::string& service, const std::string& account, const std::string& secret,
               Done<void> done) override;
    void remove(const std::string& service, const std::string& account, Done<void> done) override;
    // The same calls answered at once, for tests that set up or look at the items.
    Expected<std::string, SecretError> read(const std::string& service, const std::string& account);
    Expected<void, SecretError> store(const std::string& service, const std::string& account,
                                      const std::string& secret);
    Expected<void, SecretError> remove(const std::string& service, const std::string& account);

    std::shared_ptr<MainQueue> main;
    std::map<std::pair<std::string, std::string>, std::string> items;
    // While set, every call fails with this text.
    std::optional<std::string> failure;
    Mode mode = Mode::Answer;
    // Calls made through the asynchronous interface, and those not answered yet.
    size_t calls = 0;
    size_t waiting() const { return *waiting_; }

private:
    template <class T> void reply(Done<T> done, std::function<Expected<T, SecretError>()> now);
    std::vector<std::unique_ptr<Timer>> bounds_;
    std::shared_ptr<size_t> waiting_ = std::make_shared<size_t>(0);
};

// Starts an asynchronous call, drains the main queue and returns the answer it gave.
template <class R, class Start> R answered(FakeMainQueue& main, Start&& start) {
    std::optional<R> out;
    start([&out](R r) { out = std::move(r); });
    main.drain();
    if (!out)
        throw std::logic_error("the call did not answer");
    return std::move(*out);
}

struct PostedReply {
    bool answered = false;
    std::optional<Json> value;
    std::optional<std::string> error;
};

class FakeWebView : public WebView {
public:
    void addUserScript(const std::string& source) override { userScripts.push_back(source); }
    void removeAllUserScripts() override { userScripts.clear(); }
    void addMessageHandler(const std::string& name,
                           std::function<void(ScriptMessage, Reply)> handler) override;
    void removeMessageHandler(const std::string& name) override { handlers.erase(name); }
    void run(const std::string& script) override { scripts.push_back(script); }
    void evaluate(const std::string& script,
                  std::move_only_function<void(std::optional<Json>)> done) override;
    void loadFile(const std::filesystem::path& file, const std::filesystem::path& readAccess) override;
    std::optional<std::string> url() const override { return currentUrl; }
    void setNavigationPolicy(std::function<bool(const std::optional<std::string>&)> policy) override {
        this->policy = std::move(policy);
    }
    void setFilePicker(std::function<void(FilePickRequest)> picker) override {
        this->picker = std::move(picker);
    }
    void setHidden(bool h) override { hidden = h; }

    // Posts a message as the page would; the reply lands in the returned record.
    std::shared_ptr<PostedReply> post(const std::string& handler, Json body, bool mainFrame = true);
    // Asks the navigation policy about a URL; loads it when allowed.
    bool navigate(const std::optional<std::string>& url);
    // Answers the oldest pending evaluate() with `value`.
    void answerEvaluate(std::optional<Json> value);

    std::vector<std::string> userScripts;
    std::vector<std::string> scripts;
    std::vector<std::string> evaluated;
    std::vector<std::string> loads; // file URLs loaded
    std::map<std::string, std::function<void(ScriptMessage, Reply)>> handlers;
    std::function<bool(const std::optional<std::string>&)> policy;
    std::function<void(FilePickRequest)> picker;
    std::deque<std::move_only_function<void(std::optional<Json>)>> pendingEvaluations;
    std::optional<std::string> currentUrl;
    bool hidden = false;
};

class FakeWindow : public Window {
public:
    explicit FakeWindow(WindowOptions o, std::shared_ptr<WebView> v)
        : options(std::move(o)), view(std::move(v)) {}
    void setTitle(const std::string& t) override { options.title = t; }
    void show() override { shown = true, front = true, ++showCount; }
    void showBehind() override { shown = true, front = false; }
    void hide() override { shown = false; }
    bool visible() const override { return shown && !closed; }
    void performClose() override;
    void close() override;
    void setCloseHandler(std::function<bool()> h) override { closeHandler = std::move(h); }
    void setClosedHandler(std::function<void()> h) override { closedHandler = std::move(h); }

    WindowOptions options;
    std::shared_ptr<WebView> view;
    std::function<bool()> closeHandler;
    std::function<void()> closedHandler;
    bool shown = false, front = false, closed = false;
    int showCount = 0;
};

class FakeWindowSystem : public WindowSystem {
public:
    std::shared_ptr<WebView> createWebView(const WebViewOptions& options) override;
    std::shared_ptr<Window> createWindow(const WindowOptions& options,
                                         std::shared_ptr<WebView> content) override;
    std::shared_ptr<Window> keyWindow() override { return key.lock(); }
    void setMenuBar(std::vector<Menu> m) override { menus = std::move(m), ++menuBuilds; }
    void setEvents(AppEvents e) override { events = std::move(e); }
    void showAlert(Window* parent, Alert alert, std::move_only_function<void(AlertResult)> done) override;
    void showOpenPanel(
        Window* parent, OpenPanel panel,
        std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
    void showSavePanel(Window* parent, SavePanel panel,
                       std::move_only_function<void(std::optional<std::filesystem::path>)> done) override;
    void copyText(const std::string& text) override { clipboard = text; }
    void reveal(const std::vector<std::filesystem::path>& files,
                std::move_only_function<void(bool)> done) override {
        revealed.push_back(files);
        done(revealWorks);
    }
    void openUrl(const std::string& url, const std::string& preferredApp,
                 std::move_only_function<void(bool)> done) override;
    void activate() override { ++activations; }
    void terminate() override;

    // Answers the oldest open alert / panel.
    void answerAlert(int button, std::string fieldText = {});
    void answerOpen(std::optional<std::vector<std::filesystem::path>> paths);
    void answerSave(std::optional<std::filesystem::path> path);
    // The MenuItem with this title, searched in every menu.
    const MenuItem* menuItem(const std::string& title) const;

    struct ShownAlert {
        Window* parent;
        Alert alert;
        std::move_only_function<void(AlertResult)> done;
    };
    struct ShownOpen {
        Window* parent;
        OpenPanel panel;
        std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done;
    };
    struct ShownSave {
        Window* parent;
        SavePanel panel;
        std::move_only_function<void(std::optional<std::filesystem::path>)> done;
    };
    std::vector<std::shared_ptr<FakeWindow>> windows;
    std::vector<std::shared_ptr<FakeWebView>> views;
    std::weak_ptr<Window> key;
    std::vector<Menu> menus;
    int menuBuilds = 0;
    AppEvents events;
    std::deque<ShownAlert> alerts;   // still open
    std::vector<Alert> alertHistory; // every alert shown
    std::deque<ShownOpen> openPanels;
    std::deque<ShownSave> savePanels;
    std::string clipboard;
    std::vector<std::vector<std::filesystem::path>> revealed;
    bool revealWorks = true; // whether a file manager (or a folder handler) answers
    std::vector<std::pair<std::string, std::string>> openedUrls; // url, preferred app
    bool urlOpens = true;
    int activations = 0;
    bool terminated = false;
};

// Every fake wired together, with a temporary home and XDG folders, the shared settings and the
// shared configuration installed for the test.
struct FakePlatform {
    FakePlatform();
    ~FakePlatform();
    Platform platform() const;

    std::filesystem::path home;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeMainQueue> main;
    std::shared_ptr<FakeBackground> background;
    std::shared_ptr<FakeHttp> http;
    std::shared_ptr<FakeSecretStore> secrets;
    std::shared_ptr<MemorySettings> settings;
    std::shared_ptr<FakeWindowSystem> windows;
    std::shared_ptr<FileWatcher> watcher; // none unless a test sets one

    // Drains the main and background queues until both are empty.
    void settle();

private:
    std::map<std::string, std::optional<std::string>> savedEnv_;
};

// A fresh empty folder under the system's temporary folder, removed by the destructor.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
    std::filesystem::path operator/(const std::string& p) const { return path / p; }
    // Writes a file (creating folders) and returns its path.
    std::filesystem::path write(const std::string& relative, std::string_view content) const;
};

} // namespace morvo::test
