#pragma once
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace morvo::team {

enum class Role { Reader, Publisher, Editor };

std::string roleName(Role role);

struct Account {
    std::string account; // e-mail form; for Google sign-in it is the token's verified e-mail
    std::string author;  // the name shown beside shared copies
    Role role = Role::Reader;
    std::string team;         // whose "team" space the account sees
    std::string passwordHash; // empty: no local sign-in for this account
};

struct ServerConfig {
    std::string address = "127.0.0.1";
    int port = 8443; // 0 picks a free port
    std::vector<std::string> hostNames = {"localhost", "127.0.0.1"};
    std::filesystem::path dataFolder;
    std::int64_t accessSeconds = 3600;        // life of an ID token and so of one access
    std::int64_t sessionSeconds = 30 * 86400; // life of a refresh token since its last use
    std::string projectId;
    std::string apiKey;    // the Web API key handed out with local sessions and checked on refresh
    std::string hkdfLabel; // 16 bytes shared with the program
    bool localSignIn = true;
    std::filesystem::path googleKeysFile; // empty: Google ID tokens are not accepted
    std::vector<Account> accounts;
    std::string database;           // PostgreSQL connection URL; empty: SQLite in the data folder
    int connectionsPerAddress = 64; // open connections one client address may hold
    int threadsPerLoop = 1;         // I/O threads sharing one event loop
    // Replies go out 64 KiB at a time, each within 64 KiB ÷ this many bytes a second.
    int minReadRate = 4096;
    // Request and reply bytes all connections may hold in memory at once (the config's MiB).
    std::int64_t memoryBudget = std::int64_t{128} << 20;
    // Reverse proxies whose X-Forwarded-For names the client; addresses in their usual text form.
    std::vector<std::string> trustedProxies;

    const Account* find(std::string_view account) const;

    // Reads and checks the whole file; relative folders are taken from the file's own folder.
    static Result<ServerConfig> load(const std::filesystem::path& file);
    static Result<ServerConfig> parse(std::string_view text, const std::filesystem::path& base);
};

} // namespace morvo::team
