// Loaded into every web process of the shell. WebKitGTK's script messages do not say which frame
// posted, and a frame can get a new window object without this extension being told, so the
// program registers no WebKit message handlers at all: the only way to post is the stand-in this
// extension puts into main frames, which hands each message to the view as a user message saying
// whether it came from the main frame. A window that never got the stand-in cannot post.
#include <webkit/webkit-web-process-extension.h>

#include <string>

namespace {

WebKitWebProcessExtension* process = nullptr;

// Sub-frames: a frozen stand-in whose every post is refused.
constexpr const char* subFrame =
    "(() => { const refuse = () => Promise.reject(new Error('Invalid request'));"
    " const handlers = new Proxy({}, { get: () => Object.freeze({ postMessage: refuse }) });"
    " Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }),"
    " writable: false, configurable: false, enumerable: false }); })();";

// Main frames: `webkit.messageHandlers.NAME.postMessage(body)` as WebKit has it, one promise per
// message, carried by `post(name, json, resolve, reject)`. What cannot be written as JSON goes as null.
constexpr const char* mainFrame =
    "(post) => { const stringify = JSON.stringify;"
    " const poster = (name) => Object.freeze({ postMessage: (body) => new Promise((resolve, reject) => {"
    " let text = 'null'; try { text = stringify(body) ?? 'null'; } catch (e) {}"
    " post(name, text, resolve, (message) => reject(new Error(message))); }) });"
    " const handlers = new Proxy(Object.create(null),"
    " { get: (_, name) => typeof name === 'string' ? poster(name) : undefined });"
    " Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }),"
    " writable: false, configurable: false, enumerable: false }); }";

// The frame a stand-in was made for, checked again when it posts.
struct Origin {
    guint64 page;
    GWeakRef frame;
};

struct Pending {
    JSCValue* resolve;
    JSCValue* reject;
    ~Pending() {
        g_object_unref(resolve);
        g_object_unref(reject);
    }
};

void settle(GObject* source, GAsyncResult* result, gpointer data) {
    Pending* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    JSCValue* outcome = nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(is)"))) {
        gint kind = 0;
        const char* text = nullptr;
        g_variant_get(parameters, "(i&s)", &kind, &text);
        JSCContext* context = jsc_value_get_context(pending->resolve);
        if (kind == 1) {
            outcome = jsc_value_function_call(pending->reject, G_TYPE_STRING, text, G_TYPE_NONE);
        } else {
            JSCValue* value = kind == 0 ? jsc_value_new_from_json(context, text) : nullptr;
            if (!value)
                value = jsc_value_new_undefined(context);
            outcome = jsc_value_function_call(pending->resolve, JSC_TYPE_VALUE, value, G_TYPE_NONE);
            g_object_unref(value);
        }
    } else {
        // The view went away or did not answer: the page's promise still settles.
        outcome =
            jsc_value_function_call(pending->reject, G_TYPE_STRING, error ? error->message : "", G_TYPE_NONE);
    }
    if (outcome)
        g_object_unref(outcome);
    g_clear_error(&error);
    if (reply)
        g_object_unref(reply);
    delete pending;
}

void post(const char* name, const char* body, JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* origin = static_cast<Origin*>(data);
    WebKitWebPage* page = process ? webkit_web_process_extension_get_page(process, origin->page) : nullptr;
    if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject))
        return;
    if (!page || !name || !body) {
        JSCValue* refused = jsc_value_function_call(reject, G_TYPE_STRING, "Invalid request", G_TYPE_NONE);
        if (refused)
            g_object_unref(refused);
        return;
    }
    // Only the window the main frame shows now, while it is a top window, is the main frame: a
    // stand-in handed to another window, or kept by an earlier document's, says so.
    JSCContext* current = jsc_context_get_current();
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&origin->frame));
    JSCContext* own =
        frame && webkit_frame_is_main_frame(frame) ? webkit_frame_get_js_context(frame) : nullptr;
    bool fromMain = false;
    if (current && own && current == own) {
        JSCValue* top = jsc_context_evaluate(current, "window.top === window", -1);
        fromMain = top && jsc_value_is_boolean(top) && jsc_value_to_boolean(top);
        jsc_context_clear_exception(current);
        if (top)
            g_object_unref(top);
    }
    if (own)
        g_object_unref(own);
    if (frame)
        g_object_unref(frame);
    auto* pending = new Pending{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
    // GVariant strings are UTF-8; a lone surrogate in the page's text may not have become one.
    gchar* text = g_utf8_make_valid(body, -1);
    WebKitUserMessage* message =
        webkit_user_message_new("morvo.post", g_variant_new("(ssb)", name, text, fromMain ? TRUE : FALSE));
    g_free(text);
    webkit_web_page_send_message_to_view(page, message, nullptr, settle, pending);
}

bool evaluateIn(JSCContext* context, const char* script) {
    JSCValue* result = jsc_context_evaluate(context, script, -1);
    bool ok = result && !jsc_context_get_exception(context);
    jsc_context_clear_exception(context);
    if (result)
        g_object_unref(result);
    return ok;
}

void equipMainFrame(JSCContext* context, WebKitWebPage* page, WebKitFrame* frame) {
    JSCValue* make = jsc_context_evaluate(context, mainFrame, -1);
    if (!make || !jsc_value_is_function(make)) {
        jsc_context_clear_exception(context);
        if (make)
            g_object_unref(make);
        return;
    }
    auto* origin = new Origin{webkit_web_page_get_id(page), {}};
    g_weak_ref_init(&origin->frame, frame);
    JSCValue* native = jsc_value_new_function(
        context, "post", G_CALLBACK(post), origin,
        [](gpointer data) {
            auto* origin = static_cast<Origin*>(data);
            g_weak_ref_clear(&origin->frame);
            delete origin;
        },
        G_TYPE_NONE, 4, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* done = jsc_value_function_call(make, JSC_TYPE_VALUE, native, G_TYPE_NONE);
    jsc_context_clear_exception(context);
    if (done)
        g_object_unref(done);
    g_object_unref(native);
    g_object_unref(make);
}

void cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context)
        return;
    // A frame whose load is still pending has been reported as the main one: its own top decides.
    bool main =
        webkit_frame_is_main_frame(frame) && evaluateIn(context, "if (window.top !== window) throw 0;");
    if (main)
        equipMainFrame(context, page, frame);
    else
        (void)evaluateIn(context, subFrame); // a window that refuses the stand-in still has no way to post
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void
webkit_web_process_extension_initialize(WebKitWebProcessExtension* extension) {
    process = extension;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(cleared),
                     nullptr);
}
