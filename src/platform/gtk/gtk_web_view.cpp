#include "platform/gtk/gtk_web_view.h"

#include "base/language.h"
#include "platform/gtk/colour_scheme.h"

#include <cassert>

namespace morvo {
namespace fs = std::filesystem;

namespace {

// Sub-frames also get, from the program itself, a stand-in for the message handlers that refuses
// every post: a second guard beside the web process extension's.
std::string frameGuard() {
    Json text = L("Solicitud inválida", "Invalid request");
    return "(() => { if (window.top === window) return;"
           " const refuse = () => Promise.reject(new Error(" +
           JsonText::write(text) +
           "));"
           " const handlers = new Proxy({}, { get: () => Object.freeze({ postMessage: refuse }) });"
           " try { Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: "
           "handlers }),"
           " writable: false, configurable: false }); } catch (e) { window.webkit = undefined; } })();";
}

[[maybe_unused]] bool onMainThread() {
    return g_main_context_is_owner(g_main_context_default());
}

// One pending answer to a page's message, carried back to the web process extension that posted it:
// (0, JSON) a value, (1, text) an error, (2, "") no value.
struct PendingReply {
    WebKitUserMessage* message;
    explicit PendingReply(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { g_object_unref(message); }
    void answer(std::optional<Json> value, std::optional<std::string> error) {
        assert(onMainThread());
        int kind = error ? 1 : value ? 0 : 2;
        std::string text = error ? *error : value ? JsonText::write(*value) : std::string();
        // GVariant strings must be UTF-8: text that is not is mended rather than dropped.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            text = GCharPtr(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))).get();
        webkit_user_message_send_reply(
            message, webkit_user_message_new("morvo.reply", g_variant_new("(is)", kind, text.c_str())));
    }
};

// A posted body as JSON: null when it is missing or not JSON.
Json bodyOf(const char* text) {
    std::optional<Json> parsed = text ? JsonText::parse(text) : std::nullopt;
    return parsed ? *parsed : Json();
}

std::optional<Json> toJson(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value))
        return std::nullopt;
    GCharPtr text(jsc_value_to_json(value, 0));
    if (!text)
        return std::nullopt;
    return JsonText::parse(text.get());
}

// The page's file pick: answered once, with files or cancelled, also when the picker drops it.
struct PendingPick {
    WebKitFileChooserRequest* request;
    bool answered = false;
    explicit PendingPick(WebKitFileChooserRequest* r)
        : request(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(r))) {}
    ~PendingPick() {
        if (!answered)
            webkit_file_chooser_request_cancel(request);
        g_object_unref(request);
    }
    void answer(std::optional<std::vector<fs::path>> files) {
        if (answered)
            return;
        answered = true;
        if (!files || files->empty()) {
            webkit_file_chooser_request_cancel(request);
            return;
        }
        std::vector<std::string> names;
        for (const auto& f : *files)
            names.push_back(f.string());
        std::vector<const char*> list;
        for (const auto& n : names)
            list.push_back(n.c_str());
        list.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, list.data());
    }
};

} // namespace

struct GtkWebView::Handler {
    GtkWebView* owner;
    std::string name;
    std::function<void(ScriptMessage, Reply)> handler;
};

GtkWebView::GtkWebView(const WebViewOptions&, const GtkWebViewSetup& setup) {
    content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    GObjectPtr<WebKitSettings> settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    // Pages fetch their sibling files (palette, assets) from the resource folder.
    webkit_settings_set_allow_file_access_from_file_urls(settings.get(), TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    GObject* object;
    if (setup.related)
        // The related view's web process and network session serve this one too; passing a
        // session as well is refused by WebKit.
        object = G_OBJECT(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "related-view", setup.related, "user-content-manager", content_.get(),
            "settings", settings.get(), "default-content-security-policy", contentSecurityPolicy,
            "is-controlled-by-automation", setup.automation ? TRUE : FALSE, nullptr));
    else
        object = G_OBJECT(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "network-session", setup.session, "user-content-manager", content_.get(),
            "settings", settings.get(), "default-content-security-policy", contentSecurityPolicy,
            "is-controlled-by-automation", setup.automation ? TRUE : FALSE, nullptr));
    view_ = GObjectPtr<WebKitWebView>::retain(WEBKIT_WEB_VIEW(object));
    gtk_widget_set_hexpand(GTK_WIDGET(view_.get()), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_.get()), TRUE);
    installFrameGuard();
    paintBackground();
    signals_.push_back(g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(decidePolicy), this));
    signals_.push_back(g_signal_connect(view_.get(), "run-file-chooser", G_CALLBACK(runFileChooser), this));
    signals_.push_back(g_signal_connect(view_.get(), "create", G_CALLBACK(create), this));
    signals_.push_back(g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(userMessage), this));
    signals_.push_back(
        g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(processTerminated), this));
}

GtkWebView::~GtkWebView() {
    for (auto id : signals_)
        g_signal_handler_disconnect(view_.get(), id);
}

