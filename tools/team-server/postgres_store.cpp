// PostgreSQL storage, so several server instances serve one team library.
#include "library_store.h"
#include "store_pool.h"

#include <libpq-fe.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

namespace morvo::team {
namespace {

// Keeps copies, sign-in sessions and failed sign-in tallies in PostgreSQL tables. openDatabase
// opens the connections, creates the tables over the first one and fills the pool; after that a
// store method takes a connection, sends SQL through run and turns the rows into values with text,
// integer or readCopy. Sessions and access tokens belong to a family, which must be added before
// them, because lookups go through its row and deleting that row ends them all. Within the
// process, the shared state is the pool and the map of spool files, which has its own mutex.
struct PgConnection {
    PGconn* conn = nullptr;
    // PQfinish accepts null, and libpq wants it called even for a connection whose opening failed,
    // so the early returns in openDatabase need no cleanup of their own.
    ~PgConnection() { PQfinish(conn); }
};

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Only a view: the bytes must outlive the call to run. Binary is for BYTEA values, which as text
// would be read for escapes and cut at the first NUL byte.
struct Param {
    std::string_view data;
    bool binary = false;
};

// Must be called before the next use of the connection, which replaces libpq's message. The
// message ends in a newline, which is cut so that it fits on one log line.
std::string lastError(PGconn* c) {
    std::string why = PQerrorMessage(c);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
        why.pop_back();
    return "storage: " + why;
}

// One statement with parameters; text results unless `binaryResult`.
Result<PgResult> run(PgConnection& c, const char* sql, std::initializer_list<Param> params,
                     bool binaryResult = false) {
    // A connection lost since its last use (a database restart) is opened again once.
    if (PQstatus(c.conn) != CONNECTION_OK)
        PQreset(c.conn);
    std::vector<const char*> values;
    // The three vectors run in step: index 0 describes $1, index 1 describes $2. libpq looks at
    // the length only for binary parameters.
    std::vector<int> lengths, formats;
    for (const auto& p : params) {
        // libpq takes a null pointer as SQL NULL, while an empty std::string has a non-null
        // pointer and arrives as an empty value.
        values.push_back(p.data.data());
        lengths.push_back(static_cast<int>(p.data.size()));
        formats.push_back(p.binary ? 1 : 0);
    }
    // Text parameters are sent with their length, but libpq still wants them NUL-terminated: the
    // callers pass std::string data, which is.
    PgResult r(PQexecParams(c.conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                            lengths.data(), formats.data(), binaryResult ? 1 : 0),
               &PQclear);
    auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    // COMMAND_OK is a statement without rows, TUPLES_OK a SELECT or RETURNING, even one that
    // yields no rows. Callers therefore still check the row count.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // Connection lost or refused, or the server shutting down or starting (57P01-57P03).
        const char* field = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        // Errors raised inside libpq carry no SQLSTATE. The empty state matches no prefix, so the
        // connection's status alone decides for them.
        std::string_view state = field ? field : "";
        // The prefix marks failures of the connection or server apart from those of the statement:
        // 57P01 gets it, a duplicate key (23505) on a working connection does not.
        if (PQstatus(c.conn) != CONNECTION_OK || state.starts_with("08") || state.starts_with("57P"))
            return fail(std::string(storageUnreachable) + lastError(c.conn));
        return fail(lastError(c.conn));
    }
    return r;
}

// Copies by length, so bytes of a binary result survive embedded NULs. SQL NULL comes out as an
// empty string; where the difference matters the caller asks PQgetisnull first.
std::string text(const PgResult& r, int row, int col) {
    return std::string(PQgetvalue(r.get(), row, col),
                       static_cast<std::size_t>(PQgetlength(r.get(), row, col)));
}

// Needs a text result, since it parses decimal digits. NULL or a value that is no number gives 0.
std::int64_t integer(const PgResult& r, int row, int col) {
    const char* v = PQgetvalue(r.get(), row, col);
    std::int64_t out = 0;
    std::from_chars(v, v + PQgetlength(r.get(), row, col), out);
    return out;
}

// The order is a contract with readCopy, which reads by position; change both together. The body
// is left out so that listing does not load it.
constexpr const char* copyColumns = "id, scope, team, account, author, name, kind, digest, size, time";

CopyInfo readCopy(const PgResult& r, int row) {
    return CopyInfo{text(r, row, 0),    text(r, row, 1),   text(r, row, 2), text(r, row, 3),
                    text(r, row, 4),    text(r, row, 5),   text(r, row, 6), text(r, row, 7),
                    integer(r, row, 8), integer(r, row, 9)};
}

class PostgresStore final : public LibraryStore {
public:
    // Public so that openDatabase can fill it while it still holds the concrete type; users of
    // LibraryStore do not see it.
    StorePool<PgConnection> pool;

private:
    // 4 MiB, the largest piece of a body that one query of spool brings into memory.
    static constexpr int spoolStep = 4 << 20;
    // Guards spooled_ only. It is not held while a copy is read from the database, so one slow
    // spool does not hold up fetches of other copies.
    std::mutex spooledMutex_;
    // Weak, so the map does not keep files open: a file closes with the last reply holding it, and
    // its entry stays behind expired until it is replaced or swept.
    std::unordered_map<std::string, std::weak_ptr<const ReplyFile>> spooled_;

