// SQLite storage: one file, a few connections in WAL mode, every commit synced to disk; copies that
// arrived as files are kept as files beside it.
#include "library_store.h"
#include "store_pool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace morvo::team {
namespace {

// One connection with its statements prepared once.
struct SqliteConnection {
    // Closed by the destructor even after a failed open, because sqlite3_open_v2 can leave a
    // handle that still has to be released.
    sqlite3* db = nullptr;
    // Keyed by the address of the SQL text, not by its characters. Callers must pass literals or
    // other text that lives as long as the connection; the address of a temporary could later
    // belong to a different statement.
    std::unordered_map<const char*, sqlite3_stmt*> statements;

    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones. Finalizing a null slot does nothing.
    ~SqliteConnection() {
        for (auto& [sql, s] : statements)
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
};

// A prepared statement in use; reset for its next use when it goes.
class Statement {
public:
    // Prepares the text on its first use on this connection and takes it from the cache
    // afterwards. A failed prepare leaves a null slot, so the next use tries again. Callers test
    // ok() before they bind. Two live Statements with the same text on one connection would share
    // one sqlite3_stmt and disturb each other.
    Statement(SqliteConnection& c, const char* sql) {
        auto& slot = c.statements[sql];
        if (!slot &&
            sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK)
            slot = nullptr;
        stmt_ = slot;
    }
    // Declare a Statement after the connection it uses, so that it is reset before the connection
    // goes back to the pool. The reset ends the statement's read, and clearing the bindings drops
    // pointers into the caller's memory.
    ~Statement() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    // A copy would share the handle, and the first of the two to go would reset it under the
    // other.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // SQLITE_STATIC means SQLite keeps the pointer and copies nothing, so the text must stay alive
    // and unchanged until the statement is reset. Parameters count from 1.
    Statement& bind(int i, std::string_view s) {
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // The same lifetime rule as for text. A view whose data pointer is null binds SQL NULL, not an
    // empty blob.
    Statement& bindBlob(int i, std::string_view b) {
        sqlite3_bind_blob64(stmt_, i, b.data(), b.size(), SQLITE_STATIC);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }
    // The text is fetched before its length, because the first call may convert the value and the
    // second then counts the converted bytes. Using the length keeps zero bytes inside the text.
    // NULL comes back as an empty string.
    std::string text(int col) {
        auto p = sqlite3_column_text(stmt_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col))
                 : std::string();
    }
    // Columns count from 0, unlike parameters. NULL reads as 0.
    std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
    bool null(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, and both become an
    // empty string here; null() tells them apart.
    std::string blob(int col) {
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// The message belongs to the latest call on this connection, so take it before anything else runs
// there and before the connection is given back.
Unexpected<Error> dbError(sqlite3* db) {
    return fail(std::string("storage: ") + sqlite3_errmsg(db));
}

// Reads errno, so it must come before any cleanup call, such as close or unlinkat, that could
// overwrite it.
Unexpected<Error> systemError(std::string_view what) {
    return fail("storage: " + std::string(what) + ": " + std::strerror(errno));
}

// readCopy reads these ten as columns 0 to 9 in this order, so change both together. Columns that
// a query adds after them start at 10.
#define COPY_COLUMNS "id, scope, team, account, author, name, kind, digest, size, time"

CopyInfo readCopy(Statement& s) {
    return CopyInfo{s.text(0), s.text(1), s.text(2), s.text(3),    s.text(4),
                    s.text(5), s.text(6), s.text(7), s.integer(8), s.integer(9)};
}

// Runs one or more statements separated by semicolons and stops at the first that fails; those
// before it keep their effect unless a transaction surrounds them. SQLite allocates the message,
// so it is copied and then freed.
Result<void> exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message ? message : "unknown error";
        sqlite3_free(message);
        return fail("storage: " + why);
    }
    return {};
}

// Runs a statement that returns no rows; the number of rows it changed.
template <class Bind> Result<int> change(SqliteConnection& c, const char* sql, Bind bind) {
    // Only SQLITE_DONE counts as success, so SQL that yields a row is reported as an error.
    // sqlite3_changes refers to the last change on this connection, which is why the connection
    // must not be shared while this runs.
    Statement s(c, sql);
    if (!s.ok())
        return dbError(c.db);
    bind(s);
    if (s.step() != SQLITE_DONE)
        return dbError(c.db);
    return sqlite3_changes(c.db);
}

class SqliteStore final : public LibraryStore {
public:
    StorePool<SqliteConnection> pool;

    // Copies that came as files stay files, in this folder under their ids, and their rows say so:
    // the bytes are written once, instead of again into the log and a third time into the database.
    int keptFolder = -1;

    // Stops the checkpointer before the members it uses are destroyed. The flag is set under the
    // mutex, so the thread cannot miss it between its test and its sleep. The thread is not
    // joinable when opening failed before it was started.
    ~SqliteStore() override {
        {
            std::lock_guard lock(checkpointMutex_);
            stopping_ = true;
        }
        checkpointWanted_.notify_one();
        if (checkpointer_.joinable())
            checkpointer_.join();
        if (keptFolder >= 0)
            ::close(keptFolder);
    }

