/*
 * Checks the snapshot cache from the inside out: the fingerprint of a source, the JSON text that
 * stores its entries, and whole scans that write, reuse or replace that text. A scan's revision is
 * either the fingerprint, which a stored snapshot must match to be reused, or a random identifier
 * when the source cannot be cached. The stored text is encoded and then sealed, and reading undoes
 * this in reverse order before the fingerprint is compared. The scan tests share a fixture with a
 * small project and a cache folder; the process also remembers snapshots, so tests that must reach
 * the file itself call forget first.
 */
#include "catalog/snapshot.h"

#include "base/base64.h"
#include "base/digest.h"
#include "base/files.h"
#include "catalog/inventory.h"
#include "catalog/json_out.h"
#include "catalog/scan.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <thread>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Names are written after their length in bytes, so a colon inside a name cannot be taken for a
// separator: he:ro gives 5:he:ro. The length counts bytes, not characters: a:b/ñ.qmodel has 12
// characters but gives 13, since ñ takes two bytes in UTF-8.
TEST(FingerprintTest, LinesAndDigest) {
    Fingerprint f;
    f.addRegistry("he:ro", "models/hero.qmodel");
    struct stat s {};
    // The largest 64-bit value would come out as -1 if the inode number were printed as signed.
    s.st_ino = 18446744073709551615ull;
    s.st_size = 42;
    s.st_mtim = {1700000000, 5};
    // A time before 1970 has negative seconds while its nanoseconds stay positive, so both parts
    // are written as they stand.
    s.st_ctim = {-3, 999999999};
    f.addFile("a:b/ñ.qmodel", s);
    // The lines come back in the order they were added; sorting belongs to finish, where the digit
    // 1 puts the file line before the asset line.
    EXPECT_EQ(f.lines(), (std::vector<std::string>{
                             "asset:5:he:ro:models/hero.qmodel",
                             "13:a:b/ñ.qmodel:18446744073709551615:42:1700000000:5:-3:999999999"}));
    // Sorted lines joined by line feeds, without a final one.
    const std::string joined =
        "13:a:b/ñ.qmodel:18446744073709551615:42:1700000000:5:-3:999999999\nasset:5:he:ro:models/hero.qmodel";
    EXPECT_EQ(f.finish(), Digest::content(std::string_view(joined)));
    EXPECT_EQ(Fingerprint().finish(), Digest::content(std::string_view("")));
}

TEST(SnapshotFile, NamedByTheRootPath) {
    // The name is the digest of the root path with exactly one final slash, so both spellings of
    // the same root below lead to one file.
    const std::string expected = Digest::download(std::string_view("/home/u/Work/game/")) + ".json";
    EXPECT_EQ(SnapshotCache::fileName("/home/u/Work/game"), expected);
    EXPECT_EQ(SnapshotCache::fileName("/home/u/Work/game/"), expected);
}

Catalog::Snapshot sample() {
    // The values cover what the encoder must treat specially: slashes, quotes, a line feed and
    // letters outside ASCII. Both entries have source 3, which lets the loading tests show that
    // the stored index is replaced.
    Entry a{3, "models/hero.qmodel", "hero", "Héroe \"1\"", "Personaje", "ab/cd+==", true, 12};
    a.refs = {{"levels/a.json", "units[0].model", "Hero\n", "Juego"},
              {"client/x.ts", "Línea 3", "a/b", "SDK"}};
    Entry b{3, "m.json", "m", "m", "Malla SDK", "", false, 0};
    return Catalog::Snapshot{"fp/+=", {a, b}};
}

