// Start-up time and memory of the desktop shell with the real pages: the main view on the
// sign-in page, then with two editor views open. Prints the figures; asserts nothing.
// Run under a display: measure_gtk [RESOURCE_FOLDER]
#include "base/config.h"
#include "platform/gtk/gtk_window_system.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace morvo;
namespace fs = std::filesystem;

namespace {

// Subtracts the process's start time, field 22 of its stat line, from the system's uptime; both
// count from boot.
double secondsSinceExec() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name, field 2, is in parentheses and may itself hold spaces or parentheses, so
    // parsing starts after the last one. Skipping ") " lands on field 3, where the loop begins.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        rest >> field;
        if (i == 22)
            break;
    }
    // The start time is in clock ticks: at 100 ticks a second, 250000 is 2500 s, and an uptime of
    // 2501.2 s gives 1.2 s.
    double start = std::stod(field) / sysconf(_SC_CLK_TCK);
    std::ifstream up("/proc/uptime");
    double uptime = 0;
    up >> uptime;
    return uptime - start;
}

// PSS in MiB of this process and all its descendants, and how many there are.
std::pair<double, int> pss() {
    std::map<int, int> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        // Entries that are not processes, such as "meminfo", convert to 0 and are skipped.
        int pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0)
            continue;
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        // A process can end between the listing and the read, which leaves no text to parse.
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    // Climbs the parent links until it meets this process, which therefore counts itself. Reaching
    // process 1 or a parent missing from the map ends the climb with false.
    auto descends = [&](int pid) {
        for (int p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == getpid())
                return true;
        return false;
    };
    // PSS divides each shared page among the processes that map it, so adding it up over the web
    // processes does not count shared libraries several times.
    double kib = 0;
    int count = 0;
    for (auto [pid, ppid] : parent) {
        if (!descends(pid))
            continue;
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line))
            if (line.rfind("Pss:", 0) == 0)
                kib += std::stod(line.substr(4));
        ++count;
    }
    return {kib / 1024, count};
}

// Runs the main loop until the condition holds or 60 seconds pass; the caller is not told which.
// The 10 ms timer does nothing but wake the blocking iteration, so that the condition and the
// limit are checked even when no other event arrives.
void spinUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
}

// A view that reports its first painted frame after the page loaded.
std::shared_ptr<WebView> paintedView(GtkWindowSystem& shell, bool& painted) {
    auto view = shell.createWebView({});
    // The second animation frame callback runs a frame after the first, so the message is sent
    // once a frame has had its turn to be drawn after loading.
    view->addUserScript(
        "addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>"
        " webkit.messageHandlers.measure.postMessage('painted'))));");
    // The flag is captured by reference and must outlive the view's handler.
    view->addMessageHandler("measure", [&painted](ScriptMessage, Reply r) {
        painted = true;
        r.none();
    });
    return view;
}

} // namespace

int main(int argc, char** argv) {
    fs::path resources = argc > 1 ? fs::path(argv[1]) : Resources::folder();
    auto shell =
        GtkWindowSystem::create(std::make_shared<MemorySettings>(), GtkShellOptions{.applicationId = ""});
    if (!shell->start())
        return 1;
    // The hold keeps the application running regardless of how many windows are open.
    g_application_hold(G_APPLICATION(shell->application()));

    bool mainPainted = false;
    auto main = paintedView(*shell, mainPainted);
    auto window =
        shell->createWindow(WindowOptions{.title = "Morvo Library", .width = 1320, .height = 818}, main);
    window->show();
    main->loadFile(resources / "login.html", resources);
    spinUntil([&] { return mainPainted; });
    std::printf("sign-in page painted %.2f s after exec\n", secondsSinceExec());
    // Keeps the main loop turning for three seconds, so work that follows the first paint is done
    // before memory is read; a plain sleep would stall the shell.
    auto settle = [] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        spinUntil([&] { return std::chrono::steady_clock::now() >= end; });
    };
    settle();
    auto [alone, processes] = pss();
    std::printf("main window alone: PSS %.0f MiB in %d processes\n", alone, processes);

    std::vector<std::shared_ptr<Window>> editors;
    std::vector<std::shared_ptr<WebView>> views;
    // A fixed array, because the handlers keep references to its elements; the vectors beside it
    // may move theirs as they grow.
    bool painted[2] = {false, false};
    const char* pages[2] = {"modeler/index.html", "sprite.html"};
    for (int i = 0; i < 2; ++i) {
        views.push_back(paintedView(*shell, painted[i]));
        editors.push_back(shell->createWindow(WindowOptions{.title = "editor", .width = 1410, .height = 880},
                                              views.back()));
        editors.back()->show();
        // Each page gets its own folder as the second argument: resources/modeler for the first,
        // resources itself for sprite.html.
        views.back()->loadFile(resources / pages[i], (resources / pages[i]).parent_path());
    }
    // Both pages load side by side, and the second reading, which still includes the main window,
    // waits for the slower one.
    spinUntil([&] { return painted[0] && painted[1]; });
    settle();
    auto [withEditors, processes2] = pss();
    std::printf("with two editors: PSS %.0f MiB in %d processes\n", withEditors, processes2);
    for (auto& e : editors)
        e->close();
    window->close();
    return 0;
}
