#pragma once
// One editor window for one catalog asset: the modeler for models and meshes, the 2D editor for
// sprites. The page talks to it through the message handler "studio". Main thread only.
#include "ai/provider.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/reply.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "editor/editor_link.h"
#include "platform/platform.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace morvo {

class Studio : public std::enable_shared_from_this<Studio> {
public:
    // Content size at creation and the smallest one.
    static constexpr int width = 1410, height = 880, minWidth = 1080, minHeight = 660;
    // Largest instruction text of a proposal.
    static constexpr size_t proposalTextLimit = 393'216;
    // Largest exported file and largest applied document.
    static constexpr size_t documentLimit = 67'108'864;

    // Checks the asset (its content must still be what the catalog recorded), prepares the initial
    // document and opens the window, all on the calling thread. Fails, leaving no window, when the
    // asset cannot be edited. The factory does the same with the reading off the main thread.
    static Result<std::shared_ptr<Studio>> open(const Platform& platform,
                                                std::shared_ptr<const Catalog> catalog, const Entry& entry,
                                                EditorLinks links);
    // What the controller calls to make editors.
    static EditorFactory factory();

    // Standard Base64 of the SHA-256 of `bytes`: the form of Entry::hash.
    static std::string digest(ByteView bytes);
    // Writes `bytes` over the entry's file after checking it still has the digest `expected` and that
    // the change is allowed, keeping the old content in a new file in `dir` first.
    static Result<void> update(const Source& source, const Entry& item, const std::string& expected,
                               ByteView bytes, const std::filesystem::path& dir);
    // Where "apply" keeps the previous contents: $XDG_DATA_HOME/Morvo Library/Backups.
    static std::optional<std::filesystem::path> backupFolder();

    ~Studio();

    // The editor bridge: one page message and its reply.
    void userContentController(ScriptMessage message, Reply reply);

    const Entry& item() const { return item_; }
    const Source& source() const { return source_; }
    bool sprite() const;
    const std::shared_ptr<Window>& window() const { return window_; }
    const std::shared_ptr<WebView>& view() const { return view_; }
    const std::filesystem::path& entryPoint() const { return entryPoint_; }
    const std::optional<Json>& initial() const { return initial_; }
    const std::string& expected() const { return expected_; }
    // A proposal request of this editor is running.
    bool busy() const { return static_cast<bool>(task_); }
    // Compares the file on disk with what the editor last loaded or wrote, off the main thread;
    // a change made by another program is told to the page once.
    void checkFile();
    // Another program changed the file since the editor loaded or last wrote it.
    bool changedOnDisk() const { return changedOnDisk_; }

private:
    Studio(const Platform& platform, EditorLinks links);

    // What an editor opens with: the page's document, the sprite's visual copy, the entry's source.
    // A sprite's sheet, as the editor read it: another program may change it as well.
    struct Sheet {
        std::string path;
        std::string digest;
    };
    struct Prepared {
        Json document;
        std::optional<Json> spriteDocument;
        Source source;
        std::optional<Sheet> sheet;
    };
    // Reads and checks the asset and builds the initial document; any thread.
    static Result<Prepared> prepare(const Platform& platform, const Catalog& catalog, const Entry& entry);
    // Opens the window on a prepared asset; main thread.
    static std::shared_ptr<Studio> create(const Platform& platform, const Entry& entry, EditorLinks links,
                                          Prepared prepared);

    // The page's actions, one piece per file. Editor bridge (bridge.cpp): the initial document,
    // the asset chooser and file export.
    void sendInitial(Reply reply);
    void browse(Reply reply);
    void thumbnail(const Json& body, Reply reply);
    void choose(const Json& body, Reply reply);
    void exportFile(const Json& body, Reply reply);
    // Saving edits into the asset's file (saving.cpp).
    void apply(const Json& body, Reply reply);
    // The backup and the write, once confirmed.
    void writeOriginal(Bytes bytes, Reply reply);
    // After another program changed the file: the page is told, and may load the file again
    // (outside.cpp).
    void noticeChange();
    void reload(const Json& body, Reply reply);
    void loadAgain(Reply reply);
    // The close prompt's Apply or Save a Copy: the page saves, and a successful save closes.
    void saveAndClose();
    void savedBeforeClose();
    // Sprite copies in the 2D editor (sprites.cpp).
    void spriteList(Reply reply);
    void spriteSource(const Json& body, Reply reply);
    void saveSprite(const Json& body, Reply reply);
    // AI proposals (proposals.cpp).
    void chooseModel(const Json& body, Reply reply);
    void listModels(const Json& body, Reply reply);
    void openKeyDialog(const Json& body, Reply reply);
    void cancelProposal(Reply reply);
    void propose(const Json& body, Reply reply);
    // The confirmation sheet of a proposal once the keyring has answered.
    void confirmProposal(const std::string& model, const std::string& text, std::optional<std::string> sketch,
                         std::optional<std::string> key, Reply reply);

    // The window and its page (studio.cpp).
    bool allowNavigation(const std::optional<std::string>& url) const;
    void pickFiles(FilePickRequest request);
    bool shouldClose();
    void askBeforeClose();
    void closed();

    Platform platform_;
    Entry item_;
    Source source_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<WebView> view_;
    std::filesystem::path entryPoint_;
    std::optional<Json> spriteDocument_;
    std::optional<Sheet> sheet_;
    std::optional<Json> initial_;
    std::string expected_;
    std::shared_ptr<HttpTask> task_;
    // Until when the provider that last refused a proposal for its rate limit asked us to wait.
    std::optional<std::pair<Provider, std::chrono::system_clock::time_point>> waitUntil_;
    bool closing_ = false;
    bool changedOnDisk_ = false;
    bool closeAfterSave_ = false; // the close prompt's save is under way
    std::uint64_t loads_ = 0;     // counts reloads: a file check begun before one is dropped
    bool closed_ = false;         // the window is gone: late answers of its sheets do nothing
    EditorLinks links_;
    std::shared_ptr<const Catalog> chooserCatalog_;
};

} // namespace morvo