TEST(SnapshotCoding, CompactWithEscapedSlashesAndRoundTrip) {
    const std::string text = SnapshotCache::encode(sample());
    EXPECT_EQ(text.find('/'), text.find("\\/") + 1); // every "/" follows a backslash
    // Each slash accounts for one backslash. The three left over come from the two quotes around 1
    // in the name and the line feed in the label Hero.
    EXPECT_EQ(std::count(text.begin(), text.end(), '/'), std::count(text.begin(), text.end(), '\\') - 3);
    // Héroe takes six bytes because é takes two, so adding 6 lands on the space that follows it.
    // An earlier space would mean padding between the JSON tokens.
    EXPECT_EQ(text.find(' '), text.find("Héroe") + 6); // only spaces inside strings
    EXPECT_EQ(SnapshotCache::decode(text), sample());
    // The same value as the records' own JSON form, key order included.
    auto parsed = JsonText::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), sample().toJson().dump());
    EXPECT_EQ(Catalog::Snapshot::fromJson(*parsed), sample());
}

TEST(SnapshotCoding, DecodingRequiresEveryKeyWithItsType) {
    const std::string entry =
        R"({"source":0,"path":"p","id":"i","name":"n","type":"t","hash":"h","registered":false,"bytes":1,"refs":[]})";
    EXPECT_TRUE(SnapshotCache::decode(R"({"fingerprint":"f","items":[)" + entry + "]}"));
    // Unknown keys are ignored, while a missing key or one of the wrong type rejects the whole
    // snapshot.
    EXPECT_TRUE(SnapshotCache::decode(R"({"extra":1,"fingerprint":"f","items":[]})"));
    for (
        std::string bad : {
            // In order: no items, a null fingerprint, items as an object, an array at the top, an
            // entry without refs, source as a string, source as a fraction, registered as a
            // number, a reference with only three of its keys, and a comma after the last entry.
            std::string(R"({"fingerprint":"f"})"),
            std::string(R"({"fingerprint":null,"items":[]})"),
            std::string(R"({"fingerprint":"f","items":{}})"),
            std::string(R"([])"),
            std::string(
                R"({"fingerprint":"f","items":[{"source":0,"path":"p","id":"i","name":"n","type":"t","hash":"h","registered":false,"bytes":1}]})"),
            std::string(
                R"({"fingerprint":"f","items":[{"source":"0","path":"p","id":"i","name":"n","type":"t","hash":"h","registered":false,"bytes":1,"refs":[]}]})"),
            std::string(
                R"({"fingerprint":"f","items":[{"source":0.5,"path":"p","id":"i","name":"n","type":"t","hash":"h","registered":false,"bytes":1,"refs":[]}]})"),
            std::string(
                R"({"fingerprint":"f","items":[{"source":0,"path":"p","id":"i","name":"n","type":"t","hash":"h","registered":0,"bytes":1,"refs":[]}]})"),
            std::string(
                R"({"fingerprint":"f","items":[{"source":0,"path":"p","id":"i","name":"n","type":"t","hash":"h","registered":false,"bytes":1,"refs":[{"file":"f","field":"x","label":"l"}]}]})"),
            std::string(R"({"fingerprint":"f","items":[)") + entry + ",]}",
        })
        EXPECT_FALSE(SnapshotCache::decode(bad)) << bad;
}

// Strings with every kind of escape the writer makes, and a snapshot large enough to be read in
// several parts.
Catalog::Snapshot tricky(size_t copies) {
    Catalog::Snapshot snapshot = sample();
    Entry odd{0, "a\\/b\\\\c/\"d\"", "\x01\x1f\x7f", "tab\tcr\rlf\nbs\bff\f", "Objeto", "x/y", false, -5};
    // The first string looks like the end of one entry and the start of the next. A reader that
    // split the text by searching for such a sequence, without following the quotes, would cut
    // here.
    odd.refs = {{"}},{\"source\":1", "\\", "\xF0\x9F\x98\x80 \xC3\xA9", "/"}};
    snapshot.items.push_back(odd);
    // Repeats the three entries in turn, so 20000 copies give 20003 entries and the odd one
    // appears all through the text, not just near its start.
    for (size_t i = 0; i < copies; ++i)
        snapshot.items.push_back(snapshot.items[i % 3]);
    return snapshot;
}

