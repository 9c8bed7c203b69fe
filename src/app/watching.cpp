// Watching the catalog's sources: a file saved by another program shows without a refresh.
#include "app/app.h"

#include "base/language.h"
#include "base/trace.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace morvo {

namespace {
constexpr const char* rescanScript = "reloadCatalog(false)";
// A change after a quiet spell (an editor's save: a few events within a millisecond) is answered
// once it has been quiet for `brief`. A burst (a checkout, a copy of many files: more than
// `fewChanges` reports, or changes that follow the last one closely) is one rescan once it has
// been quiet for `quiet`, or at the latest after `longestWait`.
constexpr std::chrono::milliseconds brief{10};
constexpr std::chrono::milliseconds quiet{50};
constexpr std::chrono::milliseconds longestWait{1000};
constexpr int fewChanges = 8;
} // namespace

Task App::watchSources(const std::vector<Source>& list, std::int64_t version) {
    onMain();
    if (!platform_.watcher)
        return {};
    std::vector<std::filesystem::path> roots;
    for (const auto& s : list)
        roots.push_back(s.root);
    // Watches are set up again only when the folders change: with many folders it is costly.
    if (roots == watchedRoots_)
        return {};
    watchedRoots_ = roots;
    touchedRoots_.clear();
    // Until the new watch is installed no catalog counts as watched.
    watchComplete_ = false;
    watchInstalledAt_.reset();
    watchSetupVersion_ = version;
    const std::int64_t generation = ++watchGeneration_;
    std::weak_ptr<App> weak = weak_from_this();
    return [weak, generation, main = platform_.main, watcher = platform_.watcher,
            roots = std::make_shared<const std::vector<std::filesystem::path>>(std::move(roots))]() mutable {
        Trace::mark("program: watch walk started");
        auto prepared = watcher->prepare(*roots);
        Trace::mark("program: watch walk finished");
        main->post([weak, generation, roots = std::move(roots), prepared = std::move(prepared)]() mutable {
            if (auto self = weak.lock())
                self->installWatch(generation, std::move(roots), std::move(prepared));
        });
    };
}

void App::installWatch(std::int64_t generation,
                       std::shared_ptr<const std::vector<std::filesystem::path>> roots,
                       std::unique_ptr<FileWatcher::Prepared> prepared) {
    onMain();
    // A watch for folders replaced since is dropped; the newer one is on its way.
    if (generation != watchGeneration_)
        return;
    std::weak_ptr<App> weak = weak_from_this();
    // The watch names the roots it was prepared for, whatever the folders are when it reports.
    const bool complete = platform_.watcher->install(std::move(prepared), [weak, roots](
                                                                              std::vector<size_t> changed) {
        auto self = weak.lock();
        if (!self)
            return;
        Trace::mark("program: change seen");
        auto& touched = self->touchedRoots_;
        for (size_t p : changed)
            if (p < roots->size() && std::find(touched.begin(), touched.end(), (*roots)[p]) == touched.end())
                touched.push_back((*roots)[p]);
        self->sourcesChanged();
    });
    watchComplete_ = complete;
    watchInstalledAt_ = version_;
    if (complete || watchNoticeShown_)
        return;
    watchNoticeShown_ = true;
    notify(L("No se pueden vigilar todas las carpetas del catálogo.",
             "Not every catalog folder can be watched."),
           L("Los cambios hechos por otros programas se verán al pulsar Actualizar.",
             "Changes made by other programs will show when you refresh."),
           AlertStyle::Informational);
}

void App::sourcesChanged() {
    onMain();
    if (!signedIn() || !view_)
        return;
    const auto now = platform_.clock->now();
    if (!changeTimer_) {
        firstChange_ = now;
        burstChanges_ = 0;
        afterQuiet_ = !lastChange_ || now - *lastChange_ >= quiet;
    }
    lastChange_ = now;
    ++burstChanges_;
    const auto window = afterQuiet_ && burstChanges_ <= fewChanges ? brief : quiet;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - firstChange_);
    const auto delay =
        waited >= longestWait ? std::chrono::milliseconds(0) : std::min(window, longestWait - waited);
    std::weak_ptr<App> weak = weak_from_this();
    // Replacing the handle cancels the timer set by the previous change of the burst.
    changeTimer_ = platform_.main->after(delay, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->changeTimer_.reset();
        // An open editor whose file another program wrote says so at once, rescan or not.
        for (const auto& [key, editor] : self->studios_)
            if (editor.checkFile)
                editor.checkFile();
        if (self->signedIn() && self->view_) {
            Trace::mark("program: rescan asked of the page");
            self->outsideRescan_ = true;
            self->view_->run(rescanScript);
        }
    });
}

std::vector<bool> App::unchangedSources(const std::vector<Source>& list) const {
    std::vector<bool> out(list.size(), false);
    // Only a catalog scanned after the watch was set up, by a watch that covers every folder;
    // a catalog with issue lines is walked again for them.
    const bool watchedScan = watchInstalledAt_ && (installedVersion_ == watchSetupVersion_ ||
                                                   installedVersion_ > *watchInstalledAt_);
    if (!watchComplete_ || !watchedScan || !catalog_ || !catalog_->issues.empty())
        return out;
    // By their text: with a few hundred folders, comparing paths part by part took milliseconds.
    std::unordered_set<std::string_view> watched, touched;
    for (const auto& root : watchedRoots_)
        watched.insert(root.native());
    for (const auto& root : touchedRoots_)
        touched.insert(root.native());
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& root = list[i].root;
        std::error_code ec;
        // A root that is a link is not watched itself; a root that saw a change, or lost its
        // watch by being removed or replaced, is walked from then on.
        out[i] = watched.contains(root.native()) && !touched.contains(root.native()) &&
                 !std::filesystem::is_symlink(root, ec) && !ec;
    }
    return out;
}

} // namespace morvo
