/*
 * Keeps copies and two tables of grants, keyed by hash, in one SQLite database file. A table
 * operation takes mutex_, prepares a Statement, binds its values, steps it and turns an unexpected
 * result code into an error with SQLite's message. The connection is opened without SQLite's own
 * locking, so mutex_ is what keeps threads apart on it. It is locked before the Statement is made,
 * so the statement is finalized before the lock is released. Opening runs the schema before the
 * store is handed out, and therefore needs no lock.
 */
#include "library_store.h"

#include <sqlite3.h>

#include <string_view>

namespace morvo::team {
namespace {

// Owns one prepared statement for the length of a block. Check ok() before binding; parameters
// count from 1, result columns from 0.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& bind(int i, std::string_view s) {
        // SQLITE_TRANSIENT has SQLite copy the text at once, so the view may end before step().
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bindBlob(int i, ByteView b) {
        // SQLITE_STATIC avoids copying a large body, so the bytes behind `b` must stay in place
        // until the statement is finalized.
        sqlite3_bind_blob64(stmt_, i, b.data(), b.size(), SQLITE_STATIC);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }
    std::string text(int col) {
        auto p = sqlite3_column_text(stmt_, col);
        // The text is asked for before its length, so the length is that of the UTF-8 form.
        // SQLite's pointer lasts only until the next step, hence the copy; NULL becomes an empty
        // string.
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col)) : std::string();
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
    Bytes blob(int col) {
        auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
        return p ? Bytes(p, p + sqlite3_column_bytes(stmt_, col)) : Bytes();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The message belongs to the latest call on the connection, so build the error under the same
// lock, before any other call.
Unexpected<Error> dbError(sqlite3* db) { return fail(std::string("storage: ") + sqlite3_errmsg(db)); }

// The order is the one readCopy counts on, from id at 0 to time at 9: change both together. The
// body is left out, so listing doesn't load the stored bytes.
constexpr const char* copyColumns = "id, scope, team, account, author, name, kind, digest, size, time";

CopyInfo readCopy(Statement& s) {
    return CopyInfo{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6), s.text(7),
                    s.integer(8), s.integer(9)};
}

// A table name can't be a bound parameter and has to be pasted into the SQL, so only these two
// names are let through.
bool validTable(std::string_view t) { return t == "sessions" || t == "access"; }

} // namespace

Result<std::unique_ptr<LibraryStore>> LibraryStore::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // the text is copied out first.
        std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return fail("storage: " + why);
    }
    // From here the store owns the handle, so a failing schema closes it on return.
    std::unique_ptr<LibraryStore> store(new LibraryStore(db));
    // Waits up to 5 seconds for another connection's lock before giving up; set first so that it
    // covers the schema too.
    sqlite3_busy_timeout(db, 5000);
    // Runs at each open. IF NOT EXISTS leaves an existing table as it is, so a column added here
    // would not reach an older file.
    auto schema = store->exec(
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS copies (id TEXT PRIMARY KEY, scope TEXT NOT NULL, team TEXT NOT NULL,"
        " account TEXT NOT NULL, author TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL,"
        " digest TEXT NOT NULL, size INTEGER NOT NULL, time INTEGER NOT NULL, body BLOB NOT NULL);"
        "CREATE INDEX IF NOT EXISTS copies_by_scope ON copies (scope, team, time);"
        "CREATE TABLE IF NOT EXISTS sessions (hash TEXT PRIMARY KEY, account TEXT NOT NULL, expires INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS access (hash TEXT PRIMARY KEY, account TEXT NOT NULL, expires INTEGER NOT NULL);");
    if (!schema) return fail(schema.error());
    return store;
}

// sqlite3_close refuses while statements are open; none are, since each Statement is local to a
// method.
LibraryStore::~LibraryStore() { sqlite3_close(db_); }

Result<void> LibraryStore::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message ? message : "unknown error";
        sqlite3_free(message);
        return fail("storage: " + why);
    }
    return {};
}