    // Three outcomes: an error, an empty optional when the row is gone, or the finished file. The
    // snapshot keeps a copy deleted between two pieces readable to its end.
    Result<std::optional<std::shared_ptr<const ReplyFile>>> spool(const std::string& id) {
        auto db = pool.take();
        if (auto begun = run(*db, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}); !begun)
            return fail(begun.error());
        // A lambda, so that each of its returns still reaches the COMMIT below and the connection
        // is not left inside a transaction. On an early return the Spool closes its file, which
        // vanishes as it has no name.
        auto read = [&]() -> Result<std::optional<std::shared_ptr<const ReplyFile>>> {
            Spool out(spoolFolder_.string());
            if (!out.ok())
                return fail("storage: cannot make a spool file for a copy");
            for (;;) {
                // SQL substring counts from 1: the first piece starts at 1, the second at 4194305.
                std::string from = std::to_string(out.size() + 1), count = std::to_string(spoolStep);
                // The result is binary, raw bytes instead of hex text. The parameters still go as
                // text without a type, hence the casts to int.
                auto r = run(*db, "SELECT substring(body FROM $2::int FOR $3::int) FROM copies WHERE id = $1",
                             {{id}, {from}, {count}}, true);
                if (!r)
                    return fail(r.error());
                if (PQntuples(r->get()) == 0)
                    return std::optional<std::shared_ptr<const ReplyFile>>();
                auto length = static_cast<std::size_t>(PQgetlength(r->get(), 0, 0));
                if (!out.add(std::string_view(PQgetvalue(r->get(), 0, 0), length)))
                    return fail("storage: cannot write a spool file for a copy");
                // A short piece is the last one. A 10 MiB body comes as 4, 4 and 2 MiB; one of
                // exactly 8 MiB needs a third query, which returns zero bytes and ends the loop.
                // finish hands the descriptor to the ReplyFile, so the Spool no longer closes it.
                if (length < static_cast<std::size_t>(spoolStep))
                    return std::optional(out.finish());
            }
        };
        auto file = read();
        // If the read failed, its error is the one reported. PostgreSQL turns COMMIT into a
        // rollback after a failed statement, so it ends the transaction in both cases.
        if (auto ended = run(*db, "COMMIT", {}); !ended && file)
            return fail(ended.error());
        return file;
    }

public:
    // A duplicate id fails on the primary key instead of replacing the copy. The size stored is
    // the caller's figure, not measured from the body, and fetch later relies on it to choose
    // between memory and a spool file.
    Result<void> addCopy(const CopyInfo& c, std::string_view body, int) override {
        auto db = pool.take();
        // Named strings, because Param only views them and they must live until run returns.
        std::string size = std::to_string(c.size), time = std::to_string(c.time);
        auto r =
            run(*db,
                "INSERT INTO copies (id, scope, team, account, author, name, kind, digest, size, time, body)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
                {{c.id},
                 {c.scope},
                 {c.team},
                 {c.account},
                 {c.author},
                 {c.name},
                 {c.kind},
                 {c.digest},
                 {size},
                 {time},
                 {body, true}});
        if (!r)
            return fail(r.error());
        return {};
    }

