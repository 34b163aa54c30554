// The library's file layer: what SQLite may delete through it, and its name.
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/config.h"
#include "db/session.h"
#include "support.h"

namespace {

using ::testing::HasSubstr;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string FullPath(const std::string& path) {
  char full[PATH_MAX];
  return ::realpath(path.c_str(), full) != nullptr ? full : path;
}

void Put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Leaves beside `db` a rollback journal, as a crash in the middle of a
// transaction over several databases would, whose super-journal is
// `victim`: SQLite's rollback journal format (a header of one sector, no
// page records, then the super-journal record at the end).
void ForgeHotJournal(const std::string& db, const std::string& victim) {
  const long long page_size = tarnwick_test::QueryInt(db, "PRAGMA page_size");
  const long long pages = tarnwick_test::QueryInt(db, "PRAGMA page_count");
  const std::string magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  constexpr std::uint32_t kSector = 512;
  std::string journal = magic;
  Put32(journal, 0);                                  // page records
  Put32(journal, 0);                                  // checksum nonce
  Put32(journal, static_cast<std::uint32_t>(pages));  // the size to restore
  Put32(journal, kSector);
  Put32(journal, static_cast<std::uint32_t>(page_size));
  journal.resize(kSector, '\0');
  // The super-journal record: the lock page's number, the name, its
  // length, its checksum (the sum of its bytes), the magic again.
  Put32(journal, static_cast<std::uint32_t>(0x40000000 / page_size + 1));
  journal += victim;
  Put32(journal, static_cast<std::uint32_t>(victim.size()));
  std::uint32_t sum = 0;
  for (const char c : victim) sum += static_cast<std::uint32_t>(c);
  Put32(journal, sum);
  journal += magic;
  std::ofstream(db + "-journal", std::ios::binary) << journal;
}

// A database with a forged hot journal that names `victim`, a file of
// someone else's.
void HostileFile(const std::string& db, const std::string& victim,
                 const std::string& mode = "DELETE") {
  tarnwick_test::ResetDatabase(db);
  tarnwick_test::Exec(db, "PRAGMA journal_mode = " + mode);
  std::ofstream(victim) << "not the library's to delete";
  ForgeHotJournal(db, FullPath(victim));
}

TEST(FileLayer, AJournalFromElsewhereDeletesNoOtherFile) {
  // Its last part turns the default database to the rollback journal, which
  // a default session left open by an earlier test would keep in WAL.
  TARNWICK_TEST_IN_FRESH_PROCESS();
  // The fixture is real: SQLite's own file layer deletes the file.
  HostileFile("control.db", "control-victim");
  const int shell = tarnwick_test::SpawnShell({"control.db", "SELECT COUNT(*) FROM config"},
                                              "shell.out", "shell.err");
  ASSERT_EQ(tarnwick_test::Wait(shell), 0) << tarnwick_test::ReadFile("shell.err");
  ASSERT_FALSE(Exists("control-victim")) << "the forged journal does not work";

  // A session on the file fails and says why.
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    HostileFile("c.db", "victim", mode);
    try {
      tarnwick::db::DBSession session("c.db");
      ADD_FAILURE() << "opened";
    } catch (const tarnwick::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("refused to delete " + FullPath("victim")));
    }
    EXPECT_TRUE(Exists("victim"));
    // SQLite has rolled the journal back and removed it by then.
    EXPECT_NO_THROW(tarnwick::db::DBSession again("c.db"));
    EXPECT_TRUE(Exists("victim"));
  }

  // So does an operation on a session opened before the journal appeared.
  const std::string db = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(db);
  tarnwick_test::Exec(db, "PRAGMA journal_mode = DELETE");
  tarnwick::db::ConfigTable config;
  ASSERT_EQ(config.GetVersion(), 1);
  std::ofstream("victim-of-default") << "not the library's to delete";
  ForgeHotJournal(db, FullPath("victim-of-default"));
  EXPECT_EQ(config.GetVersion(), 0);
  EXPECT_THAT(config.LastError(), HasSubstr("disk I/O error"));
  EXPECT_TRUE(Exists("victim-of-default"));
}

// Nor the log of another database that the process has open, whose
// writes would go with it.
TEST(FileLayer, AJournalFromElsewhereDeletesNoLogOfAnOpenDatabase) {
  tarnwick_test::ResetDatabase("open.db");  // in WAL mode
  tarnwick::db::DBSession open("open.db");
  pelldbquery::UpdateQuery update(open.session_, "config");
  update.SetFactory("version", 5);
  ASSERT_TRUE(update.Execute()) << update.GetError();
  ASSERT_TRUE(Exists("open.db-wal"));
  HostileFile("c.db", "unused");
  ForgeHotJournal("c.db", FullPath("open.db") + "-wal");
  EXPECT_THROW(tarnwick::db::DBSession session("c.db"), tarnwick::Error);
  EXPECT_TRUE(Exists("open.db-wal"));
  EXPECT_EQ(tarnwick_test::QueryInt("open.db", "SELECT version FROM config"), 5);
}

