#pragma once
#include "base/result.h"
#include "reply_file.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A token's owner, the end of its life and the session it belongs to: every token one sign-in
// leads to is of one family, and ending the family ends them all.
struct Grant {
    std::string account;
    std::int64_t expires = 0;
    std::string family;
    std::string password; // the mark of the account's password when the family began; read only
};

// What spending a refresh token found.
struct Taken {
    enum class Kind { Unknown, Reused, Spent };
    Kind kind = Kind::Unknown;
    Grant grant; // Spent only
};

// Failed sign-ins counted under one key (an account or a client address).
struct Failures {
    std::int64_t count = 0;
    std::int64_t last = 0; // seconds since 1970 of the latest
};

// A copy's bytes as fetch hands them out: in memory up to copyInMemory, otherwise an open file the
// reply is read from as it goes out (the kept file itself, or the bytes spooled to one once).
struct CopyBody {
    std::string bytes;
    std::shared_ptr<const ReplyFile> file;
};
inline constexpr std::int64_t copyInMemory = 262144;

// How the error of a database out of reach begins, as against one refusing an operation: the
// request may succeed when tried again shortly.
inline constexpr std::string_view storageUnreachable = "storage unreachable: ";

// All state the server shares between its instances: copies, token hashes and sign-in failures.
// Every operation stands alone and is atomic, so instances on one database never see half of one.
class LibraryStore {
public:
    virtual ~LibraryStore() = default;

    // SQLite in one file; the embedded default.
    // `serving`: the server's own; otherwise an admin command's beside a running server, which
    // leaves the files of copies alone.
    static Result<std::unique_ptr<LibraryStore>> openFile(const std::filesystem::path& file, int connections,
                                                          bool serving = true);
    // PostgreSQL at a libpq connection URL ("postgresql://…").
    static Result<std::unique_ptr<LibraryStore>> openDatabase(const std::string& url, int connections);

    // Whether reads finish in microseconds without a network round trip, so the I/O threads may
    // run them themselves instead of handing them to a worker.
    virtual bool quickReads() const { return false; }

    // Whether addCopy keeps the body files it is given instead of copying their bytes.
    virtual bool keepsBodyFiles() const { return false; }

    // Durable once it returns. `bodyFile` is -1, or an unlinked file (O_TMPFILE) holding exactly
    // `body`, which an engine may keep as it is instead of copying the bytes.
    virtual Result<void> addCopy(const CopyInfo& info, std::string_view body, int bodyFile) = 0;
    // Where large copies whose bytes live in the database are spooled to while they are sent.
    void spoolIn(std::filesystem::path folder) { spoolFolder_ = std::move(folder); }
    // Newest first. For "team" only the copies of `team`. An engine that keeps lists hands out the
    // same rows again until copies change.
    using Rows = std::shared_ptr<const std::vector<CopyInfo>>;
    virtual Result<Rows> list(const std::string& scope, const std::string& team) = 0;
    virtual Result<std::optional<CopyInfo>> find(const std::string& scope, const std::string& id,
                                                 const std::string& team) = 0;
    virtual Result<std::optional<std::string>> body(const std::string& id) = 0;
    // find and the copy's bytes at once, as one read where the engine can.
    virtual Result<std::optional<std::pair<CopyInfo, CopyBody>>>
    fetch(const std::string& scope, const std::string& id, const std::string& team) = 0;
    // True when this call removed it.
    virtual Result<bool> removeCopy(const std::string& id) = 0;

    // A family begins at sign-in, bound to the mark of the account's password then.
    virtual Result<void> addFamily(const std::string& family, const std::string& account,
                                   const std::string& password, std::int64_t expires) = 0;
    // Also moves the family's end to the grant's.
    virtual Result<void> addSession(const std::string& hash, const Grant& grant) = 0;
    // Marks the refresh token spent and returns what it held, so it is used at most once. A token
    // spent before ends its whole family (Reused): one of its two holders is not its owner.
    Result<Taken> takeSession(const std::string& hash) {
        auto taken = spendSession(hash);
        if (taken && taken->kind == Taken::Kind::Reused)
            if (auto ended = endFamily(taken->grant.family); !ended)
                return fail(ended.error());
        return taken;
    }
    // The family of a refresh token not yet spent, of a family not ended.
    virtual Result<std::optional<std::string>> sessionFamily(const std::string& hash) = 0;
    virtual Result<void> addAccess(const std::string& hash, const Grant& grant) = 0;
    // Nothing once its family ended.
    virtual Result<std::optional<Grant>> findAccess(const std::string& hash) = 0;
    // Each ends the families and every token of them; true or the count when any was ended. Accounts
    // are matched without regard to letter case.
    virtual Result<bool> endFamily(const std::string& family) = 0;
    virtual Result<int> endAccount(const std::string& account) = 0;
    // Accounts that have families, to end those no longer configured.
    virtual Result<std::vector<std::string>> sessionAccounts() = 0;
    // Grows whenever a family is ended, by any instance or process: what was read before about
    // tokens holds while it stays the same.
    virtual Result<std::int64_t> endsMark() = 0;
    // Drops ID tokens that ended before `accessBefore`, refresh tokens and families that ended
    // before `sessionsBefore` (kept a while longer so a late refresh is told it expired), addresses
    // last signed in from before then too, and failure counts last touched before `failuresBefore`.
    virtual Result<void> purge(std::int64_t accessBefore, std::int64_t sessionsBefore,
                               std::int64_t failuresBefore) = 0;

    // Counts one more failure under `key` at `now`; a count last touched before `since` starts again.
    virtual Result<Failures> addFailure(const std::string& key, std::int64_t now, std::int64_t since) = 0;
    virtual Result<Failures> failures(const std::string& key) = 0;
    virtual Result<void> clearFailures(const std::string& key) = 0;
    // Addresses `account` signed in from, which its brake lets through with the right password.
    virtual Result<void> rememberAddress(const std::string& account, const std::string& address,
                                         std::int64_t now) = 0;
    virtual Result<bool> knownAddress(const std::string& account, const std::string& address) = 0;

protected:
    std::filesystem::path spoolFolder_ = "/tmp";

    // takeSession's own part; for a token spent before, only the family it was of.
    virtual Result<Taken> spendSession(const std::string& hash) = 0;
};

} // namespace morvo::team
