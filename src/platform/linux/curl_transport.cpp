/*
 * Runs HTTP transfers on one worker thread that drives a curl multi handle. send queues a Transfer
 * under the lock and wakes the worker; loop takes the queue, starts each entry with begin, lets
 * curl work and ends each transfer through finish, which delivers the result. While the worker
 * runs, other threads reach it only through the locked queue, the stopping and cancelled flags and
 * curl_multi_wakeup, a multi call that curl allows from any thread.
 */
#include "platform/linux/curl_transport.h"

#include "base/ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace morvo {
namespace {

// One request on its way from send to its completion. curl keeps bare pointers into it (callback
// data, error buffer, body), so it must stay alive until its easy handle is cleaned up; the shared
// pointers held by running and loop see to that.
struct Transfer {
    HttpRequest request;
    Delivery delivery;
    HttpCompletion done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpResponse response;
    bool tooLarge = false;
    // Set by CurlTask::cancel on the caller's thread and read by the worker, hence atomic.
    std::atomic<bool> cancelled{false};
    bool finished = false; // worker thread only
    char error[CURL_ERROR_SIZE] = {};
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // The new chunk counts before it is stored: with a limit of 100 and 90 bytes held, a chunk of
    // 10 passes and one of 11 aborts.
    if (t->request.maxBody && t->response.body.size() + n > t->request.maxBody) {
        // curl itself will report just a write error; this flag lets loop name the real cause.
        t->tooLarge = true;
        return 0; // aborts the transfer
    }
    t->response.body.insert(t->response.body.end(), data, data + n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear(); // a new response (after 100 Continue) starts over
        return n;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is passed over here.
    if (colon == std::string_view::npos)
        return n;
    // The line "Content-Type: text/html" with its line ending is stored as "content-type" and
    // "text/html".
    std::string name = Ascii::lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    t->response.headers.emplace_back(std::move(name), std::string(value));
    return n;
}

// Codes not listed, such as a failed name lookup or connection, count as Network; loop may still
// turn that into Cut.
HttpError::Kind kindOf(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::Kind::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return HttpError::Kind::Tls;
    default:
        return HttpError::Kind::Network;
    }
}

} // namespace

struct CurlTransport::Engine : std::enable_shared_from_this<CurlTransport::Engine> {
    std::shared_ptr<MainQueue> main;
    std::string caFile;
    CURLM* multi = nullptr;
    std::mutex lock;
    std::deque<std::shared_ptr<Transfer>> incoming;
    std::map<CURL*, std::shared_ptr<Transfer>> running;
    bool stopping = false;
    std::thread worker;

