// Desktop services: clipboard, the file manager and the browser.
#include "platform/gtk/gtk_window_system.h"

#include "base/log.h"

#include <gio/gdesktopappinfo.h>

#include <set>

namespace morvo {
namespace fs = std::filesystem;

namespace {

using Opened = std::move_only_function<void(bool)>;

// Copies text to the clipboard and hands files, folders and URLs to other programs without
// blocking. Each launch is asynchronous: the caller's callback moves to the heap, travels through
// GLib as the user data pointer, and is taken back and freed by the function that finishes the
// call. Revealing files asks the file manager over D-Bus first and falls back to opening their
// parent folders; URLs go to a preferred application or to the default handler, which the folder
// fallback uses too.
GAppLaunchContext* launchContext() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
}

// An empty `done` is allowed here: the callback tests it before calling. A failed launch reports
// false, and the error text is dropped.
void openDefault(const std::string& uri, Opened done) {
    GAppLaunchContext* context = launchContext();
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), context, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Opened> done(static_cast<Opened*>(data));
            GErrorPtr error;
            gboolean ok = g_app_info_launch_default_for_uri_finish(result, error.out());
            if (*done)
                (*done)(ok);
        },
        new Opened(std::move(done)));
    if (context)
        g_object_unref(context);
}

// `done` hears once: true when any folder opened.
void openFolders(const std::vector<fs::path>& files, Opened done) {
    // The set removes duplicates, so three files in two folders cause two launches, not three.
    std::set<fs::path> folders;
    for (const auto& f : files)
        folders.insert(f.parent_path());
    struct Tally {
        Opened done;
        size_t left = 0;
        bool any = false;
    };
    // Each launch callback holds a share of the tally, so it lives until the last one has run,
    // long after this function returned.
    auto tally = std::make_shared<Tally>(Tally{std::move(done), 0, false});
    std::vector<std::pair<std::string, fs::path>> shown;
    for (const auto& folder : folders) {
        GCharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
        if (uri)
            shown.emplace_back(uri.get(), folder);
    }
    // Folders without a URI are already left out, so this counts exactly the callbacks to come. It
    // is set before the first launch so that it cannot reach zero early.
    tally->left = shown.size();
    if (shown.empty()) {
        tally->done(false);
        return;
    }
    for (const auto& item : shown)
        openDefault(item.first, [tally, folder = item.second](bool ok) {
            if (!ok)
                Log::warning("folder not shown", {{"folder", folder}});
            tally->any = tally->any || ok;
            // With two folders, the first failing and the second opening, `left` goes 2, 1, 0 and
            // `done` gets true at the last step.
            if (--tally->left == 0 && tally->done)
                tally->done(tally->any);
        });
}

} // namespace

void GtkWindowSystem::copyText(const std::string& text) {
    GdkDisplay* display = gdk_display_get_default();
    if (display)
        gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
}

void GtkWindowSystem::reveal(const std::vector<fs::path>& files, Opened done) {
    if (files.empty()) {
        done(false);
        return;
    }
    // There is no connection when the application has no session bus; the folders then open
    // directly.
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_.get()));
    if (!bus) {
        openFolders(files, std::move(done));
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& f : files) {
        GCharPtr uri(g_filename_to_uri(f.c_str(), nullptr, nullptr));
        if (uri)
            g_variant_builder_add(&uris, "s", uri.get());
    }
    // The file manager shows the files selected; without one on the bus, their folders open.
    struct Pending {
        // A copy, because the reply arrives after `reveal` has returned and the fallback still
        // needs the paths.
        std::vector<fs::path> files;
        Opened done;
    };
    // A missing service, an error reply and no answer within 5000 ms all end the same way: a null
    // reply, which leads to `openFolders`.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GErrorPtr error;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
            if (reply) {
                g_variant_unref(reply);
                pending->done(true);
            } else
                openFolders(pending->files, std::move(pending->done));
        },
        new Pending{files, std::move(done)});
}

void GtkWindowSystem::openUrl(const std::string& url, const std::string& preferredApp, Opened done) {
    // The lookup takes a desktop file ID and gives null when no such application is installed, so
    // an unknown preference falls back to the default handler.
    GDesktopAppInfo* preferred =
        preferredApp.empty() ? nullptr : g_desktop_app_info_new(preferredApp.c_str());
    if (!preferred) {
        openDefault(url, std::move(done));
        return;
    }
    // The preferred browser is installed: the URL goes there or nowhere.
    GList* uris = g_list_append(nullptr, const_cast<char*>(url.c_str()));
    GAppLaunchContext* context = launchContext();
    g_app_info_launch_uris_async(
        G_APP_INFO(preferred), uris, context, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Opened> done(static_cast<Opened*>(data));
            GErrorPtr error;
            gboolean ok = g_app_info_launch_uris_finish(G_APP_INFO(source), result, error.out());
            if (*done)
                (*done)(ok);
        },
        new Opened(std::move(done)));
    // Frees the list nodes alone; the string inside belongs to `url`.
    g_list_free(uris);
    if (context)
        g_object_unref(context);
    g_object_unref(preferred);
}

} // namespace morvo
