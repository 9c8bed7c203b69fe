/*
 * Writes the project, downloads and resources under the fake platform's home, then builds a
 * catalog whose hashes and sizes come from those files. Tests open an editor by item position and
 * post actions to it; the editor calls back through links that read or count in the fixture's own
 * fields, so a test can change access or the current catalog while the editor is open. Every reply
 * that goes through post is kept and checked against the contract at the end. The destructor then
 * closes what is left before the fields behind those links go away.
 */
#pragma once
// A small catalog on disk (a model, a mesh, sprites in a project and in the downloads folder) and
// editors opened on it with the fake platform.
#include "base/base64.h"
#include "base/config.h"
#include "base/digest.h"
#include "catalog/image.h"
#include "editor/studio.h"
#include "fakes/contract.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace morvo::test {

// Encodes a plain image with four bytes a pixel, so 4 by 2 takes 32 bytes. The width is widened
// before multiplying to keep large sizes from overflowing 32 bits. A failed encode gives an empty
// string.
inline std::string pngBytes(std::uint32_t w, std::uint32_t h) {
    auto bytes = Png::encode(Raster{w, h, Bytes(size_t(w) * h * 4, 0x7f)});
    return bytes ? toText(*bytes) : std::string();
}

struct StudioFixture : ::testing::Test {
    // Catalog item positions.
    enum { model = 0, walk = 1, mesh = 2, gotSprite = 3, run = 4, plain = 5 };

    StudioFixture() {
        const char* old = std::getenv("MORVO_RESOURCES");
        // Keeps "not set" apart from "set to empty", so the destructor can restore either one.
        savedResources = old ? std::optional<std::string>(old) : std::nullopt;
        resources = p.home / "resources";
        writeFile(resources / "materials.json", R"({"materials":{},"surfaces":{}})");
        writeFile(resources / "sprite.html", "<html></html>");
        writeFile(resources / "modeler/index.html", "<html></html>");
        ::setenv("MORVO_RESOURCES", resources.c_str(), 1);

        project = p.home / "Quon";
        downloads = p.home / "downloads";
        writeFile(project / "models/hero.qmodel", heroText);
        writeFile(project / "sprites/walk.json", walkText);
        writeFile(project / "sprites/walk.png", pngBytes(4, 2));
        // Run shares walk's text and therefore its image; removing walk.png breaks both sprites.
        writeFile(project / "sprites/run.json", walkText);
        writeFile(project / "meshes/rock.json", rockText);
        writeFile(project / "data/plain.json", R"({"anything":1})");
        // Image paths are relative to the source's root, hence the AB folder in the name.
        writeFile(downloads / "AB/got.qmodel", R"({"kind":"sprite","frame":[2,2],"image":"AB/got.png"})");
        writeFile(downloads / "AB/got.png", pngBytes(2, 2));
        // Has to follow the writes, since each entry is read and hashed from its file.
        catalog = makeCatalog();
        current = catalog;
    }
    ~StudioFixture() override {
        // Sheets left open by a test hold their editor; close them as the user would.
        while (!p.windows->alerts.empty())
            p.windows->answerAlert(-1);
        while (!p.windows->savePanels.empty())
            p.windows->answerSave(std::nullopt);
        while (!p.windows->openPanels.empty())
            p.windows->answerOpen(std::nullopt);
        for (auto& s : studios)
            if (s->window() && s->window()->visible())
                s->window()->close();
        // The links capture this fixture, so its hold on the editors is dropped and the queues are
        // run while the fields still exist.
        studios.clear();
        p.settle();
        // The environment belongs to the whole process and would otherwise carry over into the
        // next test.
        if (savedResources)
            ::setenv("MORVO_RESOURCES", savedResources->c_str(), 1);
        else
            ::unsetenv("MORVO_RESOURCES");
    }

