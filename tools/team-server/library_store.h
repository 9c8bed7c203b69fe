#pragma once
#include "base/bytes.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace morvo::team {

struct CopyInfo {
    std::string id;
    std::string scope; // "team" or "public"
    std::string team;  // the uploader's team; only it sees a "team" copy
    std::string account;
    std::string author;
    std::string name;
    std::string kind;
    std::string digest; // lower-case hex SHA-256 of the stored bytes
    std::int64_t size = 0;
    std::int64_t time = 0; // seconds since 1970
};

// A token's owner and the end of its life.
struct Grant {
    std::string account;
    std::int64_t expires = 0;
};

// SQLite storage of shared copies and of the hashes of issued tokens. One connection, used under a
// lock: requests are small and the server is for one team.
class LibraryStore {
public:
    static Result<std::unique_ptr<LibraryStore>> open(const std::filesystem::path& file);
    ~LibraryStore();
    LibraryStore(const LibraryStore&) = delete;
    LibraryStore& operator=(const LibraryStore&) = delete;

    Result<void> addCopy(const CopyInfo& info, ByteView body);
    // Newest first. For "team" only the copies of `team`.
    Result<std::vector<CopyInfo>> list(const std::string& scope, const std::string& team);
    Result<std::optional<CopyInfo>> find(const std::string& scope, const std::string& id, const std::string& team);
    Result<std::optional<Bytes>> body(const std::string& id);
    Result<bool> removeCopy(const std::string& id);

    Result<void> addSession(const std::string& hash, const Grant& grant);
    // Removes the session and returns what it held, so a refresh token is used at most once.
    Result<std::optional<Grant>> takeSession(const std::string& hash);
    Result<void> addAccess(const std::string& hash, const Grant& grant);
    Result<std::optional<Grant>> findAccess(const std::string& hash);
    // Drops ID tokens that ended before `accessBefore` and refresh tokens that ended before
    // `sessionsBefore` (kept a while longer so a late refresh is told it expired).
    Result<void> purge(std::int64_t accessBefore, std::int64_t sessionsBefore);

private:
    explicit LibraryStore(sqlite3* db) : db_(db) {}
    Result<void> exec(const char* sql);
    Result<void> putGrant(const char* table, const std::string& hash, const Grant& grant);
    Result<std::optional<Grant>> getGrant(const char* table, const std::string& hash, bool remove);

    sqlite3* db_;
    std::mutex mutex_;
};

} // namespace morvo::team
