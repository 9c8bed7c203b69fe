#pragma once
// The application controller: owns the main window and its web view, the library server client,
// the current catalog and the open editors. Everything here runs on the main thread.
#include "base/json.h"
#include "base/reply.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "editor/editor_link.h"
#include "library/morvo_sign_in.h"
#include "platform/platform.h"

#include <cassert>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvo {

class LibraryServer;
class Trash;

// The editor windows of this program (`Studio`).
EditorFactory standardEditorFactory();

class App : public std::enable_shared_from_this<App> {
public:
    // The argument that makes the process end at once, and the status it ends with.
    static constexpr std::string_view indexArgument = "--index";
    static constexpr int indexExitStatus = 77;
    // True when an argument after the program path asks for the immediate exit.
    static bool exitsAtOnce(std::span<const std::string> arguments);

    // The controller with its library server built from the platform's services.
    static std::shared_ptr<App> create(Platform platform);
    // The same with a given library server (tests point it at their own servers).
    static std::shared_ptr<App> create(Platform platform, std::shared_ptr<LibraryServer> server);
    ~App();

    // Menu bar, main view and window, the lock callback, the application events, the sign-in page.
    void applicationDidFinishLaunching();

    void showLogin();
    void showPage(const std::string& name);
    std::vector<Source> sources() const;
    std::vector<std::string> extra() const;
    void installMenu();

    // Menu actions: do nothing while signed out.
    void add();
    void refresh();
    void search();
    void configure();

    // Application events.
    void wake();
    void openUrls(const std::vector<std::string>& urls);
    // True: terminate now; false: the quit was cancelled or waits for the confirmation alert.
    bool shouldQuit();
    void applicationWillTerminate();
    bool reopen();

    // The main bridge ("library").
    void userContentController(ScriptMessage message, Reply reply);
    // The actions it answers, in its table's order.
    static std::vector<std::string_view> actions();

    void openStudio(std::shared_ptr<const Catalog> catalog, const Entry& entry, Reply reply);
    // An engine copy is shown in the page, or saved to a file the user picks.
    enum class TeskarCopy { shown, saved };
    void prepareTeskar(std::shared_ptr<const Catalog> catalog, const Entry& entry, TeskarCopy copy,
                       Reply reply);
    void chooseModel(Reply reply);
    void saveModel(const Json& body, Reply reply);
    void sharedAction(const std::string& action, const Json& body, Reply reply);

    // Replaces how editors are made (tests use stand-ins for the editor windows).
    void setEditorFactory(EditorFactory factory) { editorFactory_ = std::move(factory); }
    // Where deleted entries go (the desktop's trash); without one, deleting is refused.
    void setTrash(std::shared_ptr<Trash> trash);

    // Read access for the shell and tests.
    const std::shared_ptr<Window>& window() const { return window_; }
    const std::shared_ptr<WebView>& view() const { return view_; }
    const std::shared_ptr<LibraryServer>& server() const { return server_; }
    std::shared_ptr<const Catalog> catalog() const { return catalog_; }
    std::int64_t version() const { return version_; }
    size_t editorCount() const { return studios_.size(); }

    // Working while the team server is away (offline.cpp): a stored session that could not be
    // renewed for want of a connection opens the user's own catalog with sharing unavailable, and
    // the renewal is tried again after 2 s, doubling up to 5 minutes, and whenever the network
    // comes back or the computer wakes; a session the server refuses ends it on the sign-in page.
    bool offline() const { return offline_; }
    static constexpr std::chrono::seconds firstRetry{2};
    static constexpr std::chrono::seconds longestRetry{300};
    // The notice shown, and the error answered to sharing actions, meanwhile.
    static std::string unreachableText();
    const std::optional<std::string>& editorOwner() const { return editorOwner_; }

private:
    App(Platform platform, std::shared_ptr<LibraryServer> server);

