/*
 * Gives each test its own source folder, in-memory settings and resources folder, and builds
 * catalogs over that source on request. The shared settings and MORVO_RESOURCES are state of the
 * whole process, so TearDown undoes both. A test writes files with put() or putBytes(), then
 * passes a registry to catalog() if it needs one.
 */
#pragma once
// Shared set-up for the copies tests: English texts, a temporary source folder in a catalog, and
// a palette of our own in place of the application's resources.
#include "base/digest.h"
#include "base/language.h"
#include "catalog/catalog.h"
#include "fakes/fake_platform.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace morvo::test {

class CopiesTest : public testing::Test {
protected:
    void SetUp() override {
        Settings::setShared(std::make_shared<MemorySettings>());
        Language::save(MorvoLanguage::en);
        root = std::filesystem::canonical(tmp.path) / "source";
        std::filesystem::create_directories(root);
        // The value is copied into a string because the setenv below may invalidate the pointer
        // from getenv.
        if (const char* r = std::getenv("MORVO_RESOURCES"))
            savedResources = r;
        resources = std::filesystem::canonical(tmp.path) / "resources";
        // "odd" names a surface that has no entry, and the empty material name maps to a real one,
        // so lookups can meet both cases.
        writePalette(
            R"({"materials":{"grass":{"surface":"green"},"odd":{"surface":"nothing"},"":{"surface":"plain"}},
            "surfaces":{"green":{"base_color":[0.5,1,0]},"plain":{"base_color":[0,0.2,0.5]}}})");
        ::setenv("MORVO_RESOURCES", resources.c_str(), 1);
    }
    void TearDown() override {
        if (savedResources)
            ::setenv("MORVO_RESOURCES", savedResources->c_str(), 1);
        else
            ::unsetenv("MORVO_RESOURCES");
        Settings::setShared(nullptr);
    }
    void writePalette(std::string_view text) { tmp.write("resources/materials.json", text); }

    // Writes a file of the source and returns its entry, hashed as the scan would.
    Entry put(const std::string& path, std::string_view content, std::string type) {
        tmp.write("source/" + path, content);
        return Entry{0,
                     path,
                     path,
                     path,
                     std::move(type),
                     Digest::content(content),
                     false,
                     static_cast<std::int64_t>(content.size())};
    }
    void putBytes(const std::string& path, const Bytes& content) {
        tmp.write("source/" + path, asText(content));
    }

    // The reference stays valid until the next call, which replaces `built`, or until the fixture
    // ends. A test that needs a catalog for longer must copy the shared pointer.
    const Catalog& catalog(Registry registry = {}) {
        Catalog::Parts parts;
        parts.sources = {Source{"S", root}};
        parts.registry = {std::move(registry)};
        parts.revisions = {"r"};
        built = std::make_shared<const Catalog>(std::move(parts));
        return *built;
    }

    TempDir tmp;
    std::filesystem::path root, resources;
    std::optional<std::string> savedResources;
    std::shared_ptr<const Catalog> built;
};

} // namespace morvo::test
