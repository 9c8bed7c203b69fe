#pragma once
#include "base/json.h"
#include "base/reply.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvo {

struct ScriptMessage {
    // The posted body as JSON (null for undefined or a body that is not JSON-clean).
    Json body;
    // False when the message is known to come from a sub-frame (the desktop shell's web process
    // extension tells; sub-frames are also kept from posting at all).
    bool mainFrame = true;
};

// A page's request to pick files for an <input type=file>.
struct FilePickRequest {
    bool multiple = false;
    bool mainFrame = true;
    // No value cancels the pick.
    std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done;
};

struct WebViewOptions {
    int width = 0;
    int height = 0;
};

// One web view with its own user content manager, so every message it delivers is its own.
class WebView {
public:
    virtual ~WebView() = default;
    // Runs at document start of every later load, main frame only.
    virtual void addUserScript(const std::string& source) = 0;
    // Takes effect from the next load.
    virtual void removeAllUserScripts() = 0;
    // Messages posted to window.webkit.messageHandlers[name] with reply.
    virtual void addMessageHandler(const std::string& name,
                                   std::function<void(ScriptMessage, Reply)> handler) = 0;
    virtual void removeMessageHandler(const std::string& name) = 0;
    // Runs a script without waiting for its result.
    virtual void run(const std::string& script) = 0;
    // Runs a script and hands back its result as JSON (no value when it threw or had none).
    virtual void evaluate(const std::string& script,
                          std::move_only_function<void(std::optional<Json>)> done) = 0;
    // Loads a file URL with read access to `readAccess` and its descendants.
    virtual void loadFile(const std::filesystem::path& file, const std::filesystem::path& readAccess) = 0;
    // The current URL, if any.
    virtual std::optional<std::string> url() const = 0;
    // Asked before every navigation with the requested URL (none when it has none); true allows it.
    virtual void setNavigationPolicy(std::function<bool(const std::optional<std::string>& url)> policy) = 0;
    virtual void setFilePicker(std::function<void(FilePickRequest)> picker) = 0;
    virtual void setHidden(bool hidden) = 0;
};

} // namespace morvo