// The inventory text of entries, as the inventory writer makes it.
std::string inventoryForm(std::vector<Entry> items, std::int64_t source) {
    // The entries are taken by value, so giving them the new source leaves the caller's snapshot
    // as it was.
    for (auto& e : items)
        e.source = source;
    std::string out;
    // The inventory keeps slashes plain while the stored snapshot escapes them, so stored text has
    // to be converted before it can serve as inventory text.
    JsonOut::entries(out, items, Slash::Plain);
    return out;
}

// Pieces carry no comma at their ends; whoever puts them together adds one between neighbours.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i)
        out += (i ? "," : "") + pieces[i];
    return out;
}

TEST(SnapshotText, TheWritersTextAndOtherFormsGiveTheInventoryForm) {
    TempDir tmp;
    const fs::path file = tmp.path / "s.json";
    for (size_t copies : {size_t{0}, size_t{20000}}) {
        const Catalog::Snapshot snapshot = tricky(copies);
        const std::string own = SnapshotCache::encode(snapshot);
        // Valid JSON in other forms: spaces, key order, \u escapes everywhere.
        Json other = snapshot.toJson();
        other["items"][0]["refs"][0]["label"] = "\xC3\xA9";
        Catalog::Snapshot changed = snapshot;
        // Makes the same edit on the records. It must not reach snapshot, which is still the
        // expected value for the writer's own text and keeps the old label.
        changed.items[0].refs.edit(0).label = "\xC3\xA9";
        const std::string spaced = other.dump(1, ' ', true);
        for (const auto& [text, expected] : {std::pair{own, snapshot}, std::pair{spaced, changed}}) {
            ASSERT_TRUE(Files::writeAtomic(file, SnapshotCache::seal(text), 0600));
            EXPECT_EQ(SnapshotCache::decode(text), expected);
            // The entries are stored with sources 3 and 0, and the 7 passed here must replace them
            // all in the resulting text.
            auto pieces = SnapshotCache::loadText(file, expected.fingerprint, 7);
            ASSERT_TRUE(pieces);
            EXPECT_EQ(joined(*pieces), inventoryForm(expected.items, 7)) << text.substr(0, 200);
            // Only a large text in the writer's own form is split. The spaced form comes back as
            // one piece even with 20003 entries, and so does a small snapshot.
            EXPECT_EQ(pieces->size() > 1, copies > 0 && text == own);
            EXPECT_FALSE(SnapshotCache::loadText(file, "another", 7));
        }
    }
    ASSERT_TRUE(Files::writeAtomic(file, SnapshotCache::seal(R"({"fingerprint":"f","items":[]})"), 0600));
    // A snapshot without entries loads successfully as an empty list, which callers must tell
    // apart from the empty optional of a failed load.
    EXPECT_EQ(SnapshotCache::loadText(file, "f", 0), std::vector<std::string>{});
    for (std::string broken :
         {std::string(R"({"fingerprint":"f","items":[]}x)"), std::string(R"({"fingerprint":"f","items":[]])"),
          SnapshotCache::encode(tricky(0)).substr(1), std::string("")}) {
        // The broken text is sealed like a good one, so the seal cannot be what refuses it.
        ASSERT_TRUE(Files::writeAtomic(file, SnapshotCache::seal(broken), 0600));
        EXPECT_FALSE(SnapshotCache::loadText(file, "f", 0)) << broken;
    }
    EXPECT_FALSE(SnapshotCache::loadText(tmp.path / "missing.json", "f", 0));
}

// One byte of the writer's text changed anywhere: the fast reader and the general decoder agree.
TEST(SnapshotCoding, ChangedBytesDecodeAsTheGeneralParserReadsThem) {
    const std::string own = SnapshotCache::encode(tricky(0));
    // Tries 13 replacement characters at each position. Many results are still valid JSON, for
    // instance a letter changed inside a name, so the two readers must agree on the decoded value
    // and not just on failure.
    for (size_t at = 0; at < own.size(); ++at)
        for (char r : std::string("\"\\/,:{}[]0a-u")) {
            std::string text = own;
            text[at] = r;
            auto parsed = JsonText::parse(text);
            // Text that does not parse and JSON that lacks the right keys or types both end as an
            // empty optional, which is the one failure that decode reports.
            auto general = parsed ? Catalog::Snapshot::fromJson(*parsed) : std::nullopt;
            ASSERT_EQ(SnapshotCache::decode(text), general) << text;
        }
}