    // A commit is durable once it is in the write-ahead log; copying the log into the database
    // file is left to a thread of its own, so an upload is not written twice before it is answered.
    void checkpointInBackground(std::unique_ptr<SqliteConnection> own) {
        // The thread's function owns the connection, so nothing else uses it and it is closed when
        // the thread is done.
        checkpointer_ = std::thread([this, own = std::move(own)] {
            std::unique_lock lock(checkpointMutex_);
            for (;;) {
                checkpointWanted_.wait(lock, [this] { return stopping_ || pending_; });
                // Tested before pending_, so a checkpoint still asked for at shutdown is dropped.
                // No commit is lost by that, since the log itself holds them.
                if (stopping_)
                    return;
                // Cleared before the work starts: a commit that asks during the checkpoint sets it
                // again and gets another round, while several requests before it collapse into
                // one.
                pending_ = false;
                // afterCommit takes this mutex on the committing thread, which would otherwise
                // wait until the whole checkpoint is over.
                lock.unlock();
                // PASSIVE copies what it can without waiting for readers or writers. The result is
                // ignored, because pages left behind stay in the log and are taken by a later
                // round.
                sqlite3_wal_checkpoint_v2(own->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                lock.lock();
            }
        });
    }
    // SQLite calls this on the committing thread after a commit in WAL mode, with the number of
    // pages now in the log. It only signals and does no disk work. A result other than SQLITE_OK
    // would reach the committing statement as an error, although its data is already committed.
    static int afterCommit(void* store, sqlite3*, const char*, int pages) {
        // SQLite's own threshold for checkpoints.
        if (pages >= 1000) {
            auto* self = static_cast<SqliteStore*>(store);
            {
                std::lock_guard lock(self->checkpointMutex_);
                self->pending_ = true;
            }
            self->checkpointWanted_.notify_one();
        }
        return SQLITE_OK;
    }

    // In WAL mode readers never wait for writers.
    bool quickReads() const override { return true; }
    bool keepsBodyFiles() const override { return true; }

    Result<void> addCopy(const CopyInfo& c, std::string_view body, int bodyFile) override {
        // A negative descriptor means there is no file, and the bytes come from body. keep also
        // gives false when it cannot link the file, so body must hold the bytes in that case too.
        auto kept = bodyFile >= 0 ? keep(c.id, bodyFile) : Result<bool>(false);
        if (!kept)
            return fail(kept.error());
        Result<int> r = 0;
        {
            // The inner scope gives the connection back before the caches' lock is taken.
            auto db = pool.take();
            r = change(*db,
                       "INSERT INTO copies (id, scope, team, account, author, name, kind, digest, size, time,"
                       " body, in_file) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                       [&](Statement& s) {
                           s.bind(1, c.id).bind(2, c.scope).bind(3, c.team).bind(4, c.account);
                           s.bind(5, c.author).bind(6, c.name).bind(7, c.kind).bind(8, c.digest);
                           s.bind(9, c.size).bind(10, c.time);
                           // Not NULL: an empty text still binds as a zero-length blob.
                           s.bindBlob(11, *kept ? std::string_view("", 0) : body);
                           // Stored as 1 or 0. body, fetch, removeCopy and sweep rely on it to
                           // know where the bytes are.
                           s.bind(12, std::int64_t{*kept});
                       });
        }
        // Runs after the insert, whether or not it worked: a list or fetch that read before the
        // commit then sees a new generation and does not keep its older result.
        copiesChanged();
        if (!r) {
            // The file was linked before the row, so a failed insert must take it away again. A
            // file already stored under the same id is not touched: linking over it fails, and
            // kept is then false.
            if (*kept)
                ::unlinkat(keptFolder, c.id.c_str(), 0);
            return fail(r.error());
        }
        return {};
    }

    Result<Rows> list(const std::string& scope, const std::string& team) override {
        // For scopes other than "team" the query ignores the team, so the key leaves it out and
        // all teams share one entry.
        std::string key = scope + '\n' + (scope == "team" ? team : std::string());
        std::uint64_t generation;
        {
            std::shared_lock lock(listsMutex_);
            // A hit hands out the stored Rows without a query and without borrowing a connection.
            if (auto known = lists_.find(key); known != lists_.end())
                return known->second;
            // Read under the same lock as the miss, so any later change of copies shows as a
            // different number.
            generation = generation_;
        }
        auto db = pool.take();
        // Rows of the same second are ordered by rowid, so the one inserted later normally comes
        // first.
        Statement s(*db,
                    "SELECT " COPY_COLUMNS " FROM copies WHERE scope = ?1 AND (?1 <> 'team' OR team = ?2)"
                    " ORDER BY time DESC, rowid DESC");
        if (!s.ok())
            return dbError(db->db);
        s.bind(1, scope).bind(2, team);
        auto rows = std::make_shared<std::vector<CopyInfo>>();
        int rc;
        while ((rc = s.step()) == SQLITE_ROW)
            rows->push_back(readCopy(s));
        Rows out = std::move(rows);
        if (rc != SQLITE_DONE)
            return dbError(db->db);
        // Kept only when no change of copies was made meanwhile: this read may predate it.
        std::unique_lock lock(listsMutex_);
        // If the generation was 7 at the miss and an addCopy made it 8 during the query, the rows
        // are returned but not stored. At 256 entries nothing more is added until the next change
        // of copies empties the map.
        if (generation == generation_ && lists_.size() < 256)
            lists_.emplace(std::move(key), out);
        return out;
    }

    Result<std::optional<CopyInfo>> find(const std::string& scope, const std::string& id,
                                         const std::string& team) override {
        auto db = pool.take();
        // A copy that exists under another scope or team is reported in the same way as one that
        // does not exist.
        Statement s(*db, "SELECT " COPY_COLUMNS
                         " FROM copies WHERE id = ?1 AND scope = ?2 AND (?2 <> 'team' OR team = ?3)");
        if (!s.ok())
            return dbError(db->db);
        s.bind(1, id).bind(2, scope).bind(3, team);
        int rc = s.step();
        if (rc == SQLITE_ROW)
            return std::optional<CopyInfo>(readCopy(s));
        if (rc != SQLITE_DONE)
            return dbError(db->db);
        return std::optional<CopyInfo>();
    }

