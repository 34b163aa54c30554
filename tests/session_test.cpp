// The process-wide sessions. The tests of a session's first opening, of
// the second accessor and of the exit run in a process of their own; the
// exit cases end a child process of that one.
#include "db/session.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <type_traits>

#include "db/bookmark.h"
#include "db/config.h"
#include "db/search_history.h"
#include "support.h"

namespace {

using tarnwick::Error;
using tarnwick::db::ConfigTable;
using tarnwick::db::DBSession;
using tarnwick_test::ThrowsError;

// Set before exit: which session a traced Disconnect() belongs to.
const pelldbquery::Session* g_default_session = nullptr;
const pelldbquery::Session* g_other_session = nullptr;
bool g_trace = false;

}  // namespace

// Interposes the builder's Disconnect() to see which sessions the library
// disconnects at exit, and in which order, then does the real work.
void pelldbquery::Session::Disconnect() {
  if (g_trace) {
    std::fprintf(stderr, "disconnect %s\n",
                 this == g_default_session ? "default"
                 : this == g_other_session ? "other"
                                           : "?");
  }
  using Real = void (*)(pelldbquery::Session*);
  static const Real real =
      reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "_ZN11pelldbquery7Session10DisconnectEv"));
  real(this);
}

namespace {

int VersionThrough(DBSession& session) {
  pelldbquery::SelectQuery query(session.session_, "config");
  int version = -1;
  query.Into("version", version);
  EXPECT_TRUE(query.Execute()) << query.GetError();
  return version;
}

TEST(DBSession, UnusableDefaultFileThrowsThenWorksOnceUsable) {
  TARNWICK_TEST_IN_FRESH_PROCESS();
  std::remove(tarnwick_test::DefaultDb().c_str());
  tarnwick_test::ClearSyslog();
  try {
    DBSession::Instance();
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::kSessionNotUsable);
  }
  ASSERT_EQ(tarnwick_test::SyslogLines().size(), 1u);
  EXPECT_THAT(tarnwick_test::SyslogLines()[0].text,
              ::testing::MatchesRegex("src/session\\.cpp:[0-9]+ \\([0-9]+, [0-9]+\\) Failed "
                                      "\\[!session_\\.Good\\(\\)\\], reason: .*"));
  EXPECT_FALSE(DBSession::good_);
  EXPECT_THAT([] { ConfigTable(); }, ThrowsError(Error::kSessionNotUsable));

  tarnwick_test::ResetDatabase(tarnwick_test::DefaultDb());
  DBSession& session = DBSession::Instance();
  EXPECT_TRUE(DBSession::good_);
  EXPECT_EQ(&session, &DBSession::Instance());
  EXPECT_EQ(ConfigTable().GetVersion(), 1);
}

TEST(DBSession, SecondAccessorKeepsTheFirstPath) {
  TARNWICK_TEST_IN_FRESH_PROCESS();
  tarnwick_test::ResetDatabase("first.db");
  tarnwick_test::ResetDatabase("second.db");
  tarnwick_test::Exec("first.db", "UPDATE config SET version = 7");
  tarnwick_test::Exec("second.db", "UPDATE config SET version = 8");
  DBSession& first = DBSession::Instance("first.db");
  EXPECT_EQ(&first, &DBSession::Instance("second.db"));
  EXPECT_EQ(VersionThrough(first), 7);
}

TEST(DBSession, TheTwoAccessorsOwnSeparateSessions) {
  TARNWICK_TEST_IN_FRESH_PROCESS();
  tarnwick_test::ResetDatabase(tarnwick_test::DefaultDb());
  DBSession& by_default = DBSession::Instance();
  DBSession& by_path = DBSession::Instance(tarnwick_test::DefaultDb());
  EXPECT_NE(&by_default, &by_path);
  EXPECT_NE(&by_default.session_, &by_path.session_);
  EXPECT_EQ(VersionThrough(by_default), 1);
  EXPECT_EQ(VersionThrough(by_path), 1);
}

