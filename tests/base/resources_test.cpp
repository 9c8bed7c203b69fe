#include "base/config.h"

#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// An installed program finds its share folder and never the builder's source tree; one whose
// install lacks the pages looks in the working folder.
TEST(Resources, InstalledProgramsLookBesideThemselves) {
    TempDir t;
    fs::path exe = t.write("usr/bin/morvo-library", "");
    const fs::path source = fs::path(MORVO_SOURCE_DIR) / "resources";
    std::error_code ec;
    EXPECT_EQ(Resources::folderOf(exe), fs::current_path(ec) / "resources");
    EXPECT_NE(Resources::folderOf(exe), source);
    EXPECT_EQ(Resources::folderOf(fs::path()), fs::current_path(ec) / "resources");

    t.write("usr/share/morvo-library/resources/materials.json", "{}");
    EXPECT_EQ(Resources::folderOf(exe), t / "usr/share/morvo-library/resources");
    t.write("usr/resources/materials.json", "{}");
    EXPECT_EQ(Resources::folderOf(exe), t / "usr/resources");
}

// This test program runs from the build tree, so it reads the source tree's pages.
TEST(Resources, BuildTreeProgramsReadTheSourceTree) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(Resources::folderOf(exe), fs::path(MORVO_SOURCE_DIR) / "resources");
}

} // namespace
} // namespace morvo