    Result<std::optional<std::string>> body(const std::string& id) override {
        std::string bytes;
        {
            // Looks the copy up by id alone; scope and team play no part. The scope ends before
            // readKept, which may borrow a connection itself: holding one while asking for a
            // second could exhaust a small pool.
            auto db = pool.take();
            Statement s(*db, "SELECT body, in_file FROM copies WHERE id = ?1");
            if (!s.ok())
                return dbError(db->db);
            s.bind(1, id);
            int rc = s.step();
            if (rc == SQLITE_DONE)
                return std::optional<std::string>();
            if (rc != SQLITE_ROW)
                return dbError(db->db);
            if (s.integer(1) == 0)
                return std::optional<std::string>(s.blob(0));
        }
        return readKept(id);
    }

    // Returns the row with its bytes either in memory or behind a file: a small body from the row
    // as a string, a large one spooled to a file, and a kept file opened where it is. An empty
    // result means there is no such copy for this scope and team.
    Result<std::optional<std::pair<CopyInfo, CopyBody>>>
    fetch(const std::string& scope, const std::string& id, const std::string& team) override {
        std::string key = scope + '\n' + id + '\n' + (scope == "team" ? team : std::string());
        std::uint64_t generation;
        {
            std::shared_lock lock(listsMutex_);
            // A hit carries bytes and no file, since copies that come with a file are not cached.
            if (auto known = copies_.find(key); known != copies_.end())
                return std::pair{known->second.first, CopyBody{known->second.second, {}}};
            generation = generation_;
        }
        std::pair<CopyInfo, CopyBody> copy;
        bool inFile = false;
        {
            auto db = pool.take();
            // A large body in its row is not read into memory here: it is spooled in parts below.
            Statement s(*db,
                        "SELECT " COPY_COLUMNS ", CASE WHEN length(body) <= ?4 THEN body END, in_file, rowid"
                        " FROM copies WHERE id = ?1 AND scope = ?2 AND (?2 <> 'team' OR team = ?3)");
            if (!s.ok())
                return dbError(db->db);
            // Parameter 4 is the limit in the CASE. A longer body gives NULL in column 10, and
            // that NULL sends it to spoolRow below.
            s.bind(1, id).bind(2, scope).bind(3, team).bind(4, copyInMemory);
            int rc = s.step();
            if (rc == SQLITE_DONE)
                return std::nullopt;
            if (rc != SQLITE_ROW)
                return dbError(db->db);
            copy.first = readCopy(s);
            // After the ten shared columns come the body at 10, in_file at 11 and the rowid at 12.
            inFile = s.integer(11) != 0;
            if (!inFile && !s.null(10))
                copy.second.bytes = s.blob(10);
            else if (!inFile) {
                // Read within the statement's transaction, so the bytes are those of the row found.
                auto spooled = spoolRow(*db, s.integer(12));
                if (!spooled)
                    return fail(spooled.error());
                copy.second.file = std::move(*spooled);
            }
        }
        // Outside the scope above, because openKept may need a connection of its own.
        if (inFile) {
            auto fd = openKept(id);
            if (!fd)
                return fail(fd.error());
            // The copy was withdrawn between reading its row and opening its file, so the answer
            // is the same as if it had not been found.
            if (!*fd)
                return std::nullopt;
            struct stat st {};
            if (::fstat(**fd, &st) != 0) {
                // Built before the close, which could change errno.
                auto e = systemError("cannot read a kept copy");
                ::close(**fd);
                return e;
            }
            // From here on this method no longer closes the descriptor.
            copy.second.file =
                std::make_shared<const ReplyFile>(**fd, static_cast<std::uint64_t>(st.st_size));
        }
        // Small copies only, and a few MiB of them at most: the cache is for the many fetches of
        // the same few copies, not for holding the library.
        std::unique_lock lock(listsMutex_);
        const std::string& bytes = copy.second.bytes;
        // At the full 65536 bytes each, 128 copies fill the 8388608 allowed. Nothing is evicted
        // one by one: when there is no room, further copies go uncached until a change of copies
        // clears the cache.
        if (generation == generation_ && !copy.second.file && bytes.size() <= 65536 &&
            copiesBytes_ + bytes.size() <= (8u << 20)) {
            copiesBytes_ += bytes.size();
            copies_.emplace(std::move(key), std::pair{copy.first, bytes});
        }
        return copy;
    }

    Result<bool> removeCopy(const std::string& id) override {
        int rc;
        bool removed = false, inFile = false;
        {
            auto db = pool.take();
            // One statement removes the row and tells whether it existed and whether a file
            // belongs to it, so no other request can come between the question and the removal.
            Statement s(*db, "DELETE FROM copies WHERE id = ?1 RETURNING in_file");
            if (!s.ok())
                return dbError(db->db);
            s.bind(1, id);
            rc = s.step();
            if (rc == SQLITE_ROW) {
                removed = true;
                inFile = s.integer(0) != 0;
                // A RETURNING statement finishes its change only when stepped to its end.
                rc = s.step();
            }
            if (rc != SQLITE_DONE) {
                // The message is copied first, while the connection still has it. The caches are
                // dropped on failure too.
                auto e = dbError(db->db);
                copiesChanged();
                return e;
            }
        }
        // Comes after the commit, so a read that starts from here on cannot store the removed row
        // again.
        copiesChanged();
        // After the commit: a fetch that opened the file meanwhile still reads it whole. A file left
        // by a crash here has no row, and the next start removes it.
        if (inFile)
            ::unlinkat(keptFolder, id.c_str(), 0);
        return removed;
    }

