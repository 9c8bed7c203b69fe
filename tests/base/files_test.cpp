#include "base/files.h"

#include "fakes/fake_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

TEST(Files, ReadHonoursTheCap) {
    TempDir t;
    auto p = t.write("a.bin", "12345");
    EXPECT_EQ(Files::read(p, 5)->size(), 5u);
    EXPECT_FALSE(Files::read(p, 4));
    EXPECT_FALSE(Files::read(t / "missing", 10));
    EXPECT_FALSE(Files::read(t.path, 10)); // a folder is not a file
}

// A failed read says why.
TEST(Files, ReadFailuresCarryTheReason) {
    TempDir t;
    auto p = t.write("a.bin", "12345");
    EXPECT_EQ(Files::read(p, 4).error().text, "The file is larger than 4 bytes.");
    EXPECT_EQ(Files::read(t / "missing", 10).error().text, std::strerror(ENOENT));
    EXPECT_EQ(Files::readText(t.path, 10).error().text, std::strerror(EISDIR));
}

// Temporaries a killed run left beside a file are removed at the next save in that folder; this
// run's own, the user's hidden files and unmarked names stay.
TEST(Files, StaleTemporariesRemovedOnSave) {
    TempDir t;
    const std::string mark = Files::partialName("model.qmodel");
    ASSERT_EQ(mark, ".model.qmodel.morvo-partial-");
    auto stale = t.write(mark + "Ab12Cd", std::string(4096, 'x'));
    auto recent = t.write(mark + "Zz99Yy", "in progress");
    auto hidden = t.write(".model.qmodel.backup", "the user's");
    auto plain = t.write("notes morvo-partial-1", "the user's");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& f : {stale, hidden, plain})
        fs::last_write_time(f, old);
    ASSERT_TRUE(Files::writeAtomic(t / "model.qmodel", std::string_view("{}")));
    EXPECT_FALSE(fs::exists(stale));
    for (const auto& f : {recent, hidden, plain})
        EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(Files::removeStale(t.path), 0u);
    EXPECT_EQ(Files::removeStale(t / "missing"), 0u);
}

// A replaced file keeps its mode; a new one gets the given mode; no temporary is left behind;
// flushed to disk or not.
TEST(Files, AtomicWriteReplacesAndKeepsMode) {
    for (auto flush : {Files::Flush::Disk, Files::Flush::None}) {
        TempDir t;
        auto p = t.write("s.json", "old");
        ::chmod(p.c_str(), 0640);
        ASSERT_TRUE(Files::writeAtomic(p, std::string_view("new"), 0644, flush));
        EXPECT_EQ(*Files::readText(p, 100), "new");
        struct stat st {};
        ::stat(p.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        ASSERT_TRUE(Files::writeAtomic(t / "fresh", std::string_view("x"), 0600, flush));
        ::stat((t / "fresh").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 2);
    }
}

// When the write cannot happen the old file stays as it was.
TEST(Files, AtomicWriteFailureLeavesOldFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    TempDir t;
    auto p = t.write("d/s.json", "old");
    ::chmod((t / "d").c_str(), 0500);
    auto r = Files::writeAtomic(p, std::string_view("new"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "You do not have permission to write there.");
    EXPECT_EQ(*Files::readText(p, 100), "old");
}

// The causes of a failed write a user can act on get their own words; the rest keep the system's,
// and a caller then keeps its own text.
TEST(Files, WriteCauses) {
    const std::pair<int, const char*> cases[] = {
        {ENOSPC, "The disk is full."},
        {EDQUOT, "The disk is full."},
        {EROFS, "The disk is read-only."},
        {EACCES, "You do not have permission to write there."},
        {EPERM, "You do not have permission to write there."},
        {EIO, "Input/output error: the disk could not be written."},
    };
    for (const auto& [err, text] : cases) {
        EXPECT_EQ(Files::writeCause(err), text) << err;
        EXPECT_EQ(Files::writeFailure(Error{text}, "Could not save the file."), text) << err;
    }
    EXPECT_EQ(Files::writeCause(ENOENT), std::nullopt);
    EXPECT_EQ(Files::writeFailure(Error{std::strerror(ENOENT)}, "Could not save the file."),
              "Could not save the file.");
}

// A target that is a folder makes the rename fail: the folder and its content survive, no temporary.
TEST(Files, AtomicWriteOverFolderFails) {
    TempDir t;
    t.write("x/keep", "k");
    auto r = Files::writeAtomic(t / "x", std::string_view("new"));
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_EQ(*Files::readText(t / "x" / "keep", 10), "k");
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
}

// A folder flush that fails after the rename says the new file is in place, unconfirmed.
TEST(Files, FolderFlushFailureAfterRename) {
    Files::setFolderSync([](const fs::path&) -> Result<void> { return fail(std::strerror(EIO)); });
    const struct { bool replace; } cases[] = {{true}, {false}};
    for (const auto& c : cases) {
        TempDir t;
        auto p = c.replace ? t.write("s.json", "old") : t / "s.json";
        auto r =
            c.replace ? Files::writeAtomic(p, std::string_view("new")) : Files::writeNew(p, asBytes("new"));
        ASSERT_FALSE(r) << c.replace;
        EXPECT_TRUE(Files::unconfirmed(r.error())) << r.error().text;
        EXPECT_EQ(Files::writeFailure(r.error(), "Could not save the file."), r.error().text);
        EXPECT_EQ(r.error().text,
                  "The file was written, but the disk did not confirm that it is stored safely.");
        EXPECT_EQ(*Files::readText(p, 100), "new");
        EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
    }
    Files::setFolderSync(nullptr);
    EXPECT_FALSE(Files::unconfirmed(Error{"The disk is full."}));
}

TEST(Files, MakeFolders) {
    TempDir t;
    ASSERT_TRUE(Files::makeFolders(t / "a/b/c", 0700));
    struct stat st {};
    ::stat((t / "a/b/c").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(Files::makeFolders(t / "a/b/c"));
    t.write("f", "");
    EXPECT_FALSE(Files::makeFolders(t / "f"));
    EXPECT_FALSE(Files::makeFolders(t / "f/g"));
}

} // namespace
} // namespace morvo