    // The thread uses the multi handle at once, so the handle is made and configured first. It
    // also holds a bare this, so stop must have joined it before the engine goes.
    void start() {
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 5L);
        worker = std::thread([this] { loop(); });
    }

    // The order matters: the flag is set before the wakeup that cuts short a running poll, and the
    // multi handle is cleaned up after the join, because loop still removes transfers from it
    // while stopping.
    void stop() {
        {
            std::lock_guard g(lock);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        if (worker.joinable())
            worker.join();
        curl_multi_cleanup(multi);
    }

    void wake() { curl_multi_wakeup(multi); }

    // Ends a transfer, on the worker thread; the finished flag keeps the completion from running
    // twice. It leaves the running map alone, so loop can call it while iterating over that map.
    void finish(const std::shared_ptr<Transfer>& t, HttpResult result) {
        if (t->finished)
            return;
        t->finished = true;
        if (t->easy) {
            // curl requires an easy handle to leave the multi handle before it is cleaned up.
            curl_multi_remove_handle(multi, t->easy);
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
        }
        // curl uses the header list in place, without a copy, so the list is freed after the easy
        // handle.
        curl_slist_free_all(t->headers);
        t->headers = nullptr;
        HttpCompletion done = std::move(t->done);
        if (t->delivery == Delivery::Main) {
            main->post([done = std::move(done), r = std::move(result)]() mutable { done(std::move(r)); });
        } else {
            done(std::move(result));
        }
    }

    void begin(const std::shared_ptr<Transfer>& t) {
        // Cancelled while still queued: it ends without a curl handle ever being made.
        if (t->cancelled) {
            finish(t, Unexpected<HttpError>(HttpError{HttpError::Kind::Cancelled, "cancelled"}));
            return;
        }
        CURL* e = curl_easy_init();
        t->easy = e;
        const HttpRequest& r = t->request;
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        // A URL with any other scheme, such as file or ftp, makes the transfer fail.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for its timeouts, which does not work well in a program
        // with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Covers the whole transfer, from name lookup to the last byte, not just the connection.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!caFile.empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
        }
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        if (r.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "HEAD") {
            // CUSTOMREQUEST with HEAD would change just the word sent, and curl would still wait
            // for a body.
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        // Methods other than GET and HEAD come here even with an empty body, so that an empty POST
        // still announces a length of 0.
        if (!r.body.empty() || (r.method != "GET" && r.method != "HEAD")) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            // curl does not copy this data; it stays valid because the Transfer owns the request.
            // The size set above lets the body contain zero bytes.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                             r.body.empty() ? "" : reinterpret_cast<const char*>(r.body.data()));
        }
        bool hasExpect = false;
        for (auto& [k, v] : r.headers) {
            std::string line = k + ": " + v;
            t->headers = curl_slist_append(t->headers, line.c_str());
            hasExpect |= Ascii::lower(k) == "expect";
        }
        // A name with nothing after the colon tells curl to leave out its own "Expect:
        // 100-continue", which can delay uploads to servers that do not answer it. An Expect
        // header from the caller is kept.
        if (!hasExpect)
            t->headers = curl_slist_append(t->headers, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        running[e] = t;
        curl_multi_add_handle(multi, e);
    }

    // Each round takes in new transfers, ends cancelled ones, lets curl work, hands out results
    // and then sleeps. Completions with Delivery::Worker run inside the round, so a slow one holds
    // up the other transfers.
    void loop() {
        while (true) {
            std::deque<std::shared_ptr<Transfer>> fresh;
            {
                std::lock_guard g(lock);
                if (stopping)
                    break;
                // Swapped out so that begin runs without the lock: it may run a completion, and a
                // completion that calls send would otherwise deadlock.
                fresh.swap(incoming);
            }
            for (auto& t : fresh)
                begin(t);
            // Cancelled transfers end at once with the Cancelled error.
            for (auto it = running.begin(); it != running.end();) {
                // A copy of the pointer, so that the transfer outlives its map entry while finish
                // works on it.
                auto t = it->second;
                if (t->cancelled) {
                    it = running.erase(it);
                    finish(t, Unexpected<HttpError>(HttpError{HttpError::Kind::Cancelled, "cancelled"}));
                } else {
                    ++it;
                }
            }
            int active = 0;
            curl_multi_perform(multi, &active);
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
                if (m->msg != CURLMSG_DONE)
                    continue;
                auto it = running.find(m->easy_handle);
                if (it == running.end())
                    continue;
                auto t = it->second;
                running.erase(it);
                // Read before finish removes the handle, after which the message is no longer
                // valid.
                CURLcode code = m->data.result;
                // Any HTTP status arrives here, a 404 as well: it is a reply, not an error.
                if (code == CURLE_OK) {
                    long status = 0;
                    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
                    t->response.status = static_cast<int>(status);
                    HttpResponse resp = std::move(t->response);
                    finish(t, std::move(resp));
                } else if (t->tooLarge) {
                    finish(t, Unexpected<HttpError>(
                                  HttpError{HttpError::Kind::TooLarge, "The reply is too large."}));
                } else {
                    std::string text = t->error[0] ? t->error : curl_easy_strerror(code);
                    HttpError::Kind kind = kindOf(code);
                    long status = 0;
                    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
                    // A reply that began and broke off is not a connection that never came.
                    if (kind == HttpError::Kind::Network && status > 0)
                        kind = HttpError::Kind::Cut;
                    finish(t, Unexpected<HttpError>(HttpError{kind, text}));
                }
            }
            // Returns early on socket activity or a wakeup; 1000 ms is the longest sleep. A wakeup
            // sent before the poll begins is not lost but makes it return at once.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Stopping: every transfer still open ends as cancelled.
        for (auto& [e, t] : running)
            finish(t, Unexpected<HttpError>(HttpError{HttpError::Kind::Cancelled, "cancelled"}));
        running.clear();
        for (auto& t : incoming)
            finish(t, Unexpected<HttpError>(HttpError{HttpError::Kind::Cancelled, "cancelled"}));
        incoming.clear();
    }
};

namespace {
// Holds weak references, so a handle kept by the caller keeps neither the request and reply nor
// the engine alive.
class CurlTask : public HttpTask {
public:
    CurlTask(std::weak_ptr<Transfer> t, std::weak_ptr<CurlTransport::Engine> e)
        : t_(std::move(t)), e_(std::move(e)) {}
    // Sets the flag and returns; the completion runs later, when the worker sees it. A transfer
    // that finishes first keeps its own result.
    void cancel() override {
        if (auto t = t_.lock())
            t->cancelled = true;
        if (auto e = e_.lock())
            e->wake();
    }

private:
    std::weak_ptr<Transfer> t_;
    std::weak_ptr<CurlTransport::Engine> e_;
};
} // namespace

CurlTransport::CurlTransport(std::shared_ptr<MainQueue> main, std::string caFile)
    : engine_(std::make_shared<Engine>()) {
    static std::once_flag init;
    // curl's global setup has to come before the first handle and is shared by all transports.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    engine_->main = std::move(main);
    engine_->caFile = std::move(caFile);
    engine_->start();
}

// Blocks until the worker has ended the open transfers as cancelled, so it must not run on the
// worker itself, for example inside a Delivery::Worker completion. Completions for Delivery::Main
// are merely posted by then and run later.
CurlTransport::~CurlTransport() {
    engine_->stop();
}

std::shared_ptr<HttpTask> CurlTransport::send(HttpRequest request, Delivery delivery, HttpCompletion done) {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->delivery = delivery;
    t->done = std::move(done);
    {
        std::lock_guard g(engine_->lock);
        engine_->incoming.push_back(t);
    }
    engine_->wake();
    return std::make_shared<CurlTask>(t, engine_);
}

} // namespace morvo