    // Removes the files no row points to: those of uploads that died before their commit, and of
    // withdrawals that died after it. Only while no request is served.
    Result<void> sweep() {
        std::error_code ec;
        // The constructor with an error code reports an unreadable folder through ec and does not
        // throw.
        std::filesystem::directory_iterator it(keptFolderPath, ec), end;
        if (ec)
            return fail("storage: cannot read " + keptFolderPath.string() + ": " + ec.message());
        auto db = pool.take();
        for (; it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            // Made anew for each file name, so the statement is reset before the next id is bound.
            Statement s(*db, "SELECT in_file FROM copies WHERE id = ?1");
            if (!s.ok())
                return dbError(db->db);
            s.bind(1, name);
            int rc = s.step();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                return dbError(db->db);
            // A row with in_file 0 holds its bytes itself, so a file of that name is not used
            // either.
            if (rc == SQLITE_DONE || s.integer(0) == 0)
                ::unlinkat(keptFolder, name.c_str(), 0);
        }
        return {};
    }
    // The same folder as keptFolder: the path serves for listing and messages, the descriptor for
    // linking, opening and removing files in it.
    std::filesystem::path keptFolderPath;

    // A family ties together the tokens that end together: session and access rows carry its id.
    // The password value is kept here once, and spendSession and findAccess hand it back with the
    // grant.
    Result<void> addFamily(const std::string& family, const std::string& account, const std::string& password,
                           std::int64_t expires) override {
        auto db = pool.take();
        auto r = change(
            *db, "INSERT INTO families (id, account, password, expires) VALUES (?1, ?2, ?3, ?4)",
            [&](Statement& s) { s.bind(1, family).bind(2, account).bind(3, password).bind(4, expires); });
        if (!r)
            return fail(r.error());
        return {};
    }
    Result<void> addSession(const std::string& hash, const Grant& g) override {
        auto db = pool.take();
        // Both statements share one binding; the second uses only parameters 3 and 4. max keeps
        // the family alive at least as long as its longest session: with 500 stored and 400 given
        // it stays 500.
        for (const char* sql :
             {"INSERT INTO sessions (hash, account, expires, family) VALUES (?1, ?2, ?3, ?4)",
              "UPDATE families SET expires = max(expires, ?3) WHERE id = ?4"}) {
            auto r = change(*db, sql, [&](Statement& s) {
                s.bind(1, hash).bind(2, g.account).bind(3, g.expires).bind(4, g.family);
            });
            if (!r)
                return fail(r.error());
        }
        return {};
    }
    Result<Taken> spendSession(const std::string& hash) override {
        Taken out;
        {
            auto db = pool.take();
            // Test and mark are one statement, so of two requests with the same hash only one gets
            // a row. The other finds spent already 1 and ends as Reused below.
            Statement s(*db, "UPDATE sessions SET spent = 1 WHERE hash = ?1 AND spent = 0 RETURNING account, "
                             "expires, family");
            if (!s.ok())
                return dbError(db->db);
            s.bind(1, hash);
            int rc = s.step();
            if (rc == SQLITE_ROW) {
                out.grant = Grant{s.text(0), s.integer(1), s.text(2), {}};
                // Stepped to its end so that the update is committed before the family is read.
                rc = s.step();
                if (rc != SQLITE_DONE)
                    return dbError(db->db);
                Statement f(*db, "SELECT password FROM families WHERE id = ?1");
                if (!f.ok())
                    return dbError(db->db);
                f.bind(1, out.grant.family);
                rc = f.step();
                // If the family is gone, kind keeps its default, although the session now counts
                // as spent.
                if (rc == SQLITE_ROW) {
                    out.grant.password = f.text(0);
                    out.kind = Taken::Kind::Spent;
                } else if (rc != SQLITE_DONE)
                    return dbError(db->db);
                return out;
            }
            if (rc != SQLITE_DONE)
                return dbError(db->db);
            // The update matched nothing, so the hash is either unknown or already spent. A row
            // found here means it was spent; only its family is filled in, which is enough for the
            // caller to end that family.
            Statement spent(*db, "SELECT family FROM sessions WHERE hash = ?1");
            if (!spent.ok())
                return dbError(db->db);
            spent.bind(1, hash);
            rc = spent.step();
            if (rc == SQLITE_ROW)
                out = Taken{Taken::Kind::Reused, Grant{{}, 0, spent.text(0), {}}};
            else if (rc != SQLITE_DONE)
                return dbError(db->db);
        }
        return out;
    }
    Result<std::optional<std::string>> sessionFamily(const std::string& hash) override {
        auto db = pool.take();
        // Only looks and does not spend. The join leaves out a session whose family has ended,
        // even if the session's own row is still there.
        Statement s(*db, "SELECT s.family FROM sessions s JOIN families f ON f.id = s.family"
                         " WHERE s.hash = ?1 AND s.spent = 0");
        if (!s.ok())
            return dbError(db->db);
        s.bind(1, hash);
        int rc = s.step();
        if (rc == SQLITE_ROW)
            return std::optional<std::string>(s.text(0));
        if (rc != SQLITE_DONE)
            return dbError(db->db);
        return std::optional<std::string>();
    }
    Result<void> addAccess(const std::string& hash, const Grant& g) override {
        auto db = pool.take();
        // Leaves the family's expiry as it is, unlike addSession.
        auto r = change(
            *db, "INSERT INTO access (hash, account, expires, family) VALUES (?1, ?2, ?3, ?4)",
            [&](Statement& s) { s.bind(1, hash).bind(2, g.account).bind(3, g.expires).bind(4, g.family); });
        if (!r)
            return fail(r.error());
        return {};
    }
    Result<std::optional<Grant>> findAccess(const std::string& hash) override {
        auto db = pool.take();
        // The expiry is returned, not tested, so the caller must compare it with the time. Because
        // of the join, an access token is no longer found once its family is removed.
        Statement s(*db, "SELECT a.account, a.expires, a.family, f.password FROM access a"
                         " JOIN families f ON f.id = a.family WHERE a.hash = ?1");
        if (!s.ok())
            return dbError(db->db);
        s.bind(1, hash);
        int rc = s.step();
        if (rc == SQLITE_ROW)
            return std::optional<Grant>(Grant{s.text(0), s.integer(1), s.text(2), s.text(3)});
        if (rc != SQLITE_DONE)
            return dbError(db->db);
        return std::optional<Grant>();
    }