TEST(CacheRoot, UnderTheUserCacheFolder) {
    test::FakePlatform platform;
    auto root = Catalog::cacheRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, Files::cacheHome() / "app.quon.morvolibrary" / "index-v3");
}

// Whole scans with a cache folder: reuse, invalidation, force, eligibility.
class Snapshots : public testing::Test {
protected:
    void SetUp() override {
        // Snapshot names are digests of the path text, so a root reached through a symbolic link
        // would get another name than its resolved path. Resolving the folder once gives every
        // path in these tests the same spelling.
        base = fs::canonical(tmp.path);
        cache = base / "cache" / "index-v3";
        // The project yields a single entry with two references: the level names the model by its
        // key hero, the client script by its path.
        write("project.quon.json", R"({"assets":{"hero":"models/hero.qmodel"}})");
        write("models/hero.qmodel", R"({"name":"Hero"})");
        write("levels/a.json", R"({"units":[{"name":"U","model":"hero"}]})");
        write("client/main.ts", "'models/hero.qmodel'");
        write("art/sheet.png", "png");
    }
    void write(const std::string& relative, std::string_view content) const {
        tmp.write("p/" + relative, content);
    }
    Source source() const { return Source{"P", base / "p"}; }
    fs::path file() const { return cache / SnapshotCache::fileName(base / "p"); }
    // The project goes after the given sources, so its index equals their number: 0 when scanned
    // alone, 3 after three others.
    Catalog::Parts scan(bool force = false, std::vector<Source> before = {}) const {
        before.push_back(source());
        return CatalogScan::parts(std::move(before), ScanOptions{cache, force, 2});
    }
    // Tells a random revision from a fingerprint, which has 44 characters and fails the length
    // test. Letters must be upper case: a lower case a is refused.
    static bool uuid(const std::string& s) {
        if (s.size() != 36)
            return false;
        for (size_t i = 0; i < s.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // The conditional picks the rule for the position: a dash at the four fixed places, a
            // hexadecimal digit elsewhere. The cast matters because isdigit is undefined for
            // negative char values.
            if (dash ? s[i] != '-'
                     : !(std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] >= 'A' && s[i] <= 'F')))
                return false;
        }
        return true;
    }
    // Changes a file's status for sure, even on file systems with coarse time stamps.
    void touch(const std::string& relative, std::string_view content) const {
        fs::remove(base / "p" / relative);
        write(relative, content);
    }
    TempDir tmp;
    fs::path base, cache;
};

