// morvo-library: the desktop program. Builds the Linux platform, creates the application
// controller and runs the GTK application.
#include "app/app.h"
#include "base/blocking.h"
#include "base/config.h"
#include "platform/gtk/gtk_window_system.h"
#include "platform/linux/curl_transport.h"
#include "platform/linux/glib_main_queue.h"
#include "platform/linux/inotify_watcher.h"
#include "platform/linux/secret_service_store.h"
#include "platform/linux/thread_pool.h"
#include "platform/settings.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace morvo;
    // glibc would give the scan's threads up to eight heaps per core, each keeping the high mark
    // of the scans it helped with: over a working session's rescans the program grew by a
    // catalog's size and more. About one per core keeps freed memory where the next scan takes it
    // again; with six, the scan's threads waited on them (a save
    // at 100,000 models took twice as long in the scan). MORVO_HEAPS (1-64) changes their number,
    // for measuring.
    int heaps = 16;
    if (const char* wanted = std::getenv("MORVO_HEAPS");
        wanted && std::atoi(wanted) >= 1 && std::atoi(wanted) <= 64)
        heaps = std::atoi(wanted);
    mallopt(M_ARENA_MAX, heaps);
    // glibc's own bar for mapping a block on its own is kept: the catalog's lists are a run per
    // source, and a bar as low as a megabyte mapped and zeroed every frame's buffers afresh on the
    // main thread, which draws the window in software on a desktop without a GPU.
    std::vector<std::string> arguments(argv, argv + argc);
    // Ends before any window, bus or library is started.
    if (App::exitsAtOnce(arguments))
        return App::indexExitStatus;

    // WebKitWebDriver starts the program with the address of its inspector server in the
    // environment (some versions also pass "--automation", which GApplication would take for a file).
    GtkShellOptions options;
    if (const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER"); server && *server)
        options.automation = true;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--automation") == 0)
            options.automation = true;
        else
            rest.push_back(argv[i]);
    }
    rest.push_back(nullptr);

    auto settings = std::make_shared<FileSettings>(FileSettings::standardFile());
    Settings::setShared(settings);
    auto windows = GtkWindowSystem::create(settings, options);
    // The settings and the configuration are read: from here on the main thread never waits on
    // the disk (checked in debug builds).
    Config::shared(); // read once, now, rather than at its first use on the main thread
    Blocking::forbidHere();
    std::shared_ptr<App> app;
    int status = windows->run(static_cast<int>(rest.size() - 1), rest.data(), [&] {
        // Only the first instance gets here: a later start hands its URLs over and ends.
        Platform platform;
        platform.main = std::make_shared<GlibMainQueue>();
        platform.background = std::make_shared<ThreadPool>();
        platform.clock = std::make_shared<SystemClock>();
        platform.http = std::make_shared<CurlTransport>(platform.main, Config::shared().caFile);
        platform.secrets = std::make_shared<SecretServiceStore>(platform.main);
        platform.settings = settings;
        platform.windows = windows;
        platform.watcher = std::make_shared<InotifyWatcher>(platform.background);
        app = App::create(std::move(platform));
        app->applicationDidFinishLaunching();
    });
    app.reset();
    // Frame and other changes made while the windows closed.
    settings->flush();
    return status;
}