void GtkWebView::paintBackground() {
    GdkRGBA colour;
    if (gdk_rgba_parse(&colour, ColourScheme::background(ColourScheme::current())))
        webkit_web_view_set_background_color(view_.get(), &colour);
}

void GtkWebView::installFrameGuard() {
    WebKitUserScript* script =
        webkit_user_script_new(frameGuard().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
}

void GtkWebView::addUserScript(const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
}

void GtkWebView::removeAllUserScripts() {
    webkit_user_content_manager_remove_all_scripts(content_.get());
    // The sub-frame guard is ours, not the controller's: it stays.
    installFrameGuard();
}

void GtkWebView::addMessageHandler(const std::string& name,
                                   std::function<void(ScriptMessage, Reply)> handler) {
    // No WebKit message handler is registered: the pages post through the web process extension,
    // which alone can say which frame posted (see userMessage).
    handlers_[name] = std::make_unique<Handler>(Handler{this, name, std::move(handler)});
}

void GtkWebView::removeMessageHandler(const std::string& name) {
    handlers_.erase(name);
}

gboolean GtkWebView::userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), "morvo.post") != 0)
        return FALSE;
    auto pending = std::make_shared<PendingReply>(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    const char* name = nullptr;
    const char* body = nullptr;
    gboolean mainFrame = FALSE;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssb)")))
        g_variant_get(parameters, "(&s&sb)", &name, &body, &mainFrame);
    auto it = name ? self->handlers_.find(name) : self->handlers_.end();
    if (it == self->handlers_.end()) {
        pending->answer(std::nullopt, L("Solicitud inválida", "Invalid request"));
        return TRUE;
    }
    ScriptMessage m;
    m.body = bodyOf(body);
    m.mainFrame = mainFrame;
    // The handler may be replaced while it runs: call a copy.
    auto handler = it->second->handler;
    handler(std::move(m), Reply([pending](std::optional<Json> value, std::optional<std::string> error) {
                pending->answer(std::move(value), std::move(error));
            }));
    return TRUE;
}

void GtkWebView::run(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

void GtkWebView::evaluate(const std::string& script,
                          std::move_only_function<void(std::optional<Json>)> done) {
    auto* heap = new std::move_only_function<void(std::optional<Json>)>(std::move(done));
    auto finished = +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::move_only_function<void(std::optional<Json>)>> done(
            static_cast<std::move_only_function<void(std::optional<Json>)>*>(data));
        GErrorPtr error;
        GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        (*done)(error ? std::nullopt : toJson(value.get()));
    };
    // The callback always runs, also when the view goes away (then with an error).
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), -1, nullptr, nullptr, nullptr, finished,
                                        heap);
}

void GtkWebView::loadFile(const fs::path& file, const fs::path&) {
    // WebKitGTK has no per-load read grant; file pages read their folder through the file-access
    // setting above, and every other navigation goes through the controller's policy.
    GErrorPtr error;
    GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, error.out()));
    if (uri)
        webkit_web_view_load_uri(view_.get(), uri.get());
}

std::optional<std::string> GtkWebView::url() const {
    const char* uri = webkit_web_view_get_uri(view_.get());
    if (!uri || !*uri)
        return std::nullopt;
    return std::string(uri);
}

void GtkWebView::setNavigationPolicy(std::function<bool(const std::optional<std::string>&)> policy) {
    policy_ = std::move(policy);
}

void GtkWebView::setFilePicker(std::function<void(FilePickRequest)> picker) {
    picker_ = std::move(picker);
}

void GtkWebView::setHidden(bool hidden) {
    gtk_widget_set_visible(GTK_WIDGET(view_.get()), !hidden);
}

gboolean GtkWebView::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        std::optional<std::string> url = uri && *uri ? std::optional<std::string>(uri) : std::nullopt;
        bool allowed = !self->policy_ || self->policy_(url);
        if (allowed) {
            webkit_policy_decision_use(decision);
        } else {
            // A page sent somewhere it may not go is worth a line: it is rare, and otherwise only
            // nothing happening would tell. Without the query or fragment, which may carry a secret.
            const std::string shown = url ? url->substr(0, url->find_first_of("?#")) : std::string("(none)");
            g_message("refused a navigation to %s", shown.c_str());
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // Pages never open windows or hand links to a browser.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // What the view cannot show would become a download: refused.
        if (!webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

gboolean GtkWebView::runFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    auto pending = std::make_shared<PendingPick>(request);
    if (!self->picker_)
        return TRUE; // no picker: the pick ends cancelled
    FilePickRequest pick;
    pick.multiple = webkit_file_chooser_request_get_select_multiple(request);
    pick.mainFrame = true; // sub-frames are kept from loading at all (frame-src 'none' and the policy)
    pick.done = [pending](std::optional<std::vector<fs::path>> files) { pending->answer(std::move(files)); };
    auto picker = self->picker_;
    picker(std::move(pick));
    return TRUE;
}

GtkWidget* GtkWebView::create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

void GtkWebView::processTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // A crashed page would stay blank: load it again, but not in a loop.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && ++self->crashes_ <= 3)
        webkit_web_view_reload(view);
}

} // namespace morvo