    // The team counts only in scope 'team'; in other scopes it is ignored. Newest first, and for
    // equal times the later insert first: seq 6 comes before seq 5.
    Result<Rows> list(const std::string& scope, const std::string& team) override {
        auto db = pool.take();
        std::string sql =
            std::string("SELECT ") + copyColumns +
            " FROM copies WHERE scope = $1 AND ($1 <> 'team' OR team = $2) ORDER BY time DESC, seq DESC";
        auto r = run(*db, sql.c_str(), {{scope}, {team}});
        if (!r)
            return fail(r.error());
        auto out = std::make_shared<std::vector<CopyInfo>>();
        for (int i = 0; i < PQntuples(r->get()); ++i)
            out->push_back(readCopy(*r, i));
        return Rows(std::move(out));
    }

    // An id that exists in another scope or team gives the same empty result as an unknown id, so
    // callers cannot tell the two apart.
    Result<std::optional<CopyInfo>> find(const std::string& scope, const std::string& id,
                                         const std::string& team) override {
        auto db = pool.take();
        std::string sql = std::string("SELECT ") + copyColumns +
                          " FROM copies WHERE id = $1 AND scope = $2 AND ($2 <> 'team' OR team = $3)";
        auto r = run(*db, sql.c_str(), {{id}, {scope}, {team}});
        if (!r)
            return fail(r.error());
        if (PQntuples(r->get()) == 0)
            return std::optional<CopyInfo>();
        return std::optional<CopyInfo>(readCopy(*r, 0));
    }

    // Looks at the id alone, with no check of scope or team; fetch calls find first for that. The
    // whole body is held in memory.
    Result<std::optional<std::string>> body(const std::string& id) override {
        auto db = pool.take();
        auto r = run(*db, "SELECT body FROM copies WHERE id = $1", {{id}}, true);
        if (!r)
            return fail(r.error());
        if (PQntuples(r->get()) == 0)
            return std::optional<std::string>();
        return std::optional<std::string>(text(*r, 0, 0));
    }

    // Large copies are read a few megabytes at a time into a spool file, within one snapshot; the
    // file serves every fetch of the copy while any of them is still sending it. Ids are never
    // used twice and copies never change, so a file found for a row that is still there is right.
    Result<std::optional<std::pair<CopyInfo, CopyBody>>>
    fetch(const std::string& scope, const std::string& id, const std::string& team) override {
        // This must come first: the body, the spool and the map of files all go by id alone, so
        // scope and team are checked nowhere else.
        auto info = find(scope, id, team);
        if (!info)
            return fail(info.error());
        if (!*info)
            return std::nullopt;
        std::pair<CopyInfo, CopyBody> copy{std::move(**info), {}};
        if (copy.first.size <= copyInMemory) {
            auto bytes = body(id);
            if (!bytes)
                return fail(bytes.error());
            // find and body are separate statements, so the copy may be withdrawn between them; it
            // then counts as not found.
            if (!*bytes)
                return std::nullopt;
            copy.second.bytes = std::move(**bytes);
            return copy;
        }
        {
            std::lock_guard lock(spooledMutex_);
            // lock gives null once the last reply has let go of the file, and the copy is then
            // spooled afresh.
            if (auto known = spooled_.find(id); known != spooled_.end())
                if ((copy.second.file = known->second.lock()))
                    return copy;
        }
        // Runs without the mutex, so two first fetches at once may each write a file. Both are
        // complete; the map keeps the one stored last, and the other lives until its reply is
        // done.
        auto file = spool(id);
        if (!file)
            return fail(file.error());
        if (!*file)
            return std::nullopt;
        copy.second.file = **file;
        std::lock_guard lock(spooledMutex_);
        // Sweeps only expired entries, so this is no hard limit: 256 entries with 200 still in use
        // shrink to 200, but 256 in use all stay.
        if (spooled_.size() >= 256)
            std::erase_if(spooled_, [](const auto& f) { return f.second.expired(); });
        spooled_[id] = copy.second.file;
        return copy;
    }

