// How long the session's lock and the file's locks are held, and what a
// forked child leaves of them: the threads, processes and clients involved
// are real, the moments between their steps chosen by the test.
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/bookmark.h"
#include "db/search_history.h"
#include "db/session.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using pelldbquery::Condition;
using tarnwick::db::DBSession;
using tarnwick_test::QueryInt;
using tarnwick_test::Rows;

using Clock = std::chrono::steady_clock;

// A write of another thread on the shared session, which reports when it
// has returned.
class Writer {
 public:
  explicit Writer(unsigned int uid)
      : thread_([this, uid] {
          tarnwick::db::BookmarkTable table;
          stored_ = table.AddEntry(tarnwick_test::Mark(uid, "written"));
          done_ = true;
        }) {}
  ~Writer() { Join(); }
  // Waits for it up to `bound`: whether it has returned.
  bool Returned(std::chrono::milliseconds bound) {
    const auto give_up = Clock::now() + bound;
    while (!done_ && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done_;
  }
  bool Join() {
    if (thread_.joinable()) thread_.join();
    return stored_;
  }

 private:
  std::atomic<bool> done_{false};
  bool stored_ = false;
  std::thread thread_;
};

// The rows of a listing come from one statement whose steps a writer on
// the same connection must not come between: between two fetches the
// session stays locked, and the last fetch unlocks it.
TEST(SessionLock, AListingHoldsTheSessionFromItsFirstFetchToItsLast) {
  const std::string db = tarnwick_test::DefaultDb();
  tarnwick_test::Exec(
      db,
      "WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < 20) "
      "INSERT INTO search_history (uid, keyword, create_time) "
      "SELECT 7, 'k' || n, n FROM i");
  tarnwick::db::SearchHistory rec;
  pelldbquery::SelectQuery query(DBSession::Instance().session_, "search_history");
  query.Where(Condition::Equal("uid", 7)).Into(rec);
  ASSERT_TRUE(query.ExecuteWithoutPreFetch()) << query.GetError();
  ASSERT_TRUE(query.Fetch()) << query.GetError();

  Writer writer(8);
  EXPECT_FALSE(writer.Returned(std::chrono::milliseconds(1500)))
      << "a write finished between two fetches of a listing";
  int rows = 1;
  while (query.Fetch()) ++rows;
  EXPECT_EQ(query.GetError(), "");
  EXPECT_EQ(rows, 20);
  // The query object still lives; its last fetch has let the writer go.
  EXPECT_TRUE(writer.Returned(std::chrono::seconds(60)));
  EXPECT_TRUE(writer.Join());
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM bookmark WHERE uid = 8"), 1);
}

// A child forked inside a transaction inherits the connection with the
// parent's uncommitted pages already spilled into the log. Closing it
// there, at a Disconnect() or at the child's exit, would roll back and
// reset the log's shared index under the parent's feet.
TEST(Fork, AChildNeverClosesTheConnectionItInherited) {
  const std::string db = tarnwick_test::DefaultDb();
  tarnwick::db::SearchHistoryTable history;
  for (int i = 0; i < 10; ++i) {
    tarnwick::db::SearchHistory rec = tarnwick_test::Search(7, "k" + std::to_string(i), 1000 + i);
    ASSERT_TRUE(history.UpdateWithTime(rec, 100)) << history.LastError();
  }
  pelldbquery::Session& session = DBSession::Instance().session_;
  {
    pelldbquery::Transaction transaction(session);
    ASSERT_TRUE(transaction.Begin()) << transaction.GetError();
    // Far more than the page cache holds (2 MB), so that pages are written
    // into the log before the commit.
    session.Backend() << "WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i "
                         "WHERE n < 4000) INSERT INTO bookmark (uid, name, keyword, criteria) "
                         "SELECT 1000 + n, 'b', hex(randomblob(1000)), '[]' FROM i";
    ASSERT_GT(fs::file_size(db + "-wal"), 2u << 20) << "nothing spilled into the log";

    const pid_t child = ::fork();
    if (child == 0) {
      DBSession::Instance().session_.Disconnect();
      std::exit(0);  // and the sessions' destructors run
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    tarnwick::db::SearchHistory rec = tarnwick_test::Search(7, "in the transaction", 2000);
    EXPECT_TRUE(history.UpdateWithTime(rec, 100)) << history.LastError();
    ASSERT_TRUE(transaction.Commit()) << transaction.GetError();
  }
  EXPECT_EQ(Rows(db, "PRAGMA integrity_check")[0][0]->substr(0, 200), "ok");
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM bookmark"), 4000);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM search_history"), 11);
  Json::Value list;
  tarnwick::db::BookmarkTable bookmarks;
  EXPECT_TRUE(bookmarks.GetEntry(4000, list)) << bookmarks.LastError();
  EXPECT_EQ(list.size(), 1u);
}

