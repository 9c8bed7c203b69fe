// Loaded into every web process of the shell. WebKitGTK's message signals do not say which frame
// posted, so the handlers are taken away from every frame but the main one before any of its
// scripts run, about:blank frames included.
#include <webkit/webkit-web-process-extension.h>

#include <string>

namespace {

// Sub-frames: a frozen stand-in whose every post is refused.
constexpr const char* subFrame =
    "(() => { const refuse = () => Promise.reject(new Error('Invalid request'));"
    " const handlers = new Proxy({}, { get: () => Object.freeze({ postMessage: refuse }) });"
    " Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }),"
    " writable: false, configurable: false, enumerable: false }); })();";

void cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context)
        return;
    // A frame whose load is still pending has been reported as the main one: its own top decides.
    static const std::string checked = std::string("if (window.top !== window) ") + subFrame;
    JSCValue* result =
        jsc_context_evaluate(context, webkit_frame_is_main_frame(frame) ? checked.c_str() : subFrame, -1);
    if (result)
        g_object_unref(result);
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(WebKitWebProcessExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(cleared),
                     nullptr);
}