    // PQcmdTuples gives the number of deleted rows as text: "1" for a copy that was there, "0" for
    // an unknown id or a second removal.
    Result<bool> removeCopy(const std::string& id) override {
        auto db = pool.take();
        auto r = run(*db, "DELETE FROM copies WHERE id = $1", {{id}});
        if (!r)
            return fail(r.error());
        return std::string_view(PQcmdTuples(r->get())) != "0";
    }

    // Comes before the family's tokens, since the lookups join this row. The password value is
    // kept here once and is handed back in the grants of all the family's tokens.
    Result<void> addFamily(const std::string& family, const std::string& account, const std::string& password,
                           std::int64_t expires) override {
        auto db = pool.take();
        std::string end = std::to_string(expires);
        auto r = run(*db, "INSERT INTO families (id, account, password, expires) VALUES ($1, $2, $3, $4)",
                     {{family}, {account}, {password}, {end}});
        if (!r)
            return fail(r.error());
        return {};
    }
    // The family's expiry only moves forward: at 1000, a session until 1500 raises it to 1500 and
    // one until 900 leaves it. This keeps purge from dropping a family before its sessions. If the
    // family has already ended, the session row is still written, but sessionFamily does not find
    // it.
    Result<void> addSession(const std::string& hash, const Grant& g) override {
        auto db = pool.take();
        std::string expires = std::to_string(g.expires);
        auto r = run(*db,
                     "WITH moved AS (UPDATE families SET expires = GREATEST(expires, $3) WHERE id = $4)"
                     " INSERT INTO sessions (hash, account, expires, family) VALUES ($1, $2, $3, $4)",
                     {{hash}, {g.account}, {expires}, {g.family}});
        if (!r)
            return fail(r.error());
        return {};
    }
    // The condition spent = 0 inside the UPDATE decides races: of two calls with one hash, on any
    // instance, the second waits for the row, finds it spent and gets Reused. Expiry is not
    // compared here; it goes back in the grant.
    Result<Taken> spendSession(const std::string& hash) override {
        Taken out;
        {
            auto db = pool.take();
            auto r = run(*db,
                         "UPDATE sessions s SET spent = 1 WHERE hash = $1 AND spent = 0"
                         " RETURNING account, expires, family, (SELECT password FROM families f WHERE f.id = "
                         "s.family)",
                         {{hash}});
            if (!r)
                return fail(r.error());
            if (PQntuples(r->get()) > 0) {
                // The subquery gives NULL when the family has ended. The session is spent all the
                // same, but the caller gets the default Taken without a grant.
                if (PQgetisnull(r->get(), 0, 3))
                    return out;
                out.kind = Taken::Kind::Spent;
                out.grant = Grant{text(*r, 0, 0), integer(*r, 0, 1), text(*r, 0, 2), text(*r, 0, 3)};
                return out;
            }
            // Nothing was updated, so the hash is either unknown or already spent. Spent rows stay
            // in the table until purge or the end of the family, which is what makes reuse
            // visible.
            auto spent = run(*db, "SELECT family FROM sessions WHERE hash = $1", {{hash}});
            if (!spent)
                return fail(spent.error());
            // Only the family is filled in, enough to end it; account and password stay empty and
            // expires is 0.
            if (PQntuples(spent->get()) > 0)
                out = Taken{Taken::Kind::Reused, Grant{{}, 0, text(*spent, 0, 0), {}}};
        }
        return out;
    }
    // Looks without spending. Unknown, spent and ended sessions all give an empty result; expiry
    // is not checked.
    Result<std::optional<std::string>> sessionFamily(const std::string& hash) override {
        auto db = pool.take();
        auto r = run(*db,
                     "SELECT s.family FROM sessions s JOIN families f ON f.id = s.family"
                     " WHERE s.hash = $1 AND s.spent = 0",
                     {{hash}});
        if (!r)
            return fail(r.error());
        if (PQntuples(r->get()) == 0)
            return std::optional<std::string>();
        return std::optional<std::string>(text(*r, 0, 0));
    }
    // Unlike addSession, this leaves the family's expiry as it is.
    Result<void> addAccess(const std::string& hash, const Grant& g) override {
        auto db = pool.take();
        std::string expires = std::to_string(g.expires);
        auto r = run(*db, "INSERT INTO access (hash, account, expires, family) VALUES ($1, $2, $3, $4)",
                     {{hash}, {g.account}, {expires}, {g.family}});
        if (!r)
            return fail(r.error());
        return {};
    }
    // The inner join hides a token whose family has ended, even if its own row is still there. The
    // expiry is returned, not checked.
    Result<std::optional<Grant>> findAccess(const std::string& hash) override {
        auto db = pool.take();
        auto r = run(*db,
                     "SELECT a.account, a.expires, a.family, f.password FROM access a"
                     " JOIN families f ON f.id = a.family WHERE a.hash = $1",
                     {{hash}});
        if (!r)
            return fail(r.error());
        if (PQntuples(r->get()) == 0)
            return std::optional<Grant>();
        return std::optional<Grant>(Grant{text(*r, 0, 0), integer(*r, 0, 1), text(*r, 0, 2), text(*r, 0, 3)});
    }