TEST_F(Snapshots, WrittenThenReused) {
    auto first = scan();
    EXPECT_EQ(first.reused, 0);
    ASSERT_TRUE(fs::exists(file()));
    // Both the cache folder and the parent made along with it must be open to their owner alone.
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(cache.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(uuid(first.revisions[0]));
    EXPECT_EQ(first.revisions[0].size(), 44u);
    auto onDisk = SnapshotCache::decode(*SnapshotCache::unseal(*Files::readText(file(), 1 << 20)));
    ASSERT_TRUE(onDisk);
    // The stored fingerprint is the revision the scan reported, so a later scan can compare its
    // own with it.
    EXPECT_EQ(onDisk->fingerprint, first.revisions[0]);
    EXPECT_EQ(onDisk->items, first.items);

    auto second = scan();
    // Counts sources taken from a snapshot, not entries.
    EXPECT_EQ(second.reused, 1);
    EXPECT_EQ(second.items, first.items);
    EXPECT_EQ(second.revisions, first.revisions);
    ASSERT_EQ(second.items.size(), 1u);
    EXPECT_EQ(second.items[0].refs.size(), 2u);

    // A new process reads the file itself.
    SnapshotCache::forget();
    auto third = scan();
    EXPECT_EQ(third.reused, 1);
    EXPECT_EQ(third.items, first.items);
}

// A snapshot that cannot be written leaves the scan whole and says why in the log, whether the
// scan writes it or leaves it for later.
TEST_F(Snapshots, AFailedWriteIsLogged) {
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "written after the answer" : "written by the scan");
        // A regular file takes the place of the parent folder, so the cache folder below it cannot
        // be made.
        tmp.write("cache", "a file where the cache folder should be");
        LogCapture log;
        std::vector<UnwrittenSnapshot> unwritten;
        ScanOptions options{cache, false, 2};
        // With a list to fill, the scan hands back the snapshots it would have written, and the
        // warning comes from writeSnapshots instead.
        if (later)
            options.unwritten = &unwritten;
        auto parts = CatalogScan::parts({source()}, options);
        ASSERT_EQ(parts.items.size(), 1u);
        if (later) {
            ASSERT_EQ(unwritten.size(), 1u);
            CatalogScan::writeSnapshots(Catalog(std::move(parts)), unwritten);
        }
        auto lines = log.find("snapshot not written");
        // Exactly one warning in either mode: a deferred write must not be reported by the scan as
        // well.
        ASSERT_EQ(lines.size(), 1u) << log.all();
        EXPECT_EQ(lines[0].level, LogLevel::warning);
        EXPECT_EQ(lines[0].field("file"), file().string());
        EXPECT_FALSE(lines[0].field("error").empty());

        // Once the folder can be made, the next scan writes it without a word.
        fs::remove(base / "cache");
        LogCapture quiet;
        scan();
        EXPECT_TRUE(fs::exists(file()));
        EXPECT_TRUE(quiet.find("snapshot not written").empty()) << quiet.all();
        // The second round needs a clean start: the name cache must be free for the blocking file,
        // and nothing remembered from this round may stand in for a scan.
        fs::remove_all(base / "cache");
        SnapshotCache::forget();
    }
}

// A snapshot sealed as the scan before the order-independent document pass sealed them (the
// digest of its text alone) is not reused, though its fingerprint matches, and is written anew.
TEST_F(Snapshots, AnEarlierFormatIsNotReused) {
    const std::string fingerprint = scan().revisions[0];
    // The file's contents are a temporary that ends with this statement, so the unsealed part is
    // kept in a string of its own.
    const std::string text(*SnapshotCache::unseal(*Files::readText(file(), 1 << 20)));
    // Text and fingerprint stay the same and only the seal differs, so a refusal can come from
    // nothing else.
    ASSERT_TRUE(Files::writeAtomic(file(), Digest::download(text) + "\n" + text, 0600));
    SnapshotCache::forget();
    auto again = scan();
    EXPECT_EQ(again.reused, 0);
    EXPECT_EQ(again.revisions[0], fingerprint);
    const std::string rewritten = *Files::readText(file(), 1 << 20);
    // Unsealing works again, which shows that the rewritten file carries the current seal over the
    // same text.
    EXPECT_EQ(SnapshotCache::unseal(rewritten), text);
}

// A large snapshot, written in pieces on every core, is the one-piece text of its entries.
TEST(SnapshotCoding, WrittenInPiecesAsInOne) {
    TempDir tmp;
    const Catalog::Snapshot one = sample();
    std::vector<Entry> items;
    for (int i = 0; i < 700; ++i) {
        items.push_back(one.items[static_cast<size_t>(i % 2)]);
        // Gives each of the 700 entries its own path, so pieces that were swapped, lost or
        // repeated would change the text.
        items.back().path = "m/" + std::to_string(i) + ".qmodel";
    }
    // The frame is written by hand, with the slash of the fingerprint escaped just as the encoder
    // escapes it.
    std::string whole = "{\"fingerprint\":\"fp\\/+=\",\"items\":[";
    JsonOut::entries(whole, items, Slash::Escaped);
    whole += "]}";
    EXPECT_EQ(SnapshotCache::encode("fp/+=", items), whole);
    const fs::path file = tmp.path / "s.json";
    ASSERT_TRUE(SnapshotCache::store(file, "fp/+=", items, false));
    // The file holds the sealed text and nothing else, so storing in pieces must also arrive at
    // the seal of the whole.
    EXPECT_EQ(*Files::readText(file, 1 << 24), SnapshotCache::seal(whole));
    EXPECT_EQ(SnapshotCache::load(file, "fp/+=", false), items);
}