// A program's own connection may open files through the same layer.
TEST(FileLayer, ConnectionsOfTheCallersOwnCanUseIt) {
  const char* const name = pelldbquery::FileLayerName();
  ASSERT_NE(name, nullptr);
  EXPECT_NE(sqlite3_vfs_find(name), nullptr);
  EXPECT_NE(sqlite3_vfs_find(nullptr), sqlite3_vfs_find(name)) << "SQLite's default is unchanged";
  HostileFile("c.db", "victim");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2("c.db", &raw, SQLITE_OPEN_READWRITE, name), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  EXPECT_NE(sqlite3_exec(raw, "SELECT COUNT(*) FROM config", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_extended_errcode(raw), SQLITE_IOERR_DELETE);
  EXPECT_TRUE(Exists("victim"));
  sqlite3* missing = nullptr;
  EXPECT_NE(
      sqlite3_open_v2("missing.db", &missing, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, name),
      SQLITE_OK);
  sqlite3_close(missing);
  EXPECT_FALSE(Exists("missing.db"));
}

// The tool's reading commands open a customer's file through the library.
TEST(FileLayer, TheToolsReadingCommandsDeleteNoOtherFile) {
  const std::vector<std::vector<std::string>> commands = {
      {"version"}, {"bookmark", "list", "7"}, {"bookmark", "export", "7"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + (command.size() > 1 ? command[1] : ""));
    HostileFile("c.db", "victim");
    std::vector<std::string> args = {"--db", "c.db"};
    args.insert(args.end(), command.begin(), command.end());
    EXPECT_NE(
        tarnwick_test::Wait(tarnwick_test::Spawn(TARNWICK_TOOL, args, "tool.out", "tool.err")), 0);
    EXPECT_TRUE(Exists("victim")) << tarnwick_test::ReadFile("tool.err");
  }
}

// SQLite still removes what is the database's own: a rollback journal
// after each commit, the log when the last connection closes.
TEST(FileLayer, TheDatabasesOwnCompanionFilesAreStillRemoved) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    const std::string db = std::string("own-") + mode + ".db";
    tarnwick_test::ResetDatabase(db);
    tarnwick_test::Exec(db, std::string("PRAGMA journal_mode = ") + mode);
    {
      tarnwick::db::DBSession session(db);
      pelldbquery::UpdateQuery update(session.session_, "config");
      update.SetFactory("version", 2);
      ASSERT_TRUE(update.Execute()) << update.GetError();
      EXPECT_FALSE(Exists(db + "-journal"));
    }
    EXPECT_FALSE(Exists(db + "-wal"));
    EXPECT_FALSE(Exists(db + "-shm"));
    EXPECT_EQ(tarnwick_test::QueryInt(db, "SELECT version FROM config"), 2);
  }
}

// A caller's own transaction over two files (through Backend()) writes a
// super-journal of its own, which SQLite deletes when it commits.
TEST(FileLayer, ACallersTransactionOverTwoFilesStillCommits) {
  for (const char* db : {"main.db", "attached.db"}) {
    tarnwick_test::ResetDatabase(db);
    tarnwick_test::Exec(db, "PRAGMA journal_mode = DELETE");
  }
  tarnwick::db::DBSession session("main.db");
  {
    pelldbquery::Transaction transaction(session.session_);
    soci::session& sql = session.session_.Backend();
    sql << "ATTACH DATABASE 'attached.db' AS other";
    ASSERT_TRUE(transaction.Begin()) << transaction.GetError();
    sql << "UPDATE main.config SET version = 2";
    sql << "UPDATE other.config SET version = 3";
    ASSERT_TRUE(transaction.Commit()) << transaction.GetError();
  }
  session.session_.Backend() << "DETACH DATABASE other";
  EXPECT_EQ(tarnwick_test::QueryInt("main.db", "SELECT version FROM config"), 2);
  EXPECT_EQ(tarnwick_test::QueryInt("attached.db", "SELECT version FROM config"), 3);
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    EXPECT_EQ(entry.path().filename().string().find("main.db-"), std::string::npos)
        << entry.path() << " is left behind";
  }
}

}  // namespace
