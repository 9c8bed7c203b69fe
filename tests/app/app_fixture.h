#pragma once
// A launched controller on the fake platform, with its own resource folder, a stored session to
// sign in with, and stand-in editor windows.
#include "app/app.h"
#include "base/file_url.h"
#include "fakes/contract.h"
#include "fakes/fake_platform.h"
#include "library/library_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace morvo::test {

class AppFixture : public ::testing::Test {
protected:
    AppFixture() : AppFixture(Launch::Now) {}
    enum class Launch { Now, Later };
    // With Later, the test calls launch() itself (to use other services than the fakes).
    explicit AppFixture(Launch when);
    ~AppFixture() override;
    // Every value the bridge answered during the test fits the pages' contract.
    void TearDown() override { replies.check(); }
    void launch(Platform platform);

    FakeWebView& view() const;
    FakeWindow& window() const;
    std::shared_ptr<PostedReply> post(Json body, bool mainFrame = true);
    std::string pageUrl(const std::string& page) const { return FileUrl::from(resources.path / page); }
    std::string currentPage() const;

    // Stores a session and signs in with "restore"; the server confirms `author` for `left`.
    void signIn(const std::string& author = "ana", std::chrono::seconds left = std::chrono::hours(1));
    // Answers the refresh and "me" requests of a running exchange.
    void confirm(const std::string& author, std::chrono::seconds left);
    // Lets the access run out.
    void expire();

    // A user folder with one model file, added to the "folders" setting.
    std::filesystem::path addModelFolder(const std::string& name = "Props");
    // A user folder with these files (relative path, content), added to the "folders" setting.
    std::filesystem::path addFolder(const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& files);
    // Posts "index" and waits for the inventory; the catalog is then installed.
    Json scan();

    static void writeFile(const std::filesystem::path& path, std::string_view content);

    // Opens an editor for catalog item `index` through the bridge; the stand-in window it made.
    std::shared_ptr<FakeWindow> openEditor(int index = 0);

    FakePlatform fake;
    TempDir resources;
    TempDir work;
    std::shared_ptr<App> app;

    // What the stand-in editor factory saw.
    std::vector<EditorLinks> editorLinks;
    std::vector<std::shared_ptr<FakeWindow>> editorWindows;
    std::optional<std::string> refuseEditors; // the reason editors give for not opening
    int fileChecks = 0;                       // times the editors were asked to check their files
    ContractReplies replies{"library"};

private:
    std::optional<std::string> savedResources_;
};

} // namespace morvo::test