TEST_F(Snapshots, ChangesThatInvalidate) {
    const std::string original = scan().revisions[0];
    // The changes pile up in the order of the table, so each one is compared with the revision
    // just before it and not with the original. The model byte case keeps the file size, as Hera
    // is as long as Hero, so the inode number or the times have to give it away. The registry case
    // changes the key held in the fingerprint's asset line.
    struct Change {
        const char* what;
        std::function<void()> apply;
        bool changes;
    } changes[] = {
        {"model byte", [&] { touch("models/hero.qmodel", R"({"name":"Hera"})"); }, true},
        {"png anywhere", [&] { write("deep/x/new.PNG", ""); }, true},
        {"client script", [&] { touch("client/main.ts", "'x'"); }, true},
        {"registry key", [&] { write("project.quon.json", R"({"assets":{"hera":"models/hero.qmodel"}})"); },
         true},
        {"script outside client", [&] { write("src/x.ts", "'models/hero.qmodel'"); }, false},
        {"hidden file", [&] { write(".x.qmodel", "{}"); }, false},
        {"folder not entered", [&] { write("node_modules/x.qmodel", "{}"); }, false},
        {"other extension", [&] { write("notes.txt", "x"); }, false},
    };
    std::string previous = original;
    for (const auto& change : changes) {
        change.apply();
        auto parts = scan();
        if (change.changes) {
            EXPECT_NE(parts.revisions[0], previous) << change.what;
            EXPECT_EQ(parts.reused, 0) << change.what;
            // Scans once more: the first scan reused 0 sources and this one must reuse 1, so 0
            // equals 1 - 1.
            EXPECT_EQ(parts.reused, scan().reused - 1) << change.what; // rewritten, so reused next time
        } else {
            EXPECT_EQ(parts.revisions[0], previous) << change.what;
            EXPECT_EQ(parts.reused, 1) << change.what;
        }
        // Carries the revision forward, so a change that should have no effect is measured against
        // the latest state.
        previous = parts.revisions[0];
    }
    // The name comes from the first change in the table and must survive the later rewrites and
    // reuses.
    EXPECT_EQ(scan().items[0].name, "Hera");
}

TEST_F(Snapshots, MissingRegisteredFilePreventsReuseAndWrite) {
    // The key ghost points to a file that does not exist. Such a source gets a new random revision
    // on every scan, so no stored snapshot could ever match it.
    write("project.quon.json", R"({"assets":{"hero":"models/hero.qmodel","ghost":"models/ghost.qmodel"}})");
    auto first = scan();
    auto second = scan();
    EXPECT_TRUE(uuid(first.revisions[0]));
    EXPECT_TRUE(uuid(second.revisions[0]));
    EXPECT_NE(first.revisions[0], second.revisions[0]);
    EXPECT_EQ(second.reused, 0);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Snapshots, RegistryPathWrittenDifferentlyIsNotReused) {
    // The doubled slash leads to the same file on disk, but the registered path is no longer
    // spelled like the scanned one. That is enough to make the source uncacheable.
    write("project.quon.json", R"({"assets":{"hero":"models//hero.qmodel"}})");
    auto parts = scan();
    EXPECT_TRUE(uuid(parts.revisions[0]));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Snapshots, ForceStillUsesTheFingerprintAndRewrites) {
    auto first = scan();
    fs::remove(file());
    // This text cannot be unsealed or decoded as a snapshot, so decoding the file later on proves
    // that the forced scan replaced it.
    ASSERT_TRUE(Files::writeAtomic(file(), std::string_view("{}")));
    auto forced = scan(true);
    EXPECT_EQ(forced.reused, 0);
    // Force skips the reuse, not the fingerprint: the revision stays the same because no project
    // file changed.
    EXPECT_EQ(forced.revisions, first.revisions);
    auto onDisk = SnapshotCache::decode(*SnapshotCache::unseal(*Files::readText(file(), 1 << 20)));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->items, first.items);
}