    Result<bool> endFamily(const std::string& family) override {
        // The families statement must stay last, because end returns the count of the last one.
        static constexpr const char* sql[] = {"DELETE FROM sessions WHERE family = ?1",
                                              "DELETE FROM access WHERE family = ?1",
                                              "DELETE FROM families WHERE id = ?1"};
        auto ended = end(sql, family);
        if (!ended)
            return fail(ended.error());
        // True only when the family's own row was removed; leftover tokens without a family do not
        // count.
        return *ended > 0;
    }
    Result<int> endAccount(const std::string& account) override {
        // The first two statements find their rows through families, so removing the families
        // earlier would leave the tokens behind. SQLite's built-in lower folds ASCII letters only.
        static constexpr const char* sql[] = {
            "DELETE FROM sessions WHERE family IN (SELECT id FROM families WHERE lower(account) = lower(?1))",
            "DELETE FROM access WHERE family IN (SELECT id FROM families WHERE lower(account) = lower(?1))",
            "DELETE FROM families WHERE lower(account) = lower(?1)"};
        return end(sql, account);
    }
    Result<std::vector<std::string>> sessionAccounts() override {
        auto db = pool.take();
        // DISTINCT respects letter case, so one account stored in two spellings appears twice.
        Statement s(*db, "SELECT DISTINCT account FROM families");
        if (!s.ok())
            return dbError(db->db);
        std::vector<std::string> out;
        int rc;
        while ((rc = s.step()) == SQLITE_ROW)
            out.push_back(s.text(0));
        if (rc != SQLITE_DONE)
            return dbError(db->db);
        return out;
    }
    Result<std::int64_t> endsMark() override {
        auto db = pool.take();
        // The table has a single row, made when the store is opened, so finding none is an error.
        // The number rises when end removes a family, and two readings that differ show that
        // sessions were ended in between; purge does not raise it.
        Statement s(*db, "SELECT n FROM session_ends");
        if (!s.ok() || s.step() != SQLITE_ROW)
            return dbError(db->db);
        return s.integer(0);
    }

    Result<void> purge(std::int64_t accessBefore, std::int64_t sessionsBefore,
                       std::int64_t failuresBefore) override {
        auto db = pool.take();
        struct Sweep {
            const char* sql;
            std::int64_t before;
        };
        // Strictly less: a row whose time equals its limit stays.
        for (const Sweep& sweep : {Sweep{"DELETE FROM access WHERE expires < ?1", accessBefore},
                                   Sweep{"DELETE FROM sessions WHERE expires < ?1", sessionsBefore},
                                   Sweep{"DELETE FROM signin_failures WHERE last_at < ?1", failuresBefore}}) {
            auto r = change(*db, sweep.sql, [&](Statement& s) { s.bind(1, sweep.before); });
            if (!r)
                return fail(r.error());
        }
        // Both use the sessions' limit. addSession keeps a family's expiry no earlier than that of
        // its sessions, so a family does not go before a session that is still to be kept.
        for (const char* sql :
             {"DELETE FROM families WHERE expires < ?1", "DELETE FROM signin_known WHERE last_at < ?1"})
            if (auto r = change(*db, sql, [&](Statement& s) { s.bind(1, sessionsBefore); }); !r)
                return fail(r.error());
        return {};
    }

    Result<Failures> addFailure(const std::string& key, std::int64_t now, std::int64_t since) override {
        auto db = pool.take();
        // Counting in one statement keeps two simultaneous failures from overwriting each other.
        // The CASE sees the old last_at: with tally 4 and last_at 100, a since of 50 gives 5,
        // while a since of 150 starts again at 1.
        Statement s(
            *db,
            "INSERT INTO signin_failures (key, tally, last_at) VALUES (?1, 1, ?2) ON CONFLICT (key) DO UPDATE"
            " SET tally = CASE WHEN signin_failures.last_at < ?3 THEN 1 ELSE signin_failures.tally + 1 END,"
            " last_at = ?2 RETURNING tally, last_at");
        if (!s.ok())
            return dbError(db->db);
        s.bind(1, key).bind(2, now).bind(3, since);
        if (s.step() != SQLITE_ROW)
            return dbError(db->db);
        return Failures{s.integer(0), s.integer(1)};
    }

