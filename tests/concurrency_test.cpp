// Programs that run threads and fork workers: the library keeps itself
// safe there without a lock of the caller's.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "db/bookmark.h"
#include "db/config.h"
#include "db/search_history.h"
#include "support.h"

namespace {

namespace db = tarnwick::db;
using tarnwick_test::QueryInt;
using tarnwick_test::Rows;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using tarnwick_test::Mark;
using tarnwick_test::Search;

std::set<std::string> Column(const std::string& sql) {
  std::set<std::string> values;
  for (const auto& row : Rows(tarnwick_test::DefaultDb(), sql)) values.insert(*row[0]);
  return values;
}

// ---------------------------------------------------------------- threads

// Eight threads, each with its own table objects and user and no lock of
// the caller's, run every operation: adds past the limit (whose rollbacks
// must not take other threads' writes with them), listings, deletes,
// history updates past the bound, the version. What each was told it
// stored is there afterwards.
TEST(Threads, EachWithItsOwnTablesAndUserNeedNoLockOfTheCallers) {
  const std::string path = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(path);
  tarnwick_test::Exec(path, "INSERT INTO config (version) VALUES (1)");
  tarnwick_test::SetClock(1000000);  // every search far older: none folded
  constexpr int kThreads = 8;
  constexpr int kAdds = 104;
  constexpr int kBound = 30;
  std::vector<std::vector<std::string>> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &problems] {
      auto problem = [&](const std::string& what) { problems[t].push_back(what); };
      const unsigned int uid = 100 + static_cast<unsigned int>(t);
      db::BookmarkTable bookmarks;
      db::SearchHistoryTable history;
      db::ConfigTable config;
      for (int n = 0; n < kAdds; ++n) {
        try {
          const bool added = bookmarks.AddEntry(Mark(uid, "b" + std::to_string(n)));
          if (!added) problem("add " + std::to_string(n) + ": " + bookmarks.LastError());
          if (added && n >= db::BookmarkTable::kMaxBookmarkNum) problem("added past the limit");
        } catch (const tarnwick::Error& e) {
          if (!(e.code() == tarnwick::Error::kBookmarkLimit &&
                n >= db::BookmarkTable::kMaxBookmarkNum)) {
            problem(std::string("add threw ") + e.what());
          }
        }
        db::SearchHistory rec = Search(uid, "k" + std::to_string(n), 1000 + n);
        if (!history.UpdateWithTime(rec, kBound)) problem("search: " + history.LastError());
        if (n % 8 == 0) {
          Json::Value list(Json::arrayValue);
          if (!bookmarks.GetEntry(uid, list)) problem("list: " + bookmarks.LastError());
          const unsigned int expected = std::min(n + 1, db::BookmarkTable::kMaxBookmarkNum);
          if (list.size() != expected) problem("listed " + std::to_string(list.size()));
          if (config.GetVersion() != 1) problem("version: " + config.LastError());
        }
      }
      for (int n = 0; n < 50; ++n) {
        if (!bookmarks.DelEntry(uid, "b" + std::to_string(n))) problem("delete");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  tarnwick_test::SetClock(std::nullopt);

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_THAT(problems[t], ElementsAre()) << "thread " << t;
    const std::string uid = std::to_string(100 + t);
    std::set<std::string> names, keywords;
    for (int n = 50; n < db::BookmarkTable::kMaxBookmarkNum; ++n)
      names.insert("b" + std::to_string(n));
    for (int n = kAdds - kBound; n < kAdds; ++n) keywords.insert("k" + std::to_string(n));
    EXPECT_EQ(Column("SELECT name FROM bookmark WHERE uid = " + uid), names) << uid;
    EXPECT_EQ(Column("SELECT keyword FROM search_history WHERE uid = " + uid), keywords) << uid;
  }
  EXPECT_EQ(*Rows(path, "PRAGMA integrity_check")[0][0], "ok");
}

// A caller's own transaction on the shared session holds it: other
// threads' operations wait for it to end, then succeed; rolling it back
// takes none of their writes with it.
TEST(Threads, ACallersTransactionMakesOtherThreadsWaitAndLosesNoneOfTheirWrites) {
  const std::string path = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(path);
  db::BookmarkTable bookmarks;
  std::optional<pelldbquery::Transaction> transaction;
  transaction.emplace(db::DBSession::Instance().session_);
  ASSERT_TRUE(transaction->Begin());
  ASSERT_TRUE(bookmarks.AddEntry(Mark(1, "rolled back")));

  std::atomic<bool> ended{false};
  std::atomic<int> stored_before_the_end{0};
  std::atomic<int> stored{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      db::BookmarkTable own;
      db::SearchHistoryTable history;
      const unsigned int uid = 10 + static_cast<unsigned int>(t);
      db::SearchHistory rec = Search(uid, "k", 1000);
      const bool ok = own.AddEntry(Mark(uid, "kept")) && history.UpdateWithTime(rec, 10);
      if (ok && !ended) ++stored_before_the_end;
      if (ok) ++stored;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ended = true;
  transaction.reset();  // rolled back as it goes
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(stored_before_the_end, 0) << "a write ran inside the caller's transaction";
  EXPECT_EQ(stored, 4);
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM bookmark WHERE name = 'kept'"), 4);
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM search_history"), 4);
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM bookmark WHERE name = 'rolled back'"), 0);
}

// ------------------------------------------------------------------- fork

// A worker process of tests/worker.cpp that forks; its output lines once
// `last` has appeared among them (the child may outlive the parent).
std::vector<std::string> ForkingWorker(const std::vector<std::string>& args,
                                       const std::string& last) {
  const int pid = tarnwick_test::Spawn(TARNWICK_WORKER, args, "fork.out", "fork.err");
  EXPECT_EQ(tarnwick_test::Wait(pid), 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::string out;
  while ((out = tarnwick_test::ReadFile("fork.out")).find(last) == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(tarnwick_test::ReadFile("fork.err"), "");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The parent exits normally once the child has written, so its close runs
// while the child's connection is open: it must not take itself for the
// file's last user and remove the log that the child's writes are in.
TEST(Fork, AWorkerThatOutlivesItsParentKeepsEveryWrite) {
  const std::string path = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(path);
  EXPECT_THAT(ForkingWorker({"fork", "outlive", "7", "200"}, "child stored"),
              ElementsAre("child stored 200"));
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM search_history WHERE uid = 7"), 202);
  EXPECT_EQ(*Rows(path, "PRAGMA integrity_check")[0][0], "ok");
}

TEST(Fork, ParentAndChildWriteAtOnce) {
  const std::string path = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(path);
  EXPECT_THAT(ForkingWorker({"fork", "both", "7", "200"}, "parent stored"),
              ::testing::UnorderedElementsAre("child stored 200", "parent stored 200"));
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM search_history WHERE uid = 7"), 201);
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM search_history WHERE uid = 8"), 200);
  EXPECT_EQ(*Rows(path, "PRAGMA integrity_check")[0][0], "ok");
}

// SQLite's records of the parent's open transaction would block the child
// for good: its writes are refused at once with a reason, and the
// parent's transaction commits as if nothing happened.
TEST(Fork, AChildForkedInsideATransactionLeavesItToTheParent) {
  const std::string path = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(path);
  const auto lines = ForkingWorker({"fork", "transaction", "7", "1"}, "parent stored");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("child refused this process was forked while its parent was "
                                  "inside a transaction"));
  EXPECT_EQ(lines[1], "parent stored 1");
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM bookmark WHERE uid = 7"), 1);
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM search_history"), 1);
  EXPECT_EQ(*Rows(path, "PRAGMA integrity_check")[0][0], "ok");
}

// A daemon's start: a thread builds the first table object (opening the
// default session) while the main thread forks a worker, which uses the
// library at once. The worker runs each trial in a fresh process, kills a
// child that does not end within 10 s, and stops after a minute: without
// a start-up that fork can cut, a child hangs within the first few hundred.
// The sanitizers' runtimes keep locks of their own (AddressSanitizer's
// allocator, ThreadSanitizer's interceptor of atexit()) that a fork() in a
// process with other threads can leave held in the child, so under them
// these children can wait for the runtime itself.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() \
  GTEST_SKIP() << "the sanitizer's runtime does not support fork() with other threads running"
#else
#define SKIP_UNDER_SANITIZER() static_cast<void>(0)
#endif

TEST(Fork, DuringStartUpTheChildNeverHangs) {
  SKIP_UNDER_SANITIZER();
  tarnwick_test::ResetDatabase(tarnwick_test::DefaultDb());
  EXPECT_THAT(ForkingWorker({"startup-fork", "2000", "26"}, "\n"),
              ElementsAre(::testing::StartsWith("done ")));
}

// A thread inside a transaction on the default session reads through the
// second session (opening it the first time) while the main thread forks:
// neither the fork nor the thread may wait for the other.
TEST(Fork, WithTwoSessionsInUseNeitherTheForkNorTheThreadsHang) {
  SKIP_UNDER_SANITIZER();
  tarnwick_test::ResetDatabase(tarnwick_test::DefaultDb());
  tarnwick_test::ResetDatabase("second.db");
  EXPECT_THAT(ForkingWorker({"two-sessions-fork", "second.db", "60", "8"}, "\n"),
              ElementsAre(::testing::StartsWith("done ")));
}

// A daemon chooses its file by a relative name, then forks and moves to
// "/": the child still writes to that file, through either session.
TEST(Fork, AChildThatChangesItsDirectoryKeepsItsFiles) {
  tarnwick_test::ResetDatabase("relative.db");
  tarnwick_test::ResetDatabase("second.db");
  EXPECT_THAT(ForkingWorker({"chdir-fork", "relative.db", "second.db"}, "second"),
              ElementsAre("child stored 1", "child read the second"));
  EXPECT_EQ(QueryInt("relative.db", "SELECT COUNT(*) FROM search_history WHERE uid = 7"), 2);
}

}  // namespace