// Debian's sqlite3 shell holds an exclusive lock on a file with a rollback
// journal, which stops readers and writers alike, until "release" appears.
int HoldExclusiveLock(const std::string& db) {
  fs::remove("release");
  const int pid = tarnwick_test::SpawnShell(
      {"-cmd", ".timeout 30000", "-cmd", "BEGIN EXCLUSIVE;", "-cmd",
       ".shell while [ ! -e release ]; do sleep 0.01; done", db, "COMMIT;"},
      "hold.out", "hold.err");
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (tarnwick_test::TryExec(db, "SELECT COUNT(*) FROM config") != "database is locked") {
    if (Clock::now() > give_up) {
      ADD_FAILURE() << "the shell never took the lock: " << tarnwick_test::ReadFile("hold.err");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

// A write queues for the write lock behind other writers, so it waits for
// another client's lock longer than a read does before either gives up.
TEST(AnotherClient, WritesWaitForItsLockLongerThanReads) {
  const std::string db = tarnwick_test::DefaultDb();
  // On a file with a rollback journal, which the session opens afresh.
  pelldbquery::Session& session = DBSession::Instance().session_;
  session.Disconnect();
  tarnwick_test::Exec(db, "PRAGMA journal_mode = DELETE");
  session = pelldbquery::Session::SQLite(db);
  ASSERT_TRUE(session.Good()) << session.GetError();
  tarnwick::db::BookmarkTable bookmarks;
  tarnwick::db::SearchHistoryTable history;

  const int holder = HoldExclusiveLock(db);
  Json::Value list;
  auto began = Clock::now();
  EXPECT_FALSE(bookmarks.GetEntry(7, list));
  const auto read_wait = Clock::now() - began;
  EXPECT_THAT(bookmarks.LastError(), ::testing::HasSubstr("database is locked"));

  tarnwick::db::SearchHistory rec = tarnwick_test::Search(7, "k", 1000);
  began = Clock::now();
  EXPECT_FALSE(history.UpdateWithTime(rec, 10));
  const auto write_wait = Clock::now() - began;
  EXPECT_EQ(history.LastError(), "database is locked");
  std::ofstream("release") << "now";
  EXPECT_EQ(tarnwick_test::Wait(holder), 0) << tarnwick_test::ReadFile("hold.err");

  using ms = std::chrono::milliseconds;
  EXPECT_GE(write_wait, 2 * read_wait)
      << "read waited " << std::chrono::duration_cast<ms>(read_wait).count() << " ms, write "
      << std::chrono::duration_cast<ms>(write_wait).count() << " ms";
  EXPECT_GT(read_wait, ms(500)) << "the read did not wait at all";
  // Once the lock is gone both work.
  EXPECT_TRUE(history.UpdateWithTime(rec, 10)) << history.LastError();
  EXPECT_TRUE(bookmarks.GetEntry(7, list)) << bookmarks.LastError();
}

// The session's lock is the only one on its connection: SQLite's own is
// not taken on every call. So the connection handed out for statements of
// the caller's own is refused while another thread holds the session,
// rather than used beside it.
TEST(SessionLock, IsTheConnectionsOnlyLockAndBackendIsRefusedWhileAnotherThreadHoldsIt) {
  pelldbquery::Session& session = DBSession::Instance().session_;
  EXPECT_EQ(sqlite3_db_mutex(static_cast<sqlite3*>(tarnwick_test::SqliteHandle(session))), nullptr);

  std::atomic<int> begun{-1};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    pelldbquery::Transaction transaction(session);
    begun = transaction.Begin();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (begun < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(begun, 1);
  EXPECT_THAT([&] { session.Backend(); },
              testing::ThrowsMessage<soci::soci_error>(testing::HasSubstr("another thread")));
  done = true;
  holder.join();
  int tables = 0;
  session.Backend() << "SELECT COUNT(*) FROM sqlite_master", soci::into(tables);
  EXPECT_GT(tables, 0);

  // The same thread's own transaction is no other thread's.
  pelldbquery::Transaction transaction(session);
  ASSERT_TRUE(transaction.Begin()) << transaction.GetError();
  session.Backend() << "UPDATE config SET version = version";
  EXPECT_TRUE(transaction.Commit()) << transaction.GetError();
}

}  // namespace
