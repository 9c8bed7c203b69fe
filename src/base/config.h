#pragma once
#include "base/set_aside.h"

#include <filesystem>
#include <optional>
#include <string>

namespace morvo {

// Deployment settings a team sets once for its server and sign-in site: read from
// $MORVO_CONFIG, else $XDG_CONFIG_HOME/morvo-library/config.json. Missing keys keep the defaults.
struct Config {
    std::string libraryServer = "https://localhost:8443/";              // base URL of the team library server
    std::string secureTokenBase = "https://securetoken.googleapis.com"; // refresh-token service
    std::string signInOrigin = "https://localhost:8443";                // primary sign-in site
    std::string signInFallbackOrigin = "https://localhost:8443";        // used when the primary has no config
    std::string firebaseProject = "morvo-library";                      // expected "projectId"
    std::string hkdfLabel = "morvo-auth-v2-k1"; // 16 ASCII bytes shared with the sign-in page
    std::string keyringAccount =
        "session@morvo-library.app"; // keyring account of the stored session (one fixed id)
    std::string openaiOrigin = "https://api.openai.com";
    std::string anthropicOrigin = "https://api.anthropic.com";
    std::string caFile; // extra CA certificates (PEM), optional
    // How the sign-in site signs people in, named on the sign-in button: "account" (team account
    // and password) or a provider's name ("Google"); empty asks the site's /config.json.
    std::string signInMethod;

    // The unreadable file this configuration stands in for, moved aside by `load`.
    std::optional<SetAside> setAside;

    static std::filesystem::path standardFile();
    // Defaults overlaid with the file's string members. A file that is there but cannot be read as
    // a JSON object gives defaults and is moved aside.
    static Config load();
    static Config load(const std::filesystem::path& file);
    // The configuration of this run (loaded once); tests may replace it.
    static const Config& shared();
    static void setShared(Config config);
    // The shared configuration's `setAside`, once; later calls give none.
    static std::optional<SetAside> takeSetAside();
};

// Where the pages and "materials.json" are: $MORVO_RESOURCES, else `folderOf` this executable.
struct Resources {
    Resources() = delete;
    static std::filesystem::path folder();
    // "resources" beside the executable's folder, else the install tree's share folder; a program
    // of the build tree then takes the source tree's, any other the working folder's "resources".
    static std::filesystem::path folderOf(const std::filesystem::path& executable);
    static std::filesystem::path file(const std::string& name) { return folder() / name; }
};

} // namespace morvo
