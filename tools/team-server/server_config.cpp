/*
 * Turns the server's JSON settings into a checked ServerConfig, or into an error that names the
 * first setting found wrong. load reads the file and passes its text to parse, together with the
 * folder the file lies in. parse starts from the struct's defaults and overwrites them key by key,
 * so an absent optional key keeps its default. Accounts come last, because each one starts with
 * the top-level team and is looked up with find among those already added.
 */
#include "server_config.h"

#include "base/ascii.h"
#include "base/files.h"
#include "base/json.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <regex>

namespace morvo::team {
namespace {

Unexpected<Error> bad(std::string_view what) {
    return fail("config: " + std::string(what));
}

// The pattern is compiled once, on the first call. regex_match must cover the whole key, so 19
// characters or a single space inside make it fail.
bool validApiKey(const std::string& key) {
    static const std::regex pattern("^[a-zA-Z0-9_-]{20,100}$");
    return std::regex_match(key, pattern);
}

// Matches the exact lower-case words. An absent role reaches this as an empty string and gives
// nothing, which parse reports as an error.
std::optional<Role> parseRole(const std::string& word) {
    if (word == "reader")
        return Role::Reader;
    if (word == "publisher")
        return Role::Publisher;
    if (word == "editor")
        return Role::Editor;
    return std::nullopt;
}

} // namespace

std::string roleName(Role role) {
    switch (role) {
    case Role::Reader:
        return "reader";
    case Role::Publisher:
        return "publisher";
    case Role::Editor:
        return "editor";
    }
    // Reached only by a value outside the enum. With no default case above, a compiler can warn
    // when a new role is not handled.
    return "reader";
}

// The result points into accounts, so it must not be kept past a change to that vector or the end
// of the config.
const Account* ServerConfig::find(std::string_view account) const {
    // E-mail addresses are compared without regard to letter case, as mail systems do in practice.
    for (const auto& a : accounts)
        if (Ascii::equalIgnoringCase(a.account, account))
            return &a;
    return nullptr;
}

Result<ServerConfig> ServerConfig::load(const std::filesystem::path& file) {
    auto text = Files::readText(file, 4 << 20);
    if (!text)
        return fail("cannot read " + file.string());
    // Made absolute before the parent is taken: a bare file name has an empty parent, and relative
    // folders would then hang on the working directory at each later use.
    return parse(*text, std::filesystem::absolute(file).parent_path());
}

Result<ServerConfig> ServerConfig::parse(std::string_view text, const std::filesystem::path& base) {
    auto parsed = JsonText::parse(text);
    if (!parsed || !parsed->is_object())
        return bad("not a JSON object");
    const Json& j = *parsed;
    ServerConfig c;
    // False means a wrong type or a missing required key. A missing optional key returns true and
    // leaves out untouched, which is how defaults survive.
    auto str = [&](const char* key, std::string& out, bool required) -> bool {
        const Json* v = JsonText::member(j, key);
        if (!v)
            return !required;
        if (!v->is_string())
            return false;
        out = v->get<std::string>();
        return true;
    };
    // Both bounds are allowed values. out is written only after the check, so a refused number
    // does not get into the config.
    auto whole = [&](const char* key, std::int64_t& out, std::int64_t low, std::int64_t high) -> bool {
        const Json* v = JsonText::member(j, key);
        if (!v)
            return true;
        auto n = JsonText::integer(*v);
        if (!n || *n < low || *n > high)
            return false;
        out = *n;
        return true;
    };
    if (!str("address", c.address, false))
        return bad("\"address\" must be a string");
    // whole writes 64-bit values, so int fields go through a local copy; the range check makes the
    // narrowing afterwards lossless.
    std::int64_t port = c.port;
    if (!whole("port", port, 0, 65535))
        return bad("\"port\" must be an integer from 0 to 65535");
    c.port = static_cast<int>(port);
    if (const Json* names = JsonText::member(j, "hostNames")) {
        if (!names->is_array() || names->empty())
            return bad("\"hostNames\" must be a non-empty array of strings");
        // A given list replaces the default names instead of adding to them.
        c.hostNames.clear();
        for (const auto& n : *names) {
            if (!n.is_string() || n.get<std::string>().empty())
                return bad("\"hostNames\" must be a non-empty array of strings");
            c.hostNames.push_back(n.get<std::string>());
        }
    }
    std::string data;
    if (!str("dataFolder", data, true) || data.empty())
        return bad("\"dataFolder\" is required");
    // An absolute path stands as it is; "data" with the base /etc/team becomes /etc/team/data.
    c.dataFolder = std::filesystem::path(data).is_absolute() ? std::filesystem::path(data) : base / data;
    if (!whole("accessSeconds", c.accessSeconds, 300, 7 * 86400))
        return bad("\"accessSeconds\" must be an integer from 300 to 604800");
    // The setting is in days and the field in seconds. The default of 2592000 gives 30 days, so an
    // absent key comes back to the same value.
    std::int64_t days = c.sessionSeconds / 86400;
    if (!whole("sessionDays", days, 1, 400))
        return bad("\"sessionDays\" must be an integer from 1 to 400");
    c.sessionSeconds = days * 86400;
    if (!str("projectId", c.projectId, true) || c.projectId.empty())
        return bad("\"projectId\" is required");
    if (!str("apiKey", c.apiKey, true) || !validApiKey(c.apiKey))
        return bad("\"apiKey\" must be 20 to 100 letters, digits, \"_\" or \"-\"");
    // size counts bytes, not characters: 16 letters of which one takes two bytes in UTF-8 make 17
    // and are refused.
    if (!str("hkdfLabel", c.hkdfLabel, true) || c.hkdfLabel.size() != 16)
        return bad("\"hkdfLabel\" must be a 16-byte text");
    if (const Json* v = JsonText::member(j, "localSignIn")) {
        if (!v->is_boolean())
            return bad("\"localSignIn\" must be true or false");
        c.localSignIn = v->get<bool>();
    }
    std::string keys;
    if (!str("googleKeysFile", keys, false))
        return bad("\"googleKeysFile\" must be a string");
    // An empty string counts as absent; a relative path is resolved like dataFolder.
    if (!keys.empty())
        c.googleKeysFile =
            std::filesystem::path(keys).is_absolute() ? std::filesystem::path(keys) : base / keys;
    if (!str("database", c.database, false) ||
        !(c.database.empty() || c.database.starts_with("postgresql://") ||
          c.database.starts_with("postgres://")))
        return bad("\"database\" must be a postgresql:// URL");
    std::int64_t perAddress = c.connectionsPerAddress;
    if (!whole("connectionsPerAddress", perAddress, 1, 100000))
        return bad("\"connectionsPerAddress\" must be an integer from 1 to 100000");
    c.connectionsPerAddress = static_cast<int>(perAddress);
    std::int64_t perLoop = c.threadsPerLoop;
    if (!whole("threadsPerLoop", perLoop, 1, 64))
        return bad("\"threadsPerLoop\" must be an integer from 1 to 64");
    c.threadsPerLoop = static_cast<int>(perLoop);
    std::int64_t readRate = c.minReadRate;
    if (!whole("minReadRate", readRate, 256, 1 << 30))
        return bad("\"minReadRate\" must be an integer from 256 to 1073741824");
    c.minReadRate = static_cast<int>(readRate);
    // Default 134217728 bytes >> 20 is 128 MiB, shifted back below. The upper limit of 1048576 MiB
    // is 2^40 bytes, which only a 64-bit field can hold.
    std::int64_t budget = c.memoryBudget >> 20;
    if (!whole("memoryBudgetMiB", budget, 16, 1 << 20))
        return bad("\"memoryBudgetMiB\" must be an integer from 16 to 1048576");
    c.memoryBudget = budget << 20;
    if (const Json* proxies = JsonText::member(j, "trustedProxies")) {
        if (!proxies->is_array())
            return bad("\"trustedProxies\" must be an array of addresses");
        for (const auto& p : *proxies) {
            boost::system::error_code ec;
            // With an error code make_address reports bad text in ec and does not throw. An entry
            // that is no string leaves ec clear, so the type is tested again below.
            auto ip = p.is_string() ? boost::asio::ip::make_address(p.get<std::string>(), ec)
                                    : boost::asio::ip::address();
            if (!p.is_string() || ec)
                return bad("\"trustedProxies\" must be an array of addresses");
            // Written as the edge writes its peers: IPv4 in its own form even when mapped.
            if (ip.is_v6() && ip.to_v6().is_v4_mapped())
                ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
            c.trustedProxies.push_back(ip.to_string());
        }
    }
    std::string team = "team";
    if (!str("team", team, false) || team.empty())
        return bad("\"team\" must be a non-empty string");

    // The array must be there but may be empty.
    const Json* accounts = JsonText::member(j, "accounts");
    if (!accounts || !accounts->is_array())
        return bad("\"accounts\" must be an array");
    for (const auto& a : *accounts) {
        if (!a.is_object())
            return bad("each account must be an object");
        Account acc;
        // Like str, but an absent key is always accepted; the callers test for emptiness where a
        // value is needed.
        auto field = [&](const char* key, std::string& out) {
            const Json* v = JsonText::member(a, key);
            if (!v)
                return true;
            if (!v->is_string())
                return false;
            out = v->get<std::string>();
            return true;
        };
        std::string role;
        // Set before "team" is read, so an account without a team of its own keeps the top-level
        // one.
        acc.team = team;
        // Only length and the presence of an @ are checked. This error cannot name the account,
        // since its name is what failed.
        if (!field("account", acc.account) || acc.account.empty() || acc.account.size() > 254 ||
            acc.account.find('@') == std::string::npos)
            return bad("each account needs an \"account\" in e-mail form");
        if (!field("author", acc.author) || acc.author.empty() || acc.author.size() > 200)
            return bad("account " + acc.account + " needs an \"author\" name");
        if (!field("role", role) || !parseRole(role))
            return bad("account " + acc.account +
                       ": \"role\" must be \"reader\", \"publisher\" or \"editor\"");
        acc.role = *parseRole(role);
        if (!field("team", acc.team) || acc.team.empty())
            return bad("account " + acc.account + ": bad \"team\"");
        if (!field("password", acc.passwordHash))
            return bad("account " + acc.account + ": bad \"password\"");
        // find ignores letter case, so two spellings of one address clash here. Without this check
        // the second entry could not be reached, as find returns the first match.
        if (c.find(acc.account))
            return bad("account " + acc.account + " is listed twice");
        c.accounts.push_back(std::move(acc));
    }
    return c;
}

} // namespace morvo::team