    // One statement each, so an end is whole or not at all.
    Result<bool> endFamily(const std::string& family) override {
        // The id is the primary key, so the count is 0 or 1: true the first time, false when the
        // family had already ended.
        auto ended = end("WITH gone AS (DELETE FROM families WHERE id = $1 RETURNING id),", family);
        if (!ended)
            return fail(ended.error());
        return *ended > 0;
    }
    // Ignores case, so "Anna" also ends families stored as "anna". The result counts families, not
    // session or access rows.
    Result<int> endAccount(const std::string& account) override {
        return end("WITH gone AS (DELETE FROM families WHERE lower(account) = lower($1) RETURNING id),",
                   account);
    }
    // Accounts come as stored: "Anna" and "anna" are two entries here. Expired families count
    // until they are purged.
    Result<std::vector<std::string>> sessionAccounts() override {
        auto db = pool.take();
        auto r = run(*db, "SELECT DISTINCT account FROM families", {});
        if (!r)
            return fail(r.error());
        std::vector<std::string> out;
        for (int i = 0; i < PQntuples(r->get()); ++i)
            out.push_back(text(*r, i, 0));
        return out;
    }
    // The mark grows with each statement that ended at least one family, so a changed value tells
    // any instance that sessions have ended somewhere. purge does not move it.
    Result<std::int64_t> endsMark() override {
        auto db = pool.take();
        auto r = run(*db, "SELECT n FROM session_ends", {});
        if (!r)
            return fail(r.error());
        if (PQntuples(r->get()) != 1)
            return fail("storage: session_ends is empty");
        return integer(*r, 0, 0);
    }

    // Rows exactly at a cutoff stay. The statements are not one transaction: after a failure the
    // earlier deletions remain, and a later call does the rest. Families and known addresses share
    // the cutoff of the sessions.
    Result<void> purge(std::int64_t accessBefore, std::int64_t sessionsBefore,
                       std::int64_t failuresBefore) override {
        auto db = pool.take();
        for (auto [sql, before] :
             {std::pair{"DELETE FROM access WHERE expires < $1", accessBefore},
              std::pair{"DELETE FROM sessions WHERE expires < $1", sessionsBefore},
              std::pair{"DELETE FROM signin_failures WHERE last_at < $1", failuresBefore},
              std::pair{"DELETE FROM families WHERE expires < $1", sessionsBefore},
              std::pair{"DELETE FROM signin_known WHERE last_at < $1", sessionsBefore}}) {
            std::string value = std::to_string(before);
            auto r = run(*db, sql, {{value}});
            if (!r)
                return fail(r.error());
        }
        return {};
    }