    // Returns the tally as stored, however old it is; SignInBrake::wait disregards one whose last
    // failure is too long ago. A key without a row gives an empty Failures.
    Result<Failures> failures(const std::string& key) override {
        auto db = pool.take();
        Statement s(*db, "SELECT tally, last_at FROM signin_failures WHERE key = ?1");
        if (!s.ok())
            return dbError(db->db);
        s.bind(1, key);
        int rc = s.step();
        if (rc == SQLITE_ROW)
            return Failures{s.integer(0), s.integer(1)};
        if (rc != SQLITE_DONE)
            return dbError(db->db);
        return Failures{};
    }

    Result<void> clearFailures(const std::string& key) override {
        auto db = pool.take();
        // Removing nothing counts as success, so a key without failures can be cleared as well.
        auto r =
            change(*db, "DELETE FROM signin_failures WHERE key = ?1", [&](Statement& s) { s.bind(1, key); });
        if (!r)
            return fail(r.error());
        return {};
    }

    Result<void> rememberAddress(const std::string& account, const std::string& address,
                                 std::int64_t now) override {
        auto db = pool.take();
        // One row per pair of account and address; a repeat only renews last_at, which purge goes
        // by.
        auto r = change(*db,
                        "INSERT INTO signin_known (account, address, last_at) VALUES (?1, ?2, ?3)"
                        " ON CONFLICT (account, address) DO UPDATE SET last_at = ?3",
                        [&](Statement& s) { s.bind(1, account).bind(2, address).bind(3, now); });
        if (!r)
            return fail(r.error());
        return {};
    }

    Result<bool> knownAddress(const std::string& account, const std::string& address) override {
        auto db = pool.take();
        // Both strings must match exactly, letter case included.
        Statement s(*db, "SELECT 1 FROM signin_known WHERE account = ?1 AND address = ?2");
        if (!s.ok())
            return dbError(db->db);
        s.bind(1, account).bind(2, address);
        int rc = s.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return dbError(db->db);
        return rc == SQLITE_ROW;
    }

private:
    // Lists by space and team, and small copies, as read since the last change of copies. The file is this
    // server's own, so every change of copies passes through addCopy and removeCopy.
    std::shared_mutex listsMutex_;
    // Keys are built by list: the scope, a newline, and the team where it matters.
    std::map<std::string, Rows> lists_;
    // Keys are built by fetch and include the scope and team, so a hit cannot give a copy to a
    // team for which the query would have found nothing.
    std::unordered_map<std::string, std::pair<CopyInfo, std::string>> copies_;
    std::size_t copiesBytes_ = 0;
    // Counts the changes of copies. A reader notes it at a miss and compares it before storing.
    // Like both maps and copiesBytes_, it is guarded by listsMutex_.
    std::uint64_t generation_ = 0;
    // Call this after the change is committed, not before: a reader could otherwise start after
    // the count went up, still read the old rows and store them as current.
    void copiesChanged() {
        std::unique_lock lock(listsMutex_);
        ++generation_;
        lists_.clear();
        copies_.clear();
        copiesBytes_ = 0;
    }

    // Guards pending_ and stopping_ and nothing else; it is not held while a checkpoint runs.
    std::mutex checkpointMutex_;
    std::condition_variable checkpointWanted_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread checkpointer_;