TEST_F(Snapshots, IssuesPreventTheWrite) {
    write("levels/broken.json", "{");
    auto parts = scan();
    // Unlike a missing registered file, a broken document leaves the revision a fingerprint. Only
    // the write is held back, so the next scan reads everything again.
    EXPECT_FALSE(uuid(parts.revisions[0]));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(scan().reused, 0);
}

// A corrupt or foreign file is not used and is replaced by the next full scan.
TEST_F(Snapshots, CorruptFilesAreReplaced) {
    auto first = scan();
    // Neither text is sealed; the second is valid JSON of the right shape, but with another
    // fingerprint.
    for (std::string_view junk :
         {std::string_view("not json"), std::string_view(R"({"fingerprint":"other","items":[]})")}) {
        ASSERT_TRUE(Files::writeAtomic(file(), junk));
        auto parts = scan();
        EXPECT_EQ(parts.reused, 0);
        EXPECT_EQ(parts.items, first.items);
        EXPECT_EQ(scan().reused, 1);
    }
}

// One digit changed inside a stored snapshot is not served, whole or as inventory text: the scan
// equals a fresh one, and the snapshot is written again as it was.
TEST_F(Snapshots, ChangedDigitIsRebuilt) {
    const auto first = scan();
    const std::string stored = *Files::readText(file(), 1 << 20);
    // The search text is 8 characters long with its quotes and colon, so the position is that of
    // the first digit of the number.
    const size_t at = stored.find("\"bytes\":") + 8;
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(stored[at])));
    std::string changed = stored;
    // Keeps the result a valid number: 15 becomes 25 and 9 becomes 1, where adding one to the
    // character 9 would give a colon. The changed text still decodes, so only the seal can reveal
    // it.
    changed[at] = stored[at] == '9' ? '1' : static_cast<char>(stored[at] + 1);
    ASSERT_TRUE(Files::writeAtomic(file(), changed));
    EXPECT_FALSE(SnapshotCache::loadText(file(), first.revisions[0], 0));
    auto parts = scan();
    EXPECT_EQ(parts.reused, 0);
    EXPECT_EQ(parts.items, first.items);
    // The rebuilt file matches byte for byte, so encoding the same entries must always give the
    // same text.
    EXPECT_EQ(*Files::readText(file(), 1 << 20), stored);
    EXPECT_EQ(scan().reused, 1);
}

TEST_F(Snapshots, SourceMovedToAnotherIndex) {
    tmp.write("o1/a.qmodel", "{}");
    tmp.write("o2/a.qmodel", "{}");
    tmp.write("o3/a.qmodel", "{}");
    std::vector<Source> others = {{"O1", base / "o1"}, {"O2", base / "o2"}, {"O3", base / "o3"}};
    auto atThree = scan(false, others);
    // The last entry belongs to the project, whose snapshot is first written while it stands at
    // index 3.
    ASSERT_EQ(atThree.items.back().source, 3);
    auto atZero = scan();
    EXPECT_EQ(atZero.reused, 1);
    ASSERT_EQ(atZero.items.size(), 1u);
    // The index is set from the source's place in the current scan, not from the one at the time
    // of writing.
    EXPECT_EQ(atZero.items[0].source, 0);
    EXPECT_EQ(atZero.items[0].path, "models/hero.qmodel");
}

