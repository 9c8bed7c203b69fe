// Large copies on SQLite: kept as files beside the database, each one's row the only way to it.
#include "server_fixture.h"

#include "base/digest.h"
#include "base/files.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>

namespace morvo::team::testing {
namespace {

// Above what the edge keeps in memory, so it arrives as a file.
std::string largeCopy(const std::string& name, char fill) {
    return JsonText::write(Json{{"kind", "sdk"},
                                {"name", name},
                                {"png", std::string(1 << 20, fill)},
                                {"model", {{"vertices", Json::array()}, {"triangles", Json::array()}}}});
}

std::string contents(const std::filesystem::path& file) {
    auto bytes = Files::read(file, 64 << 20);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class KeptCopies : public ServerFixture {
protected:
    std::filesystem::path kept() const { return config.dataFolder / "copies"; }
    std::string upload(const std::string& body, const std::string& token) {
        auto r = post("/v1/team", body, token);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.json().value("id", "");
    }
};

// The file holds exactly the bytes, survives a restart, and goes with the withdrawal.
TEST_F(KeptCopies, FileLivesAsLongAsItsRow) {
    const std::string token = idToken("pub@team.test");
    const std::string body = largeCopy("big", 'K');
    const std::string id = upload(body, token);
    EXPECT_TRUE(contents(kept() / id) == body);
    stop();
    start();
    auto down = get("/v1/team/" + id, token);
    ASSERT_EQ(down.status, 200);
    EXPECT_TRUE(down.body == body);
    EXPECT_EQ(get("/v1/team", token).json()["items"][0]["digest"], Digest::download(body));
    EXPECT_EQ(del("/v1/team/" + id, token).status, 200);
    EXPECT_FALSE(std::filesystem::exists(kept() / id));
    EXPECT_EQ(get("/v1/team/" + id, token).status, 404);
}

// Files an upload or a withdrawal left when the server died are removed at the next start;
// the others stay.
TEST_F(KeptCopies, FilesWithoutARowAreRemovedAtStart) {
    const std::string token = idToken("pub@team.test");
    const std::string id = upload(largeCopy("kept", 'K'), token);
    stop();
    const std::string stray = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(Files::writeAtomic(kept() / stray, std::string(1000, 'S')));
    start();
    EXPECT_FALSE(std::filesystem::exists(kept() / stray));
    EXPECT_TRUE(std::filesystem::exists(kept() / id));
    EXPECT_EQ(get("/v1/team/" + stray, token).status, 404);
}

// A kept copy whose file was lost answers a logged storage failure, not an empty copy.
TEST_F(KeptCopies, LostFileIsAStorageFailure) {
    const std::string token = idToken("pub@team.test");
    const std::string id = upload(largeCopy("lost", 'L'), token);
    std::filesystem::remove(kept() / id);
    EXPECT_EQ(get("/v1/team/" + id, token).status, 500);
    auto failures = logged("storage failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["operation"], "fetch");
}

// A body that cannot be written whole (here: past the size a process may write) is a logged
// storage failure, and nothing of it is listed or left in the folder.
TEST_F(KeptCopies, UnwritableBodyIsAStorageFailure) {
    const std::string token = idToken("pub@team.test");
    auto signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 512 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = post("/v1/team", largeCopy("too big to write", 'W'), token);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, signal);
    EXPECT_EQ(r.status, 500);
    auto failures = logged("storage failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["operation"], "upload");
    EXPECT_TRUE(get("/v1/team", token).json()["items"].empty());
    EXPECT_TRUE(std::filesystem::is_empty(kept()));
}

// A database written before copies were kept as files is read as it is, and takes new ones.
TEST_F(KeptCopies, EarlierDatabasesStillServe) {
    stop();
    std::filesystem::remove_all(config.dataFolder);
    std::filesystem::create_directories(config.dataFolder);
    const std::string id = "00112233445566778899aabbccddeeff";
    const std::string old = largeCopy("old", 'O');
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((config.dataFolder / "library.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE copies (id TEXT PRIMARY KEY, scope TEXT NOT NULL, team TEXT NOT NULL,"
                     " account TEXT NOT NULL, author TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL,"
                     " digest TEXT NOT NULL, size INTEGER NOT NULL, time INTEGER NOT NULL,"
                     " body BLOB NOT NULL)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO copies VALUES (?1, 'team', 'team', 'pub@team.test', 'Pablo',"
                                 " 'old', 'sdk', ?2, ?3, 1, ?4)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    const std::string digest = Digest::download(old);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, digest.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(old.size()));
    sqlite3_bind_blob(insert, 4, old.data(), static_cast<int>(old.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);

    start();
    const std::string token = idToken("pub@team.test");
    EXPECT_TRUE(get("/v1/team/" + id, token).body == old);
    const std::string body = largeCopy("new", 'N');
    const std::string added = upload(body, token);
    EXPECT_TRUE(get("/v1/team/" + added, token).body == body);
    EXPECT_EQ(get("/v1/team", token).json()["items"].size(), 2u);
    EXPECT_EQ(del("/v1/team/" + id, token).status, 200);
}

} // namespace
} // namespace morvo::team::testing