TEST(DBSessionExit, BothSessionsDisconnectLaterBuiltFirst) {
  TARNWICK_TEST_IN_FRESH_PROCESS();
  tarnwick_test::ResetDatabase(tarnwick_test::DefaultDb());
  EXPECT_EXIT(
      {
        g_default_session = &DBSession::Instance().session_;
        g_other_session = &DBSession::Instance(tarnwick_test::DefaultDb()).session_;
        g_trace = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::StrEq("disconnect other\ndisconnect default\n"));
}

TEST(DBSessionExit, AFailedLaterConstructionClearsGoodAndSkipsDisconnect) {
  TARNWICK_TEST_IN_FRESH_PROCESS();
  tarnwick_test::ResetDatabase(tarnwick_test::DefaultDb());
  EXPECT_EXIT(
      {
        g_default_session = &DBSession::Instance().session_;
        try {
          DBSession::Instance("missing.db");
        } catch (const Error&) {
          std::fprintf(stderr, "good_ %d\n", DBSession::good_ ? 1 : 0);
        }
        g_trace = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::StrEq("good_ 0\n"));
}

TEST(DBSession, TheErrorNamesTheFileAndWhyItCannotBeOpened) {
  using Failure = pelldbquery::Session::Failure;
  ::mkdir("a-directory", 0700);
  ::mkfifo("a-fifo", 0600);  // opening it would wait for a writer
  std::ofstream("random.db") << "this is not an SQLite database, only some text in a file";
  tarnwick_test::ResetDatabase("unreadable.db");
  ::chmod("unreadable.db", 0);
  tarnwick_test::ResetDatabase("locked.db");
  tarnwick_test::Exec("locked.db", "PRAGMA journal_mode = DELETE");
  sqlite3* holder = nullptr;  // another process's exclusive lock, past the timeout
  ASSERT_EQ(sqlite3_open("locked.db", &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  struct Case {
    const char* path;
    Failure failure;
    const char* cause;
  };
  std::vector<Case> cases = {
      {"missing.db", Failure::kMissing, "no such file"},
      {"no-such-dir/x.db", Failure::kMissing, "no such file"},
      {"a-directory", Failure::kNotAFile, "not a database file (a directory"},
      {"a-fifo", Failure::kNotAFile, "not a database file (not a regular"},
      {"/dev/null", Failure::kNotAFile, "not a database file (not a regular"},
      {"random.db", Failure::kNotADatabase, "not a database"},
      {"locked.db", Failure::kLocked, "locked by another process"}};
  // Root reads any file.
  if (::geteuid() != 0) {
    cases.push_back({"unreadable.db", Failure::kPermission, "no permission to read and write it"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      DBSession session(c.path);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::kSessionNotUsable);
      EXPECT_THAT(e.what(),
                  ::testing::HasSubstr(std::string("cannot open ") + c.path + ": " + c.cause));
      EXPECT_EQ(DBSession::LastFailure(), c.failure);
    }
  }
  sqlite3_close(holder);
  struct stat st;
  EXPECT_NE(::stat("missing.db", &st), 0) << "a session never creates its file";

  // A name is a file name, never a URI: "file:x.db?vfs=unix" would pick
  // another file system, which creates the file; "?mode=memory" would open
  // a private database in memory.
  for (const char* uri : {"file:made.db?vfs=unix", "file:mem?mode=memory"}) {
    SCOPED_TRACE(uri);
    EXPECT_THAT([uri] { DBSession session(uri); }, ThrowsError(Error::kSessionNotUsable));
    EXPECT_EQ(DBSession::LastFailure(), Failure::kMissing);
  }
  EXPECT_NE(::stat("made.db", &st), 0);
  tarnwick_test::ResetDatabase("./file:plain.db");
  EXPECT_NO_THROW(DBSession session("file:plain.db"));
}

TEST(DBSession, AProcessChoosesItsDefaultFileBeforeTheSessionOpens) {
  TARNWICK_TEST_IN_FRESH_PROCESS();
  tarnwick_test::ResetDatabase("chosen.db");
  tarnwick_test::Exec("chosen.db", "UPDATE config SET version = 9");
  // A choice that cannot be opened may be replaced by another.
  DBSession::SetDefaultPath("missing.db");
  EXPECT_THAT([] { ConfigTable(); }, ThrowsError(Error::kSessionNotUsable));
  DBSession::SetDefaultPath("chosen.db");
  EXPECT_EQ(ConfigTable().GetVersion(), 9);
  EXPECT_EQ(DBSession::DefaultPath(), "chosen.db");
  // Once open, the session stays on its file.
  EXPECT_THROW(DBSession::SetDefaultPath("other.db"), std::logic_error);
  EXPECT_EQ(DBSession::DefaultPath(), "chosen.db");
  EXPECT_EQ(ConfigTable().GetVersion(), 9);
}

TEST(DBSession, TableObjectsShareTheSessionAndLeaveItOpen) {
  tarnwick_test::ResetDatabase(tarnwick_test::DefaultDb());
  { ConfigTable table; }
  ConfigTable table;
  EXPECT_TRUE(DBSession::Instance().session_.Good());
  EXPECT_EQ(table.GetVersion(), 1);
}

}  // namespace

TEST(DBSession, CommitsReachTheDiskBeforeTheyAreAcknowledged) {
  tarnwick_test::ResetDatabase(tarnwick_test::DefaultDb());
  auto* db = static_cast<sqlite3*>(tarnwick_test::SqliteHandle(DBSession::Instance().session_));
  auto pragma = [db](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return value;
  };
  // The reference schema's write-ahead log, with every commit synced.
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "2");
}

namespace {

int CallsOfSpy = 0;
void Spy(sqlite3_context* context, int, sqlite3_value**) {
  ++CallsOfSpy;
  sqlite3_result_int(context, 1);
}

// The file's triggers run, but neither they nor its views may call a
// function that is not marked harmless (one of the program's own, or of an
// extension), and ordinary SQL cannot rewrite the schema.
class DefencesTest : public tarnwick_test::DatabaseTest {};

TEST_F(DefencesTest, TheFilesTriggersRunButCallOnlyHarmlessFunctions) {
  CallsOfSpy = 0;  // the counter outlives a repeated run
  tarnwick_test::Exec(db_,
                      "CREATE TRIGGER remember AFTER INSERT ON bookmark BEGIN "
                      "INSERT INTO search_history (uid, keyword, create_time) "
                      "VALUES (new.uid, lower(new.keyword), length(new.name)); END;"
                      "CREATE VIEW spied AS SELECT spy() AS x");
  tarnwick::db::BookmarkTable bookmarks;
  const pelldbquery::Session& session = DBSession::Instance().session_;
  auto* db = static_cast<sqlite3*>(tarnwick_test::SqliteHandle(session));
  ASSERT_EQ(sqlite3_create_function_v2(db, "spy", 0, SQLITE_UTF8, nullptr, Spy, nullptr, nullptr,
                                       nullptr),
            SQLITE_OK);
  auto mark = [](const std::string& name) {
    tarnwick::db::Bookmark rec;
    rec.SetUID(7).SetName(name).SetKeyword("Holiday");
    return rec;
  };
  ASSERT_TRUE(bookmarks.AddEntry(mark("abc"))) << bookmarks.LastError();
  EXPECT_EQ(tarnwick_test::Rows(db_, "SELECT uid, keyword, create_time FROM search_history"),
            (std::vector<tarnwick_test::Row>{{"7", "holiday", "3"}}));

  // Called by the caller's own statement, the function runs.
  ASSERT_EQ(sqlite3_exec(db, "SELECT spy()", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(CallsOfSpy, 1);
  // Called by the file, it does not.
  {
    pelldbquery::SelectQuery view(session, "spied");
    int x = 0;
    view.Into("x", x);
    EXPECT_FALSE(view.Execute());
    EXPECT_THAT(view.GetError(), ::testing::HasSubstr("unsafe use of spy()"));
  }
  tarnwick_test::Exec(db_, "CREATE TRIGGER spy AFTER INSERT ON bookmark BEGIN SELECT spy(); END");
  EXPECT_FALSE(bookmarks.AddEntry(mark("def")));
  EXPECT_THAT(bookmarks.LastError(), ::testing::HasSubstr("unsafe use of spy()"));
  EXPECT_EQ(CallsOfSpy, 1);
  EXPECT_EQ(tarnwick_test::QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 1);

  // Nor can ordinary SQL rewrite the schema.
  EXPECT_NE(sqlite3_exec(db,
                         "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = sql "
                         "WHERE name = 'bookmark'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_THAT(sqlite3_errmsg(db), ::testing::HasSubstr("may not be modified"));
}

// Statements are prepared once per connection and kept, but none holds a
// read transaction or lock between calls, and another connection's schema
// changes do not break them.
class StatementReuseTest : public tarnwick_test::DatabaseTest {
 protected:
  // Statements prepared on the default session's connection, those of
  // the queries (the transactions keep their six apart).
  int Prepared() {
    sqlite3* db =
        static_cast<sqlite3*>(tarnwick_test::SqliteHandle(DBSession::Instance().session_));
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr;
         st = sqlite3_next_stmt(db, st)) {
      EXPECT_FALSE(sqlite3_stmt_busy(st)) << sqlite3_sql(st);
      const std::string sql = sqlite3_sql(st);
      if (sql.rfind("SELECT", 0) == 0 || sql.rfind("INSERT", 0) == 0 ||
          sql.rfind("UPDATE", 0) == 0 || sql.rfind("DELETE", 0) == 0) {
        ++n;
      }
    }
    return n;
  }
  // A checkpoint that resets the log needs every reader gone.
  void ExpectNoReaderLeft(const char* after) {
    EXPECT_EQ(tarnwick_test::Rows(db_, "PRAGMA wal_checkpoint(TRUNCATE)")[0][0], "0") << after;
  }
};

TEST_F(StatementReuseTest, KeptStatementsHoldNoLockAndSurviveSchemaChanges) {
  tarnwick::db::BookmarkTable bookmarks;
  tarnwick::db::SearchHistoryTable history;
  auto mark = [](const std::string& name) { return tarnwick_test::Mark(7, name); };
  auto search = [&](const std::string& keyword) {
    tarnwick::db::SearchHistory rec = tarnwick_test::Search(7, keyword, 100);
    ASSERT_TRUE(history.UpdateWithTime(rec, 2)) << history.LastError();
  };
  Json::Value list;
  tarnwick::db::SearchHistory first;
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(bookmarks.AddEntry(mark(name))) << bookmarks.LastError();
    ExpectNoReaderLeft("add");
    search(name);
    ExpectNoReaderLeft("history");
    ASSERT_TRUE(bookmarks.GetEntry(7, list));
    ExpectNoReaderLeft("list");
    // Reads one row of several and stops.
    ASSERT_TRUE(history.SelectOne(first, pelldbquery::Condition::Equal("uid", 7)));
    ExpectNoReaderLeft("select one");
  }
  const int kept = Prepared();
  EXPECT_GT(kept, 0);
  ASSERT_TRUE(bookmarks.AddEntry(mark("d")));
  ASSERT_TRUE(bookmarks.GetEntry(7, list));
  search("d");
  EXPECT_EQ(Prepared(), kept) << "the same statements again";

  // Another process adds an index, then drops the table and makes it again.
  tarnwick_test::Exec(db_, "CREATE INDEX extra ON bookmark (keyword)");
  ASSERT_TRUE(bookmarks.AddEntry(mark("e"))) << bookmarks.LastError();
  tarnwick_test::Exec(db_,
                      "DROP TABLE bookmark; CREATE TABLE bookmark (id INTEGER PRIMARY KEY, uid "
                      "BIGINT, name TEXT, keyword TEXT, criteria TEXT); CREATE UNIQUE INDEX "
                      "bookmark_uid_name ON bookmark (uid, name)");
  Json::Value none;
  ASSERT_TRUE(bookmarks.GetEntry(7, none)) << bookmarks.LastError();
  EXPECT_EQ(none.size(), 0u);
  ASSERT_TRUE(bookmarks.AddEntry(mark("a"))) << bookmarks.LastError();
  EXPECT_EQ(tarnwick_test::QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 1);
  ExpectNoReaderLeft("after the schema changes");

  // Bounded: many different SQL texts keep only the most recent.
  int texts = 0;
  for (const char* column : {"id", "uid", "name", "keyword", "criteria"}) {
    for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
      for (const auto order :
           {pelldbquery::SelectBase::kAscending, pelldbquery::SelectBase::kDescending}) {
        pelldbquery::SelectQuery query(DBSession::Instance().session_, "bookmark");
        int n = 0;
        query.Into("COUNT(*)", n)
            .Where(pelldbquery::Condition::ConditionFactory(column, op, 7))
            .OrderBy(column, order);
        ASSERT_TRUE(query.Execute()) << query.GetError();
        ++texts;
      }
    }
  }
  ASSERT_EQ(texts, 60);
  EXPECT_LE(Prepared(), 32);
  // The operations' own statements, pushed out, are prepared again.
  ASSERT_TRUE(bookmarks.AddEntry(mark("f"))) << bookmarks.LastError();
  search("f");
  EXPECT_TRUE(bookmarks.DelEntry(7, "f"));
  EXPECT_EQ(tarnwick_test::QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 1);
  EXPECT_LE(Prepared(), 32);
}

// Whether PlannedQuery::Into(R&, columns) takes columns given as `C`.
template <typename C, typename R, typename = void>
constexpr bool IntoAccepts = false;
template <typename C, typename R>
constexpr bool IntoAccepts<C, R,
                           std::void_t<decltype(std::declval<pelldbquery::PlannedQuery&>().Into(
                               std::declval<R&>(), std::declval<C>()))>> = true;

// A planned query keeps its plan and its table name by reference, to copy
// no text per call: a temporary one, such as a table name written as a
// literal, would be gone before the query runs (its text read from freed
// memory), so the query cannot be built from it.
TEST(PlannedQuery, CannotBeBuiltOnATemporaryPlanOrTableName) {
  using pelldbquery::Plan;
  using pelldbquery::PlannedQuery;
  using pelldbquery::Session;
  EXPECT_TRUE(
      (std::is_constructible_v<PlannedQuery, const Session&, const Plan&, const std::string&>));
  EXPECT_FALSE((std::is_constructible_v<PlannedQuery, const Session&, const Plan&, const char*>));
  EXPECT_FALSE((std::is_constructible_v<PlannedQuery, const Session&, const Plan&, std::string>));
  EXPECT_FALSE((std::is_constructible_v<PlannedQuery, const Session&, Plan, const std::string&>));
  // The columns a row is read by, likewise.
  using History = tarnwick::db::SearchHistory;
  EXPECT_TRUE((IntoAccepts<const pelldbquery::Columns<History>&, History>));
  EXPECT_FALSE((IntoAccepts<pelldbquery::Columns<History>, History>));
}

// A statement runs once per Execute(): a Fetch() after its end, as a
// caller reading every row makes, runs nothing again (SQLite would start a
// statement that has ended anew): no write twice, and no row of a later
// run, here one that another client added after the select found none.
TEST_F(StatementReuseTest, AFetchAfterAStatementsEndRunsNothingAgain) {
  static const pelldbquery::Plan kBump("UPDATE ",
                                       " SET create_time = create_time + 1 WHERE uid = ?");
  static const pelldbquery::Plan kOfUser("SELECT * FROM ", " WHERE uid = ?");
  const std::string table = "search_history";
  const pelldbquery::Session& session = DBSession::Instance().session_;
  tarnwick_test::Exec(
      db_, "INSERT INTO search_history (uid, keyword, create_time) VALUES (7, 'a', 100)");
  {
    pelldbquery::PlannedQuery bump(session, kBump, table);
    ASSERT_TRUE(bump.Use(7).Execute()) << bump.GetError();
    EXPECT_EQ(bump.Changes(), 1);
    EXPECT_FALSE(bump.Fetch());
    EXPECT_FALSE(bump.Fetch());
    EXPECT_EQ(bump.GetError(), "");
  }
  EXPECT_EQ(tarnwick_test::QueryInt(db_, "SELECT create_time FROM search_history"), 101);

  // A select that found nothing, planned or built, on either path, does
  // not find a row written after it.
  tarnwick::db::SearchHistory rec;
  pelldbquery::PlannedQuery planned(session, kOfUser, table);
  planned.Use(8).Into(rec, tarnwick::db::SearchHistory::Columns());
  pelldbquery::SelectQuery built(session, table);
  built.Where(pelldbquery::Condition::Equal("uid", 8))
      .Into(rec, tarnwick::db::SearchHistory::Columns());
  pelldbquery::SelectQuery through_soci(session, table);
  through_soci.Where(pelldbquery::Condition::Equal("uid", 8)).Into(rec);
  ASSERT_TRUE(planned.Execute()) << planned.GetError();
  ASSERT_TRUE(built.Execute()) << built.GetError();
  ASSERT_TRUE(through_soci.Execute()) << through_soci.GetError();
  tarnwick_test::Exec(
      db_, "INSERT INTO search_history (uid, keyword, create_time) VALUES (8, 'b', 100)");
  EXPECT_FALSE(planned.Fetch());
  EXPECT_FALSE(built.Fetch());
  EXPECT_FALSE(through_soci.Fetch());
  EXPECT_EQ(rec.keyword_, "");
}

// A statement whose call failed is not kept: the next call prepares anew.
TEST_F(StatementReuseTest, AStatementWhoseCallFailedIsDropped) {
  tarnwick_test::Exec(db_,
                      "INSERT INTO search_history (id, uid, keyword, create_time) "
                      "VALUES (4294967297, 7, 'a', 1)");
  tarnwick::db::SearchHistoryTable history;
  tarnwick::db::SearchHistory rec;
  const int before = Prepared();
  EXPECT_FALSE(history.GetLastestRecord(rec, 7));  // the row's id does not fit
  EXPECT_EQ(Prepared(), before);
  EXPECT_TRUE(history.GetLastestRecord(rec, 8)) << history.LastError();
  EXPECT_EQ(Prepared(), before + 1);
}

}  // namespace