// A program that only prints the inventory takes reused sources as text; the document is the same
// byte for byte, with sources that are scanned in full (changed, not eligible) in between.
TEST_F(Snapshots, EntryTextGivesTheSameInventory) {
    tmp.write("o1/a.qmodel", "{}");
    tmp.write("o2/b.qmodel", R"({"name":"B"})");
    // Registers a file that does not exist, so this source is scanned in full each time and its
    // entries stay records between the reused texts.
    tmp.write("o2/project.quon.json", R"({"assets":{"gone":"missing.qmodel"}})");
    const std::vector<Source> sources = {{"O1", base / "o1"}, source(), {"O2", base / "o2"}};
    const ScanOptions options{cache, false, 2, false};
    CatalogScan::parts(sources, options);
    // Each edit changes one source, and the scan after it writes that source's snapshot anew. By
    // the last scan the first two sources are both reusable.
    write("levels/b.json", R"({"model":"hero"})");
    CatalogScan::parts(sources, options);
    tmp.write("o1/c.qmodel", "{}");
    const Catalog full(CatalogScan::parts(sources, options));
    std::string expected(asText(inventory(full)));
    std::vector<EntryText> text;
    // With a list for text, reused sources are returned there and their entries are left out of
    // parts.
    Catalog::Parts parts = CatalogScan::parts(sources, options, &text);
    // The source that is never reused has a new random revision each time.
    expected.replace(expected.find(full.revisions[2]), 36, parts.revisions[2]);
    EXPECT_EQ(parts.reused, 2);
    // One text per source, in source order; an empty one means that the source's entries are among
    // the records in parts.
    ASSERT_EQ(text.size(), 3u);
    EXPECT_FALSE(text[0].empty()); // now reused
    EXPECT_FALSE(text[1].empty());
    EXPECT_TRUE(text[2].empty());      // a missing registered file: never reused
    EXPECT_EQ(parts.items.size(), 2u); // only the entries of the source scanned in full
    std::string document;
    for (const auto& piece : inventoryText(Catalog(std::move(parts)), std::move(text)))
        document += piece;
    EXPECT_EQ(document, expected);
}

TEST_F(Snapshots, NoCacheFolderNoSnapshot) {
    auto parts = CatalogScan::parts({source()}, ScanOptions{});
    EXPECT_TRUE(uuid(parts.revisions[0]));
    EXPECT_FALSE(fs::exists(cache));
}

} // namespace
} // namespace morvo

namespace morvo {
namespace {

// What the process remembers of a snapshot file is dropped as soon as the file changes.
TEST_F(Snapshots, RememberedFilesFollowTheirChanges) {
    auto first = scan();
    auto snapshot = SnapshotCache::decode(*SnapshotCache::unseal(*Files::readText(file(), 1 << 20)));
    ASSERT_TRUE(snapshot);
    // The fingerprint is left alone and the file is sealed again below, so the edited snapshot is
    // still accepted. The new name can then come only from the file, as neither the model nor the
    // remembered copy contains it.
    snapshot->items[0].name = "Changed elsewhere";
    ASSERT_TRUE(Files::writeAtomic(file(), SnapshotCache::seal(SnapshotCache::encode(*snapshot))));
    auto second = scan();
    EXPECT_EQ(second.reused, 1);
    EXPECT_EQ(second.items[0].name, "Changed elsewhere");
    // A one-shot scan that remembers nothing reads the file as it is.
    auto once = CatalogScan::parts({source()}, ScanOptions{cache, false, 1, false});
    EXPECT_EQ(once.reused, 1);
    EXPECT_EQ(once.items, second.items);
}

} // namespace
} // namespace morvo

namespace morvo {
namespace {

// A snapshot that cannot be written says why; one that can is read back.
TEST(SnapshotStore, ReportsTheReasonOfAFailedWrite) {
    TempDir tmp;
    tmp.write("blocker", "a file where the folder should be");
    const Catalog::Snapshot snapshot{"print", {}};
    // The parent of the target is a regular file, so the folder for the snapshot cannot be made.
    auto blocked = SnapshotCache::store(tmp.path / "blocker" / "s.json", snapshot);
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().text.empty());
    const fs::path good = tmp.path / "cache" / "s.json";
    // The cache folder does not exist yet, so store has to make it.
    ASSERT_TRUE(SnapshotCache::store(good, snapshot));
    // An empty list is a successful load here, not a missing snapshot.
    EXPECT_EQ(SnapshotCache::load(good, "print", false), std::vector<Entry>{});
}

} // namespace
} // namespace morvo