// The id is the primary key: a duplicate is an error and leaves the stored copy unchanged.
Result<void> LibraryStore::addCopy(const CopyInfo& c, ByteView body) {
    std::lock_guard lock(mutex_);
    Statement s(db_, "INSERT INTO copies (id, scope, team, account, author, name, kind, digest, size, time, body)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!s.ok()) return dbError(db_);
    s.bind(1, c.id).bind(2, c.scope).bind(3, c.team).bind(4, c.account).bind(5, c.author).bind(6, c.name);
    s.bind(7, c.kind).bind(8, c.digest).bind(9, c.size).bind(10, c.time).bindBlob(11, body);
    if (s.step() != SQLITE_DONE) return dbError(db_);
    return {};
}

Result<std::vector<CopyInfo>> LibraryStore::list(const std::string& scope, const std::string& team) {
    std::lock_guard lock(mutex_);
    // For "public" the first half of the OR holds and the team is ignored; for "team" the team
    // must match too. Copies of the same second are ordered by rowid, highest first.
    std::string sql = std::string("SELECT ") + copyColumns +
                      " FROM copies WHERE scope = ?1 AND (?1 <> 'team' OR team = ?2) ORDER BY time DESC, rowid DESC";
    Statement s(db_, sql.c_str());
    if (!s.ok()) return dbError(db_);
    s.bind(1, scope).bind(2, team);
    std::vector<CopyInfo> out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(readCopy(s));
    // Anything but SQLITE_DONE means the listing broke off, so the rows read so far are dropped.
    if (rc != SQLITE_DONE) return dbError(db_);
    return out;
}

// Another team's "team" copy gives the same empty result as an unknown id; only a database failure
// is an error.
Result<std::optional<CopyInfo>> LibraryStore::find(const std::string& scope, const std::string& id,
                                                   const std::string& team) {
    std::lock_guard lock(mutex_);
    std::string sql =
        std::string("SELECT ") + copyColumns + " FROM copies WHERE id = ?1 AND scope = ?2 AND (?2 <> 'team' OR team = ?3)";
    Statement s(db_, sql.c_str());
    if (!s.ok()) return dbError(db_);
    s.bind(1, id).bind(2, scope).bind(3, team);
    int rc = s.step();
    if (rc == SQLITE_ROW) return std::optional<CopyInfo>(readCopy(s));
    if (rc != SQLITE_DONE) return dbError(db_);
    return std::optional<CopyInfo>();
}

// Matches by id alone; scope and team are checked in find, not here.
Result<std::optional<Bytes>> LibraryStore::body(const std::string& id) {
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT body FROM copies WHERE id = ?1");
    if (!s.ok()) return dbError(db_);
    s.bind(1, id);
    int rc = s.step();
    if (rc == SQLITE_ROW) return std::optional<Bytes>(s.blob(0));
    if (rc != SQLITE_DONE) return dbError(db_);
    return std::optional<Bytes>();
}

Result<bool> LibraryStore::removeCopy(const std::string& id) {
    std::lock_guard lock(mutex_);
    Statement s(db_, "DELETE FROM copies WHERE id = ?1");
    if (!s.ok()) return dbError(db_);
    s.bind(1, id);
    if (s.step() != SQLITE_DONE) return dbError(db_);
    // Counts the rows of the DELETE just run, which holds only under the same lock. An unknown id
    // gives 0, so false and no error.
    return sqlite3_changes(db_) > 0;
}

// A plain INSERT: a hash already present is an error, never a replaced grant.
Result<void> LibraryStore::putGrant(const char* table, const std::string& hash, const Grant& g) {
    if (!validTable(table)) return fail("storage: no such table");
    std::lock_guard lock(mutex_);
    std::string sql = std::string("INSERT INTO ") + table + " (hash, account, expires) VALUES (?1, ?2, ?3)";
    Statement s(db_, sql.c_str());
    if (!s.ok()) return dbError(db_);
    s.bind(1, hash).bind(2, g.account).bind(3, g.expires);
    if (s.step() != SQLITE_DONE) return dbError(db_);
    return {};
}

// Reading and removing share one lock, so two threads using this store can't both take the same
// grant. The expiry is returned but not compared with the time.
Result<std::optional<Grant>> LibraryStore::getGrant(const char* table, const std::string& hash, bool remove) {
    if (!validTable(table)) return fail("storage: no such table");
    std::lock_guard lock(mutex_);
    std::string sql = std::string("SELECT account, expires FROM ") + table + " WHERE hash = ?1";
    Statement s(db_, sql.c_str());
    if (!s.ok()) return dbError(db_);
    s.bind(1, hash);
    int rc = s.step();
    if (rc == SQLITE_DONE) return std::optional<Grant>();
    if (rc != SQLITE_ROW) return dbError(db_);
    // Copied out before the row is deleted. If the delete fails, the caller gets the error and not
    // the grant.
    Grant g{s.text(0), s.integer(1)};
    if (remove) {
        std::string del = std::string("DELETE FROM ") + table + " WHERE hash = ?1";
        Statement d(db_, del.c_str());
        if (!d.ok()) return dbError(db_);
        d.bind(1, hash);
        if (d.step() != SQLITE_DONE) return dbError(db_);
    }
    return std::optional<Grant>(std::move(g));
}

Result<void> LibraryStore::addSession(const std::string& hash, const Grant& g) { return putGrant("sessions", hash, g); }
// Removes what it returns, so a second call with the same hash finds nothing; findAccess can be
// repeated.
Result<std::optional<Grant>> LibraryStore::takeSession(const std::string& hash) {
    return getGrant("sessions", hash, true);
}
Result<void> LibraryStore::addAccess(const std::string& hash, const Grant& g) { return putGrant("access", hash, g); }
Result<std::optional<Grant>> LibraryStore::findAccess(const std::string& hash) {
    return getGrant("access", hash, false);
}

// The bounds are exclusive: with 1000, a row expiring at 999 goes and one at 1000 stays. The
// deletes commit separately, so an error in the second leaves the first done.
Result<void> LibraryStore::purge(std::int64_t accessBefore, std::int64_t sessionsBefore) {
    std::lock_guard lock(mutex_);
    for (auto [sql, before] : {std::pair{"DELETE FROM access WHERE expires < ?1", accessBefore},
                               std::pair{"DELETE FROM sessions WHERE expires < ?1", sessionsBefore}}) {
        Statement s(db_, sql);
        if (!s.ok()) return dbError(db_);
        s.bind(1, before);
        if (s.step() != SQLITE_DONE) return dbError(db_);
    }
    return {};
}

} // namespace morvo::team