    // Everything of the controller runs on the main thread; checked in debug builds.
    void onMain() const { assert(platform_.main->onMainThread()); }
    bool signedIn() const;
    bool fromPage(const std::string& page) const;
    bool navigationAllowed(const std::optional<std::string>& url) const;
    Window* sheetParent() const { return window_.get(); }
    // A notice on the main window with one "OK" button, its answer of no interest.
    void notify(std::string message, std::string informative, AlertStyle style = AlertStyle::Warning) const;
    // Tells the user why a sign-in callback from the browser was not used.
    void callbackRefused(MorvoSignIn::Refusal why);

    // Bridge steps, one named handler per action.
    enum class Gate;
    struct Call;
    struct Handler;
    static const std::vector<Handler>& handlers();
    static void sharing(App& app, Call& call);
    void teskar(Call& call, TeskarCopy copy);
    void language(const Json& body, Reply reply);
    enum class SignIn { browser, storedSession };
    void signIn(SignIn way, Reply reply);
    // What the sign-in button offers, from the configuration or else the sign-in site (sign_in_method.cpp).
    void signInMethod(Reply reply);
    void logout(Reply reply);
    void palette(Reply reply);
    // Drops a user-added folder; a built-in or unknown one is refused with the reason.
    void remove(const Json& body, Reply reply);
    // Stores the added folders, telling the user when the list could not be written.
    void keepFolders(Json folders);
    void folderListNotKept(const Error& error);
    void scan(const Json& body, Reply reply);
    // The page's lean catalog: rows of the sources it does not hold ("catalogRows") and one
    // entry in full on demand ("catalogEntry").
    void catalogRows(const Json& body, Reply reply);
    void catalogEntry(const Json& body, Reply reply);
    // The page's first rows, scanned from the sign-in callback on, while the sign-in finishes and
    // the page loads; the page's first "catalogRows" takes them when no newer scan started and
    // the folders are the same. `renew` starts a new scan even when one for them is under way.
    void startFirstRows(bool renew);
    // True when the first rows scanned from the sign-in click still stand at the callback: under
    // way, or done without a change the watch may have missed or seen since.
    bool firstRowsHold() const;
    struct FirstRows;
    std::shared_ptr<FirstRows> firstRows_;
    // The reply text of a finished scan, made on the background thread with the catalog's version.
    using ScanAnswer = std::function<std::string(const Catalog&, std::int64_t)>;
    // `outside`: a rescan the watcher asked for, which walks only the folders it saw change.
    void startScan(bool force, ScanAnswer answer, Reply reply, bool outside = false);
    // By position in `list`: the sources a complete watch saw nothing change below since before
    // the installed catalog was scanned (watching.cpp).
    std::vector<bool> unchangedSources(const std::vector<Source>& list) const;
    // Watching the sources of the scan `version` about to start (watching.cpp): a change on disk
    // asks the page for a rescan, once per burst. The walk that sets the watch up is returned (none
    // when the folders are the same) for the scan's background task to run before its own walk, so
    // that the catalog it makes already counts as watched; the watch is installed on the main
    // thread when the walk is done.
    Task watchSources(const std::vector<Source>& list, std::int64_t version);
    void installWatch(std::int64_t generation,
                      std::shared_ptr<const std::vector<std::filesystem::path>> roots,
                      std::unique_ptr<FileWatcher::Prepared> prepared);
    void sourcesChanged();
    enum class Locate { reveal, copyPath };
    void locate(const Entry& entry, const Json& body, Locate how, Reply reply);
    void preview(const Entry& entry, const Json& body, Reply reply);
    // References both ways (usage.cpp).
    void usage(Reply reply);
    void graph(std::shared_ptr<const Catalog> catalog, const Entry& entry, const Json& body, Reply reply);
    // An entry's backups, newest first, and one written back over its file (backups.cpp).
    void listBackups(std::shared_ptr<const Catalog> catalog, const Entry& entry, Reply reply);
    void restoreBackup(std::shared_ptr<const Catalog> catalog, const Entry& entry, const Json& body,
                       Reply reply);