    // Links an unlinked body file into the folder under the copy's id, durably: its bytes and its
    // name are on disk before the row that points to it is committed, and until then no reader
    // looks for it. False when it cannot be linked (made where O_TMPFILE is missing, or on another
    // file system): its bytes then go into the row.
    Result<bool> keep(const std::string& id, int file) {
        std::string self = "/proc/self/fd/" + std::to_string(file);
        // Following the /proc link reaches the open file itself, which gives a file without a name
        // its first one. Every failure is treated alike, including an id that already has a file
        // in the folder.
        if (::linkat(AT_FDCWD, self.c_str(), keptFolder, id.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return false;
        // fsync, not fdatasync: the link count is part of what must survive.
        bool synced = ::fsync(file) == 0 && ::fsync(keptFolder) == 0;
        if (!synced) {
            // The error is taken before unlinkat can change errno. No row points to the file yet,
            // so removing it leaves nothing dangling.
            auto e = systemError("cannot sync a received copy");
            ::unlinkat(keptFolder, id.c_str(), 0);
            return e;
        }
        return true;
    }

    // An open descriptor of a copy kept as a file; nothing when it was withdrawn since its row was read.
    Result<std::optional<int>> openKept(const std::string& id) {
        // The caller must close the descriptor. Once open, it stays readable even if removeCopy
        // unlinks the name.
        int fd = ::openat(keptFolder, id.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return std::optional<int>(fd);
        if (errno != ENOENT)
            return systemError("cannot open a kept copy");
        auto db = pool.take();
        // removeCopy deletes the row before the file. A missing file with its row still there is
        // therefore damage and an error, while a missing row means the copy was withdrawn.
        Statement s(*db, "SELECT 1 FROM copies WHERE id = ?1");
        if (!s.ok())
            return dbError(db->db);
        s.bind(1, id);
        int rc = s.step();
        if (rc == SQLITE_ROW)
            return fail("storage: the file of copy " + id + " is missing");
        if (rc != SQLITE_DONE)
            return dbError(db->db);
        return std::optional<int>();
    }

    // The bytes of a copy kept as a file; nothing when it was withdrawn since its row was read.
    Result<std::optional<std::string>> readKept(const std::string& id) {
        auto opened = openKept(id);
        if (!opened)
            return fail(opened.error());
        if (!*opened)
            return std::optional<std::string>();
        int fd = **opened;
        std::string bytes;
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0;
        if (ok) {
            // Sized once from fstat; the loop below must fill exactly this many bytes.
            bytes.resize(static_cast<std::size_t>(st.st_size));
            for (std::size_t done = 0; ok && done < bytes.size();) {
                // pread may return less than asked, so reading goes on from done. An interrupted
                // call is repeated.
                ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR)
                    continue;
                // Zero bytes here mean the file ended before the size fstat gave, which counts as
                // a failure, so a shortened copy is not returned.
                ok = n > 0;
                done += ok ? static_cast<std::size_t>(n) : 0;
            }
        }
        // Made before the descriptor is closed, so that the close cannot change the errno it
        // reports.
        auto e = ok ? Result<void>() : systemError("cannot read a kept copy");
        ::close(fd);
        if (!e)
            return fail(e.error());
        return std::optional<std::string>(std::move(bytes));
    }

    // The body in row `rowid`, copied to a spool file a megabyte at a time.
    Result<std::shared_ptr<const ReplyFile>> spoolRow(SqliteConnection& c, std::int64_t rowid) {
        // A blob handle reads parts of the value in place, so a large body does not have to fit in
        // memory at once. The 0 passed to the open call asks for reading only.
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(c.db, "main", "copies", "body", rowid, 0, &blob) != SQLITE_OK) {
            // Take the message before the close. After a failed open the handle is null, and
            // closing null does nothing.
            auto e = dbError(c.db);
            sqlite3_blob_close(blob);
            return e;
        }
        Spool spool(spoolFolder_.string());
        const int size = sqlite3_blob_bytes(blob);
        std::string part;
        bool ok = spool.ok();
        for (int at = 0; ok && at < size;) {
            // A body of 2621440 bytes goes out as 1048576, 1048576 and 524288.
            int n = std::min(size - at, 1 << 20);
            part.resize(static_cast<std::size_t>(n));
            ok = sqlite3_blob_read(blob, part.data(), n, at) == SQLITE_OK && spool.add(part);
            at += n;
        }
        sqlite3_blob_close(blob);
        if (!ok)
            return systemError("cannot spool a copy");
        return spool.finish();
    }

    // The removals of one end in one transaction, counted in session_ends when a family went; the
    // last statement removes the families.
    Result<int> end(const char* const (&sql)[3], const std::string& key) {
        auto db = pool.take();
        // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here,
        // under the busy timeout, and not halfway through the removals.
        if (auto begun = exec(db->db, "BEGIN IMMEDIATE"); !begun)
            return fail(begun.error());
        int ended = 0;
        for (const char* statement : sql) {
            auto r = change(*db, statement, [&](Statement& s) { s.bind(1, key); });
            // Without the rollback the connection would go back to the pool inside an open
            // transaction, and the next BEGIN on it would fail. The error in r was made earlier,
            // so it still describes the failed statement.
            if (!r) {
                (void)exec(db->db, "ROLLBACK");
                return fail(r.error());
            }
            // Overwritten each round, so the count of the last statement, the families removed, is
            // what remains.
            ended = *r;
        }
        // Counted inside the same transaction, so readers of endsMark see the new number together
        // with the removals. When no family went, the mark stays as it was.
        if (ended > 0)
            if (auto counted = exec(db->db, "UPDATE session_ends SET n = n + 1"); !counted) {
                (void)exec(db->db, "ROLLBACK");
                return fail(counted.error());
            }
        // A COMMIT can fail and leave the transaction open, hence the rollback here as well.
        if (auto done = exec(db->db, "COMMIT"); !done) {
            (void)exec(db->db, "ROLLBACK");
            return fail(done.error());
        }
        return ended;
    }
};

} // namespace

// Opens the connections, makes or upgrades the tables on the first one, then prepares the folder
// of kept files. The sweep comes last because it needs both the pool and the folder. On any
// failure the half-built store is destroyed, which also stops the checkpointer if it was started.
Result<std::unique_ptr<LibraryStore>> LibraryStore::openFile(const std::filesystem::path& file,
                                                             int connections, bool serving) {
    // Memory statistics take one process-wide lock on every allocation SQLite makes, which the
    // threads reading at once would all meet on. Refused (and harmless) once SQLite is in use.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Made before the connections, because each pooled one gets this object's address for its
    // commit hook.
    auto store = std::make_unique<SqliteStore>();
    // One more than asked for: the checkpointer's.
    for (int i = 0; i <= std::max(1, connections); ++i) {
        // With connections at 4 there are five rounds: round 0 makes the tables and gives its
        // connection to the checkpointer, and the other four go to the pool. Zero or less still
        // yields one pooled connection. WAL mode is kept in the database file, so round 0 sets it
        // for all; synchronous and journal_size_limit belong to a connection and are set in each
        // round.
        auto c = std::make_unique<SqliteConnection>();
        // NOMUTEX leaves out SQLite's own lock on the connection, so no two threads may use one
        // connection at the same time.
        if (sqlite3_open_v2(file.c_str(), &c->db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            return fail("storage: " + std::string(c->db ? sqlite3_errmsg(c->db) : "out of memory"));
        // A connection that finds the database locked waits up to 10000 milliseconds before it
        // gives up with SQLITE_BUSY.
        sqlite3_busy_timeout(c->db, 10000);
        // FULL: an upload that was answered survives a power cut, not only a crash.
        auto ready = exec(
            c->db, i == 0 ? "PRAGMA journal_mode=WAL; PRAGMA journal_size_limit=67108864;"
                            "PRAGMA synchronous=FULL;"
                            "CREATE TABLE IF NOT EXISTS copies (id TEXT PRIMARY KEY, scope TEXT NOT NULL,"
                            " team TEXT NOT NULL, account TEXT NOT NULL, author TEXT NOT NULL,"
                            " name TEXT NOT NULL, kind TEXT NOT NULL, digest TEXT NOT NULL,"
                            " size INTEGER NOT NULL, time INTEGER NOT NULL, body BLOB NOT NULL,"
                            " in_file INTEGER NOT NULL DEFAULT 0);"
                            "CREATE INDEX IF NOT EXISTS copies_by_scope ON copies (scope, team, time);"
                            "CREATE TABLE IF NOT EXISTS signin_failures (key TEXT PRIMARY KEY,"
                            " tally INTEGER NOT NULL, last_at INTEGER NOT NULL);"
                          : "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=67108864;");
        if (!ready)
            return fail(ready.error());
        if (i == 0) {
            // Tokens written before sessions had families were bound to no password, so nothing
            // could end them: they go, and their holders sign in again once.
            sqlite3_stmt* families = nullptr;
            // Preparing the query is the test: it fails when the table or the column is missing.
            // In a new database the table is missing too, and the drops below then find nothing to
            // remove.
            bool unbound =
                sqlite3_prepare_v2(c->db, "SELECT family FROM sessions", -1, &families, nullptr) != SQLITE_OK;
            sqlite3_finalize(families);
            if (unbound)
                if (auto dropped = exec(c->db, "DROP TABLE IF EXISTS sessions; DROP TABLE IF EXISTS access;");
                    !dropped)
                    return fail(dropped.error());
            // Runs after the drop, so the two token tables are made anew with their family column.
            // The CHECK allows session_ends a single row, and INSERT OR IGNORE leaves an existing
            // count alone, so the mark goes on rising across restarts.
            auto tokens =
                exec(c->db,
                     "CREATE TABLE IF NOT EXISTS families (id TEXT PRIMARY KEY, account TEXT NOT NULL,"
                     " password TEXT NOT NULL, expires INTEGER NOT NULL);"
                     "CREATE INDEX IF NOT EXISTS families_by_account ON families (account);"
                     "CREATE TABLE IF NOT EXISTS sessions (hash TEXT PRIMARY KEY, account TEXT NOT NULL,"
                     " expires INTEGER NOT NULL, family TEXT NOT NULL, spent INTEGER NOT NULL DEFAULT 0);"
                     "CREATE INDEX IF NOT EXISTS sessions_by_family ON sessions (family);"
                     "CREATE TABLE IF NOT EXISTS access (hash TEXT PRIMARY KEY, account TEXT NOT NULL,"
                     " expires INTEGER NOT NULL, family TEXT NOT NULL);"
                     "CREATE INDEX IF NOT EXISTS access_by_family ON access (family);"
                     "CREATE TABLE IF NOT EXISTS session_ends (id INTEGER PRIMARY KEY CHECK (id = 0),"
                     " n INTEGER NOT NULL);"
                     "INSERT OR IGNORE INTO session_ends (id, n) VALUES (0, 0);"
                     "CREATE TABLE IF NOT EXISTS signin_known (account TEXT NOT NULL, address TEXT NOT NULL,"
                     " last_at INTEGER NOT NULL, PRIMARY KEY (account, address));");
            if (!tokens)
                return fail(tokens.error());
            // Files written before copies could be kept as files have no such column.
            sqlite3_stmt* probe = nullptr;
            // CREATE TABLE IF NOT EXISTS does not touch a table that is already there, so an older
            // one is recognised by a query that cannot be prepared.
            bool old =
                sqlite3_prepare_v2(c->db, "SELECT in_file FROM copies", -1, &probe, nullptr) != SQLITE_OK;
            sqlite3_finalize(probe);
            if (old) {
                // The default of 0 marks the existing rows as holding their bytes themselves.
                auto added = exec(c->db, "ALTER TABLE copies ADD COLUMN in_file INTEGER NOT NULL DEFAULT 0");
                if (!added)
                    return fail(added.error());
            }
            // This connection does not enter the pool. The thread starts here but sleeps until a
            // commit on a pooled connection asks for a checkpoint.
            store->checkpointInBackground(std::move(c));
            continue;
        }
        // Setting a hook replaces SQLite's automatic checkpoint on this connection. The raw
        // pointer stays good when the unique_ptr is moved on return, since the object itself does
        // not move.
        sqlite3_wal_hook(c->db, &SqliteStore::afterCommit, store.get());
        store->pool.add(std::move(c));
    }
    // A bare file name has an empty parent path, which could not be opened as a folder below, so
    // the current folder is named instead.
    const std::filesystem::path home = file.has_parent_path() ? file.parent_path() : ".";
    store->keptFolderPath = home / "copies";
    // Mode 0700 keeps other users out of the folder. One that is already there is fine and is used
    // as it is.
    bool made = ::mkdir(store->keptFolderPath.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        return systemError("cannot make " + store->keptFolderPath.string());
    // O_DIRECTORY makes this fail when something other than a folder has the name, a case the
    // EEXIST test above lets through.
    store->keptFolder = ::open(store->keptFolderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (store->keptFolder < 0)
        return systemError("cannot open " + store->keptFolderPath.string());
    // A new folder is itself an entry of its parent, which must be on disk before a copy in it is.
    if (made) {
        int parent = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool synced = parent >= 0 && ::fsync(parent) == 0;
        if (parent >= 0)
            ::close(parent);
        if (!synced)
            return systemError("cannot sync " + home.string());
    }
    // Beside a running server, a file without its row may be an upload about to commit.
    if (serving)
        if (auto swept = store->sweep(); !swept)
            return fail(swept.error());
    return std::unique_ptr<LibraryStore>(std::move(store));
}

} // namespace morvo::team