    // Binary mode keeps the bytes as given. The stream closes at the end of its statement, so the
    // file can be read straight afterwards.
    static void writeFile(const std::filesystem::path& file, std::string_view text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // Source 0 reads from the project and any other number from downloads. A file that can't be
    // opened gives an entry with the hash of empty text and zero bytes.
    Entry entry(std::int64_t source, std::string path, std::string name, std::string type,
                std::string id = "") {
        std::ifstream in(source == 0 ? project / path : downloads / path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        Entry e;
        e.source = source;
        e.path = std::move(path);
        // The id falls back to the name, so it must be set before the name is moved away.
        e.id = id.empty() ? name : id;
        e.name = std::move(name);
        e.type = std::move(type);
        e.hash = Digest::content(text);
        e.bytes = static_cast<std::int64_t>(text.size());
        return e;
    }
    std::shared_ptr<const Catalog> makeCatalog(bool withDownloads = true) {
        Catalog::Parts parts;
        // An entry's source number is a position in this list, and the registry has one element
        // for each source. Downloads comes last so that it can be popped without renumbering the
        // project.
        parts.sources = {Source{"Quon", project, true, false}, Source{"Descargas", downloads, true, true}};
        parts.registry = {Registry{}, Registry{}};
        // The order must match the item positions declared at the top of the fixture.
        std::vector<Entry> items = {entry(0, "models/hero.qmodel", "Hero", "Objeto", "hero"),
                                    entry(0, "sprites/walk.json", "Walk", "Sprite"),
                                    entry(0, "meshes/rock.json", "Rock", "Malla SDK"),
                                    entry(1, "AB/got.qmodel", "Got", "Sprite"),
                                    entry(0, "sprites/run.json", "Run", "Sprite"),
                                    entry(0, "data/plain.json", "Plain", "Revisar")};
        items[model].refs = {Reference{"data/a.json", "f", "l", "r"}, Reference{"data/b.json", "f", "l", "r"},
                             Reference{"data/c.json", "f", "l", "r"}};
        if (!withDownloads) {
            parts.sources.pop_back();
            parts.registry.pop_back();
            // Removing Got moves run from 4 to 3 and plain from 5 to 4, so the named positions
            // after it don't fit this smaller catalog.
            items.erase(items.begin() + gotSprite);
        }
        parts.items = std::move(items);
        return std::make_shared<const Catalog>(std::move(parts));
    }

    EditorLinks links() {
        EditorLinks l;
        l.hasAccess = [this] { return access; };
        l.onClose = [this] { ++closes; };
        l.onSave = [this] { ++saves; };
        l.currentCatalog = [this] { return current; };
        // Records the request and answers true at once; no second editor is opened.
        l.openAsset = [this](std::shared_ptr<const Catalog> c, const Entry& e, Reply r) {
            opened.emplace_back(std::move(c), e);
            r.value(true);
        };
        l.spriteDestination = downloads;
        return l;
    }
    // Opens from catalog, not current, so clearing current doesn't stop an editor from opening.
    // The editor isn't added to studios, so the caller has to keep and close it.
    Result<std::shared_ptr<Studio>> tryOpen(size_t index) {
        return Studio::open(p.platform(), catalog, catalog->items[index], links());
    }
    // Reports a failed open without stopping the test and returns null, which the caller must not
    // pass on to post.
    std::shared_ptr<Studio> open(size_t index) {
        auto s = tryOpen(index);
        EXPECT_TRUE(s) << (s ? "" : s.error().text);
        if (!s)
            return nullptr;
        studios.push_back(*s);
        return *s;
    }
    // The cast is unchecked and holds only because the editor runs on the fake platform.
    static FakeWebView& view(const std::shared_ptr<Studio>& s) {
        return static_cast<FakeWebView&>(*s->view());
    }
    static FakeWindow& window(const std::shared_ptr<Studio>& s) {
        return static_cast<FakeWindow&>(*s->window());
    }
    // Posts an action and settles the queues.
    std::shared_ptr<PostedReply> post(const std::shared_ptr<Studio>& s, Json body, bool mainFrame = true) {
        auto r = view(s).post("studio", body, mainFrame);
        // Added before settling, but the reply is shared, so an answer that arrives later is still
        // checked.
        replies.add(body, r);
        p.settle();
        return r;
    }
    // Every value the bridge answered during the test fits the pages' contract.
    void TearDown() override { replies.check(); }
    // TearDown runs before the destructor, so a reply still waiting on an open sheet counts as
    // unanswered and passes.
    ContractReplies replies{"studio"};
    // A missing file reads as an empty string.
    std::string readFile(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    static constexpr std::string_view heroText =
        R"({"kind":"primitives","name":"Hero","parts":[{"shape":"box","color":"#fff","size":[1,1,1]},{"shape":"sphere","color":"#000"}]})";
    // The 2 by 2 frame fits twice across the 4 by 2 sheet.
    static constexpr std::string_view walkText =
        R"({"kind":"sprite","format":1,"frame":[2,2],"image":"sprites/walk.png","height_m":1.8,"feet":[0,1],"views":{"front":{}},"clips":{}})";
    static constexpr std::string_view rockText =
        R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,2]],"uvs":[]})";

    // Declared ahead of the catalogs and editors, so it is destroyed after them.
    FakePlatform p;
    std::filesystem::path resources, project, downloads;
    std::optional<std::string> savedResources;
    std::shared_ptr<const Catalog> catalog;
    // What the editor is told when it asks for the catalog; it may be null or differ from the one
    // it was opened on.
    std::shared_ptr<const Catalog> current;
    bool access = true;
    int closes = 0, saves = 0;
    std::vector<std::pair<std::shared_ptr<const Catalog>, Entry>> opened;
    std::vector<std::shared_ptr<Studio>> studios;
};

} // namespace morvo::test