    // One upsert, so failures arriving at several instances together are all counted. With since
    // at 1000, a last failure at 999 restarts the tally at 1, while one at 1000 adds to it.
    Result<Failures> addFailure(const std::string& key, std::int64_t now, std::int64_t since) override {
        auto db = pool.take();
        std::string at = std::to_string(now), from = std::to_string(since);
        auto r = run(
            *db,
            "INSERT INTO signin_failures (key, tally, last_at) VALUES ($1, 1, $2) ON CONFLICT (key) DO UPDATE"
            " SET tally = CASE WHEN signin_failures.last_at < $3 THEN 1 ELSE signin_failures.tally + 1 END,"
            " last_at = $2 RETURNING tally, last_at",
            {{key}, {at}, {from}});
        if (!r)
            return fail(r.error());
        return Failures{integer(*r, 0, 0), integer(*r, 0, 1)};
    }

    // Applies no time window: an old tally comes back as it stands, with last_at for the caller to
    // judge. An unknown key gives the default Failures.
    Result<Failures> failures(const std::string& key) override {
        auto db = pool.take();
        auto r = run(*db, "SELECT tally, last_at FROM signin_failures WHERE key = $1", {{key}});
        if (!r)
            return fail(r.error());
        if (PQntuples(r->get()) == 0)
            return Failures{};
        return Failures{integer(*r, 0, 0), integer(*r, 0, 1)};
    }

    Result<void> clearFailures(const std::string& key) override {
        auto db = pool.take();
        auto r = run(*db, "DELETE FROM signin_failures WHERE key = $1", {{key}});
        if (!r)
            return fail(r.error());
        return {};
    }

    // One row for each pair of account and address. A repeat only renews last_at, which puts off
    // its purge.
    Result<void> rememberAddress(const std::string& account, const std::string& address,
                                 std::int64_t now) override {
        auto db = pool.take();
        std::string at = std::to_string(now);
        auto r = run(*db,
                     "INSERT INTO signin_known (account, address, last_at) VALUES ($1, $2, $3)"
                     " ON CONFLICT (account, address) DO UPDATE SET last_at = $3",
                     {{account}, {address}, {at}});
        if (!r)
            return fail(r.error());
        return {};
    }

    // Both values must match exactly, case included, unlike in endAccount. Age is not looked at; a
    // row counts until purge removes it.
    Result<bool> knownAddress(const std::string& account, const std::string& address) override {
        auto db = pool.take();
        auto r = run(*db, "SELECT 1 FROM signin_known WHERE account = $1 AND address = $2",
                     {{account}, {address}});
        if (!r)
            return fail(r.error());
        return PQntuples(r->get()) > 0;
    }

private:
    // The first argument is SQL text that must define gone, with an id column, and end in a comma;
    // the value itself goes in as $1. All parts see the tables as they were before the statement,
    // so the deleted ids are passed on through gone. An account with three families gives 3 but
    // raises the mark by one; with no match nothing changes.
    Result<int> end(const std::string& gone, const std::string& key) {
        auto db = pool.take();
        std::string sql = gone + " s AS (DELETE FROM sessions WHERE family IN (SELECT id FROM gone)),"
                                 " a AS (DELETE FROM access WHERE family IN (SELECT id FROM gone)),"
                                 " m AS (UPDATE session_ends SET n = n + 1 WHERE EXISTS (SELECT 1 FROM gone))"
                                 " SELECT count(*) FROM gone";
        auto r = run(*db, sql.c_str(), {{key}});
        if (!r)
            return fail(r.error());
        return static_cast<int>(integer(*r, 0, 0));
    }
};

