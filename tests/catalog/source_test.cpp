/*
 * Exercises Source against real files in a temporary folder. The first fixture builds one tree of
 * good, damaged and linked files, then checks which relative paths file() resolves, which bytes
 * data() returns and which texts json() accepts. The second points HOME at a temporary folder, so
 * that defaults() and select() work on the project folders a test writes there. HOME belongs to
 * the whole process, so TearDown must put it back.
 */
#include "catalog/records.h"

#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

class SourceFile : public testing::Test {
protected:
    void SetUp() override {
        // The temporary folder is made canonical because a root below a symbolic link refuses
        // every path, which would fail tests that expect a result. Only the parent is resolved,
        // since root does not exist yet.
        root = fs::canonical(tmp.path) / "root";
        tmp.write("root/a/b.json", "{}");
        tmp.write("root/a.json", R"({"x": 1})");
        tmp.write("root/..x.json", "{}");
        tmp.write("root/array.json", "[1, 2]");
        tmp.write("root/broken.json", "{");
        // The length 7 covers the braces, the NUL and "junk"; without it the view would stop at
        // the NUL and the file would hold a valid object.
        tmp.write("root/nul.json", std::string_view("{}\0junk", 7));
        // A lone 0xe9 byte is é in Latin-1 but not valid UTF-8.
        tmp.write("root/latin1.json", "{\"n\": \"\xe9\"}");
        fs::create_symlink(root / "a.json", root / "link.json");
        fs::create_symlink(root / "a", root / "linkdir");
        source = Source{"S", root};
    }
    TempDir tmp;
    fs::path root;
    Source source;
};

// Only plain relative paths inside the root reach a regular file.
TEST_F(SourceFile, PathRules) {
    // "a/../b.json" and "a/.." stay inside the root and are still refused. "linkdir/b.json" shows
    // that a link in the middle of a path counts as much as one at its end.
    for (const char* refused : {"", "/etc/hosts", "a/../b.json", "../x", "a/..", "a", ".", "link.json",
                                "linkdir/b.json", "missing.json"}) {
        EXPECT_FALSE(source.file(refused)) << refused;
    }
    // Repeated slashes and a leading "./" are tidied away in the result. "..x.json" is accepted
    // because two dots matter only as a whole path component.
    EXPECT_EQ(source.file("a//b.json"), root / "a/b.json");
    EXPECT_EQ(source.file("./a.json"), root / "a.json");
    EXPECT_EQ(source.file("..x.json"), root / "..x.json");
    EXPECT_EQ(source.file(root.string() + "/a.json"), std::nullopt);
}

// A root that lies below a symbolic link refuses every path.
TEST_F(SourceFile, LinkedRoot) {
    fs::create_symlink(root, tmp.path / "linked");
    Source linked{"L", tmp.path / "linked"};
    EXPECT_FALSE(linked.file("a.json"));
    EXPECT_FALSE(linked.data("a.json"));
    // Here the link sits above the root's last component, while "linked" above is itself the link.
    fs::create_symlink(tmp.path, tmp.path / "up");
    EXPECT_FALSE(Source({"U", tmp.path / "up" / "root"}).file("a.json"));
}

// 64 MiB exactly is the largest file read.
TEST_F(SourceFile, SizeBoundary) {
    fs::path big = root / "big.json";
    // The stream only creates an empty file; resize_file then gives it its length without the test
    // writing 64 MiB.
    std::ofstream(big).close();
    fs::resize_file(big, 67'108'864);
    EXPECT_TRUE(source.file("big.json"));
    fs::resize_file(big, 67'108'865);
    EXPECT_FALSE(source.file("big.json"));
    EXPECT_FALSE(source.data("big.json"));
}

TEST_F(SourceFile, DataAndJson) {
    EXPECT_EQ(source.data("a.json"), toBytes(R"({"x": 1})"));
    EXPECT_FALSE(source.data("link.json"));
    EXPECT_EQ(source.json("a/b.json"), Json::object());
    EXPECT_EQ((*source.json("a.json"))["x"], 1);
    // The array is valid JSON, but json() gives a result only for an object at the top level.
    EXPECT_FALSE(source.json("array.json"));
    EXPECT_FALSE(source.json("broken.json"));
    EXPECT_FALSE(source.json("nul.json"));
    EXPECT_FALSE(source.json("latin1.json"));
    EXPECT_FALSE(source.json("missing.json"));
}

class SourceHome : public testing::Test {
protected:
    void SetUp() override {
        if (const char* h = std::getenv("HOME"))
            saved = h;
        home = fs::canonical(tmp.path);
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (saved)
            ::setenv("HOME", saved->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    TempDir tmp;
    fs::path home;
    // Stays empty when HOME was not set, so TearDown can tell an unset variable from an empty one.
    std::optional<std::string> saved;
};

TEST_F(SourceHome, DefaultsWithoutBaseFolder) {
    EXPECT_TRUE(Source::defaults().empty());
}

// Projects in their fixed order, then sample folders by path, without MorvoKit, hidden entries,
// plain files and folders lacking the marker.
TEST_F(SourceHome, Defaults) {
    const fs::path base = home / "Work/Quon";
    // Saltmarsh is written before Lumenreach, and zeta before alpha, so the expected order cannot
    // come from the order of creation. Ferrowake has its project file outside a "game" folder and
    // is not listed.
    tmp.write("Work/Quon/Saltmarsh/game/project.quon.json", "{}");
    tmp.write("Work/Quon/Lumenreach/game/project.quon.json", "{}");
    tmp.write("Work/Quon/Ferrowake/project.quon.json", "{}");
    for (const char* s : {"zeta", "alpha", "MorvoKit", ".hidden"})
        tmp.write(std::string("Work/Quon/MorvoSamples/") + s + "/client/screen.ts", "");
    tmp.write("Work/Quon/MorvoSamples/plain", "");
    tmp.write("Work/Quon/MorvoSamples/nomarker/client/other.ts", "");
    auto list = Source::defaults();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (Source{"Lumenreach", base / "Lumenreach/game", true, false}));
    EXPECT_EQ(list[1], (Source{"Saltmarsh", base / "Saltmarsh/game", true, false}));
    EXPECT_EQ(list[2], (Source{"alpha", base / "MorvoSamples/alpha", true, false}));
    EXPECT_EQ(list[3], (Source{"zeta", base / "MorvoSamples/zeta", true, false}));
}

// A project folder and its "game" folder both give the project's name and its game root.
TEST_F(SourceHome, Select) {
    const fs::path p = home / "p";
    tmp.write("p/Foo/game/project.quon.json", "{}");
    tmp.write("p/Bar/game/game/project.quon.json", "{}");
    tmp.write("p/Plain/readme.txt", "");
    fs::create_symlink(p / "Foo", home / "FooLink");
    // Bar holds a "game" inside a "game": selecting the outer one gives the name Bar and the inner
    // one as root. Plain has no project file, so it is its own root. FooLink takes its name and
    // root from the folder it points to.
    struct Case {
        fs::path folder;
        std::string name;
        fs::path root;
    } cases[] = {
        {p / "Foo", "Foo", p / "Foo/game"},           {p / "Foo/game", "Foo", p / "Foo/game"},
        {p / "Bar/game", "Bar", p / "Bar/game/game"}, {p / "Plain", "Plain", p / "Plain"},
        {p / "Plain/./", "Plain", p / "Plain"},       {home / "FooLink", "Foo", p / "Foo/game"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Source s = Source::select(c.folder);
        EXPECT_EQ(s, (Source{c.name, c.root, false, false}));
    }
}

} // namespace
} // namespace morvo
