#pragma once
// The web view of the desktop shell: a WebKitGTK view whose pages post to it through the shell's web
// process extension, so every message it delivers is known to come from this view and says whether
// its main frame posted it.
#include "platform/gtk/glib_ptr.h"
#include "platform/web_view.h"

#include <map>
#include <memory>
#include <string>

#include <webkit/webkit.h>

namespace morvo {

struct GtkWebViewSetup {
    // Shared by every view: one ephemeral session, so no cookies, storage or cache survive the run.
    WebKitNetworkSession* session = nullptr;
    // A view whose web process this one shares; when set, its session is used too.
    WebKitWebView* related = nullptr;
    bool automation = false;
};

class GtkWebView : public WebView {
public:
    GtkWebView(const WebViewOptions& options, const GtkWebViewSetup& setup);
    ~GtkWebView() override;
    GtkWebView(const GtkWebView&) = delete;
    GtkWebView& operator=(const GtkWebView&) = delete;

    void addUserScript(const std::string& source) override;
    void removeAllUserScripts() override;
    void addMessageHandler(const std::string& name,
                           std::function<void(ScriptMessage, Reply)> handler) override;
    void removeMessageHandler(const std::string& name) override;
    void run(const std::string& script) override;
    void evaluate(const std::string& script,
                  std::move_only_function<void(std::optional<Json>)> done) override;
    void loadFile(const std::filesystem::path& file, const std::filesystem::path& readAccess) override;
    std::optional<std::string> url() const override;
    void setNavigationPolicy(std::function<bool(const std::optional<std::string>& url)> policy) override;
    void setFilePicker(std::function<void(FilePickRequest)> picker) override;
    void setHidden(bool hidden) override;

    WebKitWebView* widget() const { return view_.get(); }
    // Paints the pages' background of the current colour scheme until the page paints its own.
    void paintBackground();

    // The policy every page gets as if a server had sent it: no plug-ins, frames, forms or base.
    static constexpr const char* contentSecurityPolicy =
        "object-src 'none'; frame-src 'none'; child-src 'none'; form-action 'none'; base-uri 'none'";

    struct Handler;

private:
    void installFrameGuard();
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
    static gboolean runFileChooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self);
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean userMessage(WebKitWebView*, WebKitUserMessage*, gpointer self);
    static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<WebKitUserContentManager> content_;
    std::map<std::string, std::unique_ptr<Handler>> handlers_;
    std::function<bool(const std::optional<std::string>&)> policy_;
    std::function<void(FilePickRequest)> picker_;
    std::vector<gulong> signals_;
    int crashes_ = 0;
};

} // namespace morvo