// Instances starting together would race to create the same tables; a lock held for the schema
// lets one go first.
constexpr const char* schema =
    "SELECT pg_advisory_lock(7318001);"
    "CREATE TABLE IF NOT EXISTS copies (id TEXT PRIMARY KEY, scope TEXT NOT NULL, team TEXT NOT NULL,"
    " account TEXT NOT NULL, author TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, digest TEXT NOT "
    "NULL,"
    " size BIGINT NOT NULL, time BIGINT NOT NULL, seq BIGSERIAL, body BYTEA NOT NULL);"
    "CREATE INDEX IF NOT EXISTS copies_by_scope ON copies (scope, team, time);"
    "CREATE TABLE IF NOT EXISTS families (id TEXT PRIMARY KEY, account TEXT NOT NULL, password TEXT NOT NULL,"
    " expires BIGINT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS families_by_account ON families (account);"
    "CREATE TABLE IF NOT EXISTS sessions (hash TEXT PRIMARY KEY, account TEXT NOT NULL, expires BIGINT NOT "
    "NULL, family TEXT NOT NULL, spent BIGINT NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS access (hash TEXT PRIMARY KEY, account TEXT NOT NULL, expires BIGINT NOT "
    "NULL, family TEXT NOT NULL);"
    // Tokens written before sessions had families were bound to no password, so nothing could end
    // them: they go, and their holders sign in again once.
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS family TEXT;"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS spent BIGINT NOT NULL DEFAULT 0;"
    "ALTER TABLE access ADD COLUMN IF NOT EXISTS family TEXT;"
    "DELETE FROM sessions WHERE family IS NULL;"
    "DELETE FROM access WHERE family IS NULL;"
    "CREATE INDEX IF NOT EXISTS sessions_by_family ON sessions (family);"
    "CREATE INDEX IF NOT EXISTS access_by_family ON access (family);"
    "CREATE TABLE IF NOT EXISTS session_ends (id INT PRIMARY KEY CHECK (id = 0), n BIGINT NOT NULL);"
    "INSERT INTO session_ends (id, n) VALUES (0, 0) ON CONFLICT DO NOTHING;"
    "CREATE TABLE IF NOT EXISTS signin_known (account TEXT NOT NULL, address TEXT NOT NULL, last_at BIGINT "
    "NOT "
    "NULL, PRIMARY KEY (account, address));"
    "CREATE TABLE IF NOT EXISTS signin_failures (key TEXT PRIMARY KEY, tally BIGINT NOT NULL, last_at BIGINT "
    "NOT NULL);"
    "SELECT pg_advisory_unlock(7318001);";

} // namespace

// Zero or a negative number still opens one connection. The first failure gives up the whole
// store, and the connections opened so far close with it.
Result<std::unique_ptr<LibraryStore>> LibraryStore::openDatabase(const std::string& url, int connections) {
    auto store = std::make_unique<PostgresStore>();
    for (int i = 0; i < std::max(1, connections); ++i) {
        auto c = std::make_unique<PgConnection>();
        c->conn = PQconnectdb(url.c_str());
        if (!c->conn || PQstatus(c->conn) != CONNECTION_OK)
            return fail(c->conn ? lastError(c->conn) : std::string("storage: out of memory"));
        // The schema's "already exists" notices would otherwise go to standard error.
        PQsetNoticeProcessor(
            c->conn, [](void*, const char*) {}, nullptr);
        // Once is enough, as the tables are shared by all connections. PQexec is used because
        // run's PQexecParams takes a single statement. It stops at the first error and otherwise
        // returns the result of the last statement, a SELECT, hence TUPLES_OK. On failure the
        // connection closes, which also frees the advisory lock.
        if (i == 0) {
            PgResult r(PQexec(c->conn, schema), &PQclear);
            if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK)
                return fail(lastError(c->conn));
        }
        store->pool.add(std::move(c));
    }
    return std::unique_ptr<LibraryStore>(std::move(store));
}

} // namespace morvo::team