    // Renaming, moving and deleting entries with their references (reorganise.cpp): a plan the
    // page shows, applied while the catalog is the one it was made from, and undone from the
    // backups. `resolveReorganisations` mends at start what a crash left half-done.
    struct Reorganising;
    std::shared_ptr<Reorganising> reorganising_;
    Reorganising& reorganising();
    void resolveReorganisations();
    void reorganisePlan(std::shared_ptr<const Catalog> catalog, const Entry& entry, const Json& body,
                        Reply reply);
    void reorganiseApply(const Json& body, Reply reply);
    void reorganiseUndo(Reply reply);
    void reorganiseNotices(Reply reply);

    // Sharing steps.
    void share(const std::string& scope, const Json& body, Reply reply);
    void packShared(std::shared_ptr<const Catalog> catalog, const Entry& entry, const std::string& scope,
                    const std::string& name, Reply reply);
    void upload(const std::string& scope, Bytes copy, Reply reply);
    void listShared(const std::string& scope, Reply reply);
    void withdraw(const std::string& scope, const std::string& id, const Json& body, Reply reply);
    void fetchShared(const std::string& scope, const std::string& id, const std::string& digest, bool save,
                     Json origin, Reply reply);
    // Where the saved copies in the downloads folder came from (origins.cpp).
    void copyOrigins(Reply reply);

    void editorClosed(const std::string& key);
    // An editor the factory made (or could not make) for the file under `key`.
    void editorOpened(const std::string& key, const std::string& name, Result<OpenEditor> editor);
    // Editors being opened, by file: the requests waiting for each.
    std::map<std::string, std::vector<Reply>> opening_;
    // A quit waiting for the editor pages to say whether they have unsaved edits.
    struct QuitQuestion {
        size_t waiting = 0;
        std::vector<std::string> unsaved; // names of the editors with edits
        bool asking = false;              // the alert is on screen
    };
    std::shared_ptr<QuitQuestion> quitQuestion_;
    void confirmQuit(const std::shared_ptr<QuitQuestion>& question);

    void goOffline();
    void scheduleRetry();
    void retryRenewal();
    void endOffline();
    void claimEditors();
    void networkChanged();
    // Closes the catalog page's access, the server's or the offline one.
    void closeAccess();

    Platform platform_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<WebView> view_;
    std::map<std::string, OpenEditor> studios_;
    std::shared_ptr<LibraryServer> server_;
    std::shared_ptr<const Catalog> catalog_;
    std::int64_t version_ = 0;
    std::optional<std::string> editorOwner_;
    std::shared_ptr<Settings> settings_;
    EditorFactory editorFactory_;
    std::vector<std::filesystem::path> watchedRoots_;
    // What the watch tells: whether it covers every folder, the scan that walked the folders
    // after they were watched, the last version started before the watch was installed (scans
    // started from the setup's on may have walked a folder before its watch), the roots it
    // reported a change below since, and whether the page's next rescan is the one it asked for.
    bool watchComplete_ = false;
    std::int64_t watchGeneration_ = 0;
    std::int64_t watchSetupVersion_ = 0;
    std::optional<std::int64_t> watchInstalledAt_;
    std::int64_t installedVersion_ = 0;
    std::vector<std::filesystem::path> touchedRoots_;
    bool outsideRescan_ = false;
    std::unique_ptr<Timer> changeTimer_;
    std::chrono::system_clock::time_point firstChange_;
    // The last change seen, the reports of the pending burst, and whether it began after a quiet spell.
    std::optional<std::chrono::system_clock::time_point> lastChange_;
    int burstChanges_ = 0;
    bool afterQuiet_ = false;
    bool watchNoticeShown_ = false;
    bool offline_ = false;
    bool retrying_ = false;
    std::chrono::milliseconds retryDelay_{firstRetry};
    std::unique_ptr<Timer> retryTimer_;
    // Why a retried session was refused: the sign-in page's next "restore" is answered with it.
    std::optional<std::string> refusal_;
};

} // namespace morvo
