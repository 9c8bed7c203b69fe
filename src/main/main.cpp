// morvo-library: the desktop program. Builds the Linux platform, creates the application
// controller and runs the GTK application.
#include "app/app.h"
#include "base/blocking.h"
#include "base/config.h"
#include "base/language.h"
#include "platform/gtk/ca_file_check.h"
#include "platform/gtk/gtk_window_system.h"
#include "platform/gtk/toolkit_language.h"
#include "platform/linux/curl_transport.h"
#include "platform/linux/gio_trash.h"
#include "platform/linux/glib_log_sink.h"
#include "platform/linux/glib_main_queue.h"
#include "platform/linux/inotify_watcher.h"
#include "platform/linux/secret_service_store.h"
#include "platform/linux/thread_pool.h"
#include "platform/settings.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef MORVO_VERSION
#define MORVO_VERSION "unknown"
#endif

namespace {

void printUsage() {
    std::fputs(morvo::L("uso: morvo-library [URL...]\n"
                        "     morvo-library --index | --help | --version\n"
                        "\n"
                        "Catálogo de recursos de los proyectos de juego del equipo. Una URL morvolibrary://\n"
                        "completa un inicio de sesión empezado en el navegador; si el programa ya está\n"
                        "abierto, la recibe la ventana abierta.\n"
                        "\n"
                        "Opciones:\n"
                        "  --index    termina en el acto con el estado 77, antes de abrir ventana alguna\n"
                        "             (comprueba una instalación)\n"
                        "  --help     muestra esta ayuda y termina\n"
                        "  --version  muestra la versión y termina\n"
                        "\n"
                        "Más en man morvo-library.\n",
                        "usage: morvo-library [URL...]\n"
                        "       morvo-library --index | --help | --version\n"
                        "\n"
                        "Asset catalog of the team's game projects. A morvolibrary:// URL completes a\n"
                        "sign-in started in the browser; when the program is already open, its window\n"
                        "takes it.\n"
                        "\n"
                        "Options:\n"
                        "  --index    end at once with status 77, before any window opens\n"
                        "             (checks an installation)\n"
                        "  --help     print this help and exit\n"
                        "  --version  print the version and exit\n"
                        "\n"
                        "More in man morvo-library.\n")
                   .c_str(),
               stdout);
}

} // namespace

int main(int argc, char** argv) {
    using namespace morvo;
    // A fixed number of heaps: glibc's default (up to eight per core) lets each heap keep the high
    // mark of the rescans it served, so the program grows over a session; too few make the scan's
    // threads wait on them. MORVO_HEAPS (1-64) changes the number. glibc's own bar for mapping a
    // block on its own is left as it is, since a low one would map and zero every frame's buffers
    // on the main thread.
    int heaps = 16;
    if (const char* wanted = std::getenv("MORVO_HEAPS");
        wanted && std::atoi(wanted) >= 1 && std::atoi(wanted) <= 64)
        heaps = std::atoi(wanted);
    mallopt(M_ARENA_MAX, heaps);
    std::vector<std::string> arguments(argv, argv + argc);
    // Ends before any window, bus or library is started.
    if (App::exitsAtOnce(arguments))
        return App::indexExitStatus;
    // Answered from the environment's language, before any settings file is read.
    for (size_t i = 1; i < arguments.size() && arguments[i] != "--"; ++i) {
        if (arguments[i] == "--help" || arguments[i] == "-h") {
            printUsage();
            return 0;
        }
        if (arguments[i] == "--version") {
            std::printf("morvo-library %s\n", MORVO_VERSION);
            return 0;
        }
        if (arguments[i].starts_with("-") && arguments[i] != "--automation") {
            std::fprintf(
                stderr, "%s\n",
                L("morvo-library: opción desconocida «" + arguments[i] + "» (morvo-library --help las lista)",
                  "morvo-library: unknown option \"" + arguments[i] + "\" (morvo-library --help lists them)")
                    .c_str());
            return 2;
        }
    }

    GlibLogSink::install("morvo-library");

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
    // GTK's own texts follow the program's language; both must be set before GTK starts.
    ToolkitLanguage::prepare();
    ToolkitLanguage::follow();
    // WebKit and the windows need a display: without one GTK's calls would fail one by one.
    if (!gtk_init_check()) {
        std::fprintf(stderr, "%s\n",
                     L("morvo-library: no se puede abrir la pantalla. Es un programa de escritorio: "
                       "ábrelo desde una sesión gráfica (DISPLAY o WAYLAND_DISPLAY deben nombrarla).",
                       "morvo-library: cannot open a display. It is a desktop program: start it from "
                       "a graphical session (DISPLAY or WAYLAND_DISPLAY must name it).")
                         .c_str());
        return 1;
    }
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
        app->setTrash(std::make_shared<GioTrash>());
        app->applicationDidFinishLaunching();
        if (auto problem = CaFileCheck::problem(Config::shared().caFile)) {
            std::fprintf(stderr, "morvo-library: %s\n", problem->c_str());
            windows->showAlert(windows->keyWindow().get(),
                               Alert{.message = CaFileCheck::title(),
                                     .informative = *problem,
                                     .buttons = {L("Aceptar", "OK")},
                                     .style = AlertStyle::Warning},
                               [](AlertResult) {});
        }
    });
    app.reset();
    // Frame and other changes made while the windows closed.
    settings->flush();
    return status;
}
