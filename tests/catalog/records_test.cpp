#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <unordered_set>

namespace morvo {
namespace {

Entry sampleEntry() {
    return Entry{3,
                 "models/hero.qmodel",
                 "hero",
                 "Héroe",
                 "Personaje",
                 "ab/cd+ef==",
                 true,
                 120,
                 {Reference{"levels/a.json", "units[0].model", "Hero", "Juego"}}};
}

// The key is the source index, "/", then the path.
TEST(Records, EntryKey) {
    Entry e;
    e.source = 12;
    e.path = "a/b.qmodel";
    EXPECT_EQ(e.key(), "12/a/b.qmodel");
}

// Defaults apply to construction in code only.
TEST(Records, ConstructionDefaults) {
    Source s{"Foo", "/p/Foo"};
    EXPECT_FALSE(s.pinned);
    EXPECT_FALSE(s.downloads);
    Entry e{0, "a.qmodel", "a", "a", "Objeto", "", false, 0};
    EXPECT_TRUE(e.refs.empty());
}

// All four fields take part in equality and hashing.
TEST(Records, ReferenceEqualityAndHash) {
    Reference a{"f", "d", "l", "Juego"}, b{"f", "d", "l", "SDK"}, c = a;
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(std::hash<Reference>{}(a), std::hash<Reference>{}(c));
    std::unordered_set<Reference> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
    // Moving text from one field to the next gives another reference.
    EXPECT_NE(std::hash<Reference>{}(Reference{"ab", "", "", ""}),
              std::hash<Reference>{}(Reference{"a", "b", "", ""}));
}

// Copies of an entry share its references until one of them changes them; the others keep theirs.
TEST(Records, EntryCopiesShareReferencesUntilChanged) {
    const Entry original = sampleEntry();
    Entry copy = original;
    EXPECT_EQ(&copy.refs.list(), &original.refs.list());
    copy.refs.edit(0).label = "Villain";
    copy.refs.push_back(Reference{"b.json", "x", "y", "SDK"});
    EXPECT_EQ(original.refs.size(), 1u);
    EXPECT_EQ(original.refs[0].label, "Hero");
    EXPECT_EQ(copy.refs.size(), 2u);
    EXPECT_EQ(copy.refs[0].label, "Villain");
    EXPECT_NE(copy, original);
    Entry again = original;
    again.refs.clear();
    EXPECT_TRUE(again.refs.empty());
    EXPECT_EQ(original, sampleEntry()); // equal lists compare equal though not shared
    // Copies made and dropped on other threads leave the list intact.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&original] {
            for (int i = 0; i < 10000; ++i) {
                Entry e = original;
                (void)e;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(original, sampleEntry());
}

// Keys are written in declaration order, refs as an array even when empty, "/" unescaped.
TEST(Records, EntryJsonForm) {
    Entry e = sampleEntry();
    EXPECT_EQ(
        JsonText::write(e.toJson()),
        R"({"source":3,"path":"models/hero.qmodel","id":"hero","name":"Héroe","type":"Personaje","hash":"ab/cd+ef==",)"
        R"("registered":true,"bytes":120,"refs":[{"file":"levels/a.json","field":"units[0].model","label":"Hero","role":"Juego"}]})");
    EXPECT_EQ(Entry::fromJson(e.toJson()), e);
    e.refs.clear();
    EXPECT_EQ(e.toJson()["refs"], Json::array());
    EXPECT_EQ(Entry::fromJson(e.toJson()), e);
}

// Every key is required with its JSON type; unknown keys are ignored.
TEST(Records, EntryReadRefusesMissingOrWrongMembers) {
    const Json good = sampleEntry().toJson();
    struct Case {
        const char* key;
        Json value; // null removes the key
    } cases[] = {
        {"refs", nullptr},
        {"source", "3"},
        {"source", 1.5},
        {"path", 7},
        {"hash", Json()},
        {"registered", 1},
        {"bytes", "120"},
        {"refs", Json::object()},
        {"refs", Json::array({Json{{"file", "a"}, {"field", "b"}, {"label", "c"}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Json j = good;
        if (c.value.is_null() && std::string(c.key) != "hash")
            j.erase(c.key);
        else
            j[c.key] = c.value;
        EXPECT_FALSE(Entry::fromJson(j));
    }
    Json extra = good;
    extra["unknown"] = 1;
    EXPECT_TRUE(Entry::fromJson(extra));
    EXPECT_FALSE(Entry::fromJson(Json::array()));
}

// A snapshot whose entries lack "refs" cannot be read at all.
TEST(Records, SnapshotJson) {
    Catalog::Snapshot s{"fp", {sampleEntry(), sampleEntry()}};
    Json j = s.toJson();
    EXPECT_EQ(j.begin().key(), "fingerprint");
    EXPECT_EQ(Catalog::Snapshot::fromJson(j), s);
    j["items"][1].erase("refs");
    EXPECT_FALSE(Catalog::Snapshot::fromJson(j));
    EXPECT_FALSE(Catalog::Snapshot::fromJson(Json{{"fingerprint", "fp"}}));
    EXPECT_FALSE(Catalog::Snapshot::fromJson(Json{{"fingerprint", 1}, {"items", Json::array()}}));
}

// "root" is a file URL with the percent-encoded path, and reads back to the same folder.
TEST(Records, SourceJsonRoundTrip) {
    Source s{"Mi proyecto", "/home/ana/Work/Quon/a b#c%d/ñandú", true, true};
    Json j = s.toJson();
    EXPECT_EQ(JsonText::write(j),
              R"({"name":"Mi proyecto","root":"file:///home/ana/Work/Quon/a%20b%23c%25d/%C3%B1and%C3%BA",)"
              R"("pinned":true,"downloads":true})");
    EXPECT_EQ(Source::fromJson(j), s);
    // A reader accepts the folder URL with a final "/".
    j["root"] = "file:///p/Foo/";
    EXPECT_EQ(Source::fromJson(j)->root, "/p/Foo");
}

TEST(Records, SourceReadRefusesMissingOrWrongMembers) {
    const Json good = Source{"n", "/p", false, false}.toJson();
    Json noDownloads = good;
    noDownloads.erase("downloads");
    EXPECT_FALSE(Source::fromJson(noDownloads));
    for (const char* root :
         {"/p", "http://host/p", "file://host/p", "file:///p%2", "file:///p%zz", "file:///a%00b"}) {
        Json j = good;
        j["root"] = root;
        EXPECT_FALSE(Source::fromJson(j)) << root;
    }
    Json pinned = good;
    pinned["pinned"] = "false";
    EXPECT_FALSE(Source::fromJson(pinned));
}

// A built catalog is shared read-only between threads.
TEST(Records, CatalogFromParts) {
    Catalog::Parts parts;
    parts.sources = {Source{"A", "/a", true}};
    parts.items = {sampleEntry()};
    parts.registry = {Registry{{"hero", "models/hero.qmodel"}}};
    parts.revisions = {"r"};
    std::shared_ptr<const Catalog> catalog = std::make_shared<const Catalog>(std::move(parts));
    std::string seen;
    std::thread([catalog, &seen] { seen = catalog->items.at(0).key(); }).join();
    EXPECT_EQ(seen, "3/models/hero.qmodel");
    EXPECT_EQ(catalog->registry.at(0).at("hero"), "models/hero.qmodel");
    EXPECT_FALSE(catalog->cacheFolder);
}

} // namespace
} // namespace morvo
