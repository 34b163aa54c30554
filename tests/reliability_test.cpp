// The library under the appliance's conditions: many processes on one
// file, threads, processes killed mid-write, a full disk, broken files.
#include <gmock/gmock.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "db/bookmark.h"
#include "db/search_history.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using tarnwick_test::QueryInt;
using tarnwick_test::Rows;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits on newlines and drops them: "a\nb\n" gives two lines, not a third empty one, and an empty
// text gives an empty vector. A last line without its newline is still returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns only the first row's text. SQLite answers a sound file with the single row "ok", so
// comparing with that is enough, and for a damaged file the result is the first problem it lists.
std::string IntegrityCheck(const std::string& db) {
  return *Rows(db, "PRAGMA integrity_check")[0][0];
}

// ------------------------------------------------------------ processes

TEST(ManyProcesses, ShareOneFileWithoutLosingOrDoublingAnything) {
  const std::string db = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(db);
  constexpr int kWorkers = 8;
  constexpr int kOps = 400;
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> pids;
  for (int id = 0; id < kWorkers; ++id) {
    pids.push_back(tarnwick_test::Spawn(
        TARNWICK_WORKER,
        {"stress", std::to_string(id), std::to_string(kOps), std::to_string(1234 + id)},
        "stress" + std::to_string(id) + ".out", "stress" + std::to_string(id) + ".err"));
  }
  // The output files are complete only once their process has ended, so every worker is waited for
  // before any of them is read.
  for (int pid : pids) EXPECT_EQ(tarnwick_test::Wait(pid), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // What must remain: each worker's adds, less its own deletes.
  std::set<std::pair<std::string, std::string>> expected;
  // The outputs are replayed worker by worker, each in its own order, not in the order the
  // operations happened. The set this builds is right only as long as no worker deletes or clears
  // what another one added.
  int races = 0;
  long long longest_ms = 0;
  for (int id = 0; id < kWorkers; ++id) {
    SCOPED_TRACE("worker " + std::to_string(id));
    EXPECT_EQ(tarnwick_test::ReadFile("stress" + std::to_string(id) + ".err"), "");
    bool done = false;
    for (const std::string& line :
         Lines(tarnwick_test::ReadFile("stress" + std::to_string(id) + ".out"))) {
      // Splitting stops at white space, so a name has to be one word. A verb with fewer words
      // after it leaves uid or name empty.
      std::istringstream words(line);
      std::string verb, uid, name;
      words >> verb >> uid >> name;
      if (verb == "added") {
        expected.insert({uid, name});
      } else if (verb == "deleted") {
        expected.erase({uid, name});
      } else if (verb == "cleared") {
        for (auto it = expected.begin(); it != expected.end();) {
          // erase() invalidates the iterator it is given and returns the next one, so the loop
          // steps forward by hand only when the entry is kept.
          it = it->first == uid ? expected.erase(it) : std::next(it);
        }
      } else if (verb == "done") {
        int ops = 0, failed = 0, raced = 0;
        long long ms = 0;
        // Skips the five characters of "done " and reads four numbers: "done 400 0 3 12" gives 400
        // operations, 0 failed, 3 lost races and a longest operation of 12 ms.
        std::istringstream(line.substr(5)) >> ops >> failed >> raced >> ms;
        EXPECT_EQ(ops, kOps);
        EXPECT_EQ(failed, 0);
        races += raced;
        longest_ms = std::max(longest_ms, ms);
        done = true;
      } else {
        ADD_FAILURE() << line;  // a failed operation, busy or locked ones included
      }
    }
    // A worker that stopped early would merely leave a shorter list of expected entries; its
    // missing last line is what gives it away.
    EXPECT_TRUE(done);
  }

  EXPECT_EQ(IntegrityCheck(db), "ok");
  // Repeated rows need a query of their own: the comparison below is between sets, where two equal
  // rows would collapse into one and go unnoticed.
  EXPECT_EQ(QueryInt(db,
                     "SELECT COUNT(*) FROM (SELECT 1 FROM bookmark GROUP BY uid, name "
                     "HAVING COUNT(*) > 1)"),
            0);
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& row : Rows(db, "SELECT uid, name FROM bookmark"))
    listed.insert({*row[0], *row[1]});
  EXPECT_EQ(listed, expected);
  std::cout << "[ figures  ] " << kWorkers << " processes, " << kWorkers * kOps << " operations in "
            << seconds << " s: " << (kWorkers * kOps / seconds) << " operations/s; " << races
            << " history inserts lost a race; the longest operation took " << longest_ms << " ms\n";
}

// ------------------------------------------------ processes on one user

// Starts one worker per argument list and returns each one's output lines.
std::vector<std::vector<std::string>> RunWorkers(
    const std::vector<std::vector<std::string>>& arg_lists) {
  // All workers are started before the first is waited for, so that they run at the same time.
  // Result i belongs to argument list i. The file names are the same in every call, so the outputs
  // are read before returning.
  std::vector<int> pids;
  for (std::size_t i = 0; i < arg_lists.size(); ++i) {
    pids.push_back(tarnwick_test::Spawn(TARNWICK_WORKER, arg_lists[i],
                                        "one" + std::to_string(i) + ".out",
                                        "one" + std::to_string(i) + ".err"));
  }
  std::vector<std::vector<std::string>> outputs;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    EXPECT_EQ(tarnwick_test::Wait(pids[i]), 0) << i;
    EXPECT_EQ(tarnwick_test::ReadFile("one" + std::to_string(i) + ".err"), "") << i;
    outputs.push_back(Lines(tarnwick_test::ReadFile("one" + std::to_string(i) + ".out")));
  }
  return outputs;
}

TEST(OneUser, ProcessesAddingAtOnceStopAtTheLimit) {
  const std::string db = tarnwick_test::DefaultDb();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tarnwick_test::ResetDatabase(db);
    // The recursion starts at 0 and adds rows while n is below 94, so it ends at 94 and yields 95
    // rows, b0 to b94. None of these names clashes with the ones the workers add.
    tarnwick_test::Exec(db,
                        "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < "
                        "94) INSERT INTO bookmark (uid, name, keyword, criteria) "
                        "SELECT 7, 'b' || n, 'k', '[]' FROM i");
    // 16 processes add at once; four of them the same name.
    std::vector<std::vector<std::string>> args;
    // Numbers 3, 7, 11 and 15 use "same" and the other twelve have a name each, so 13 different
    // names compete for the places left.
    for (int i = 0; i < 16; ++i) {
      args.push_back({"add", "7", i % 4 == 3 ? "same" : "n" + std::to_string(i)});
    }
    // Counts each distinct output line. An outcome that never occurred reads as 0, because the
    // map's operator[] inserts a zero for a missing key.
    std::map<std::string, int> outcomes;
    for (const auto& lines : RunWorkers(args)) {
      ASSERT_EQ(lines.size(), 1u);
      outcomes[lines[0]]++;
    }
    // Of the 100 places 95 are taken, so exactly five additions get in, whatever the order. How
    // the other eleven split between the two refusals depends on timing, so only the sum is
    // checked.
    EXPECT_EQ(outcomes["added"], 5);
    EXPECT_EQ(outcomes["added"] + outcomes["rule 1102"] + outcomes["rule 1103"], 16)
        << "every add is stored or refused by a rule";
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM bookmark WHERE uid = 7"), 100);
    EXPECT_EQ(IntegrityCheck(db), "ok");
    std::cout << "[ figures  ] 16 processes adding to a user at 95: " << outcomes["added"]
              << " added, " << outcomes["rule 1102"] << " refused at the limit, "
              << outcomes["rule 1103"] << " as a repeated name\n";
  }
}

TEST(OneUser, ProcessesRecordingAtOnceLoseNoSearch) {
  const std::string db = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(db);
  constexpr int kProcesses = 12;
  constexpr int kOps = 40;
  std::vector<std::vector<std::string>> args;
  for (int i = 0; i < kProcesses; ++i) {
    args.push_back({"search", "7", std::to_string(kOps), std::to_string(99 + i)});
  }
  const auto start = std::chrono::steady_clock::now();
  for (const auto& lines : RunWorkers(args)) {
    // Exactly one line is accepted, so an extra line reporting a failure breaks the match as well.
    // The space after the number keeps "done 40" from matching "done 400".
    EXPECT_THAT(lines, ::testing::ElementsAre(StartsWith("done " + std::to_string(kOps) + " ")))
        << "a search the caller was told failed";
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(QueryInt(db,
                     "SELECT COUNT(*) FROM (SELECT 1 FROM search_history GROUP BY uid, keyword "
                     "HAVING COUNT(*) > 1)"),
            0);
  // 480 recorded searches must leave at most four rows for this user. The exact number is left
  // open, since it may differ with the order in which the processes take turns.
  EXPECT_LE(QueryInt(db, "SELECT COUNT(*) FROM search_history WHERE uid = 7"), 4);
  EXPECT_EQ(IntegrityCheck(db), "ok");
  std::cout << "[ figures  ] " << kProcesses << " processes recording " << kProcesses * kOps
            << " searches for one user in " << seconds << " s, none refused\n";
}

// Sixteen writers for one user on one core, the slowest of the appliances
// under the emulator: each waits its turn, none fails as busy.
TEST(OneUser, WritersSharingOneCoreEachGetTheirTurn) {
  const std::string db = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(db);
  // The full mask is kept so that it can be put back afterwards. The core is looked up in it
  // because core 0 need not be among those this process may use.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // The workers inherit it.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  constexpr int kProcesses = 16;
  constexpr int kOps = 10;
  std::vector<std::vector<std::string>> args;
  for (int i = 0; i < kProcesses; ++i) {
    args.push_back({"search", "7", std::to_string(kOps), std::to_string(7 + i)});
  }
  // The old mask is restored right after the workers have ended and before their output is
  // checked. A fatal assertion leaves the test at once and would otherwise keep all later tests on
  // one core.
  const auto outputs = RunWorkers(args);
  ::sched_setaffinity(0, sizeof all, &all);
  long longest = 0;
  for (const auto& lines : outputs) {
    ASSERT_THAT(lines, ::testing::ElementsAre(StartsWith("done " + std::to_string(kOps) + " ")))
        << "a search the caller was told failed";
    // The longest call is the last number of the line: in "done 10 0 2 35" the text after the last
    // space is 35. The assertion above has already made sure that there is such a line.
    longest = std::max(longest, std::stol(lines[0].substr(lines[0].rfind(' ') + 1)));
  }
  EXPECT_EQ(IntegrityCheck(db), "ok");
  // The variable may be unset, and building a std::string from a null pointer is undefined, so the
  // text is made only when there is a value.
  const char* cpu = std::getenv("QEMU_CPU");
  std::cout << "[ figures  ] " << kProcesses << " processes on one core"
            << (cpu != nullptr ? std::string(" (QEMU_CPU=") + cpu + ")" : std::string()) << ": "
            << kProcesses * kOps << " searches, none refused, longest call " << longest << " ms\n";
}

// Debian's sqlite3 shell, an independent client, holds the write lock
// until the file "release" appears; returns once it holds it. The shell
// waits for the lock itself: the probe below takes it for an instant, and
// a checkpoint of the library's last commit may still hold it.
int HoldWriteLock(const std::string& db) {
  // A "release" file left from an earlier hold would end the shell's wait at once, so it goes
  // before the shell starts. For the same reason an earlier holder must have ended before this is
  // called again.
  fs::remove("release");
  // The -cmd arguments run in order before the SQL at the end: set the timeout, take the write
  // lock, then sit in the waiting loop with the transaction open. COMMIT gives the lock back once
  // the loop ends.
  const int pid = tarnwick_test::SpawnShell(
      {"-cmd", ".timeout 30000", "-cmd", "BEGIN IMMEDIATE;", "-cmd",
       ".shell while [ ! -e release ]; do sleep 0.01; done", db, "COMMIT;"},
      "hold.out", "hold.err");
  // Longer than the shell's own 30 second wait for the lock, so a shell that gets the lock late is
  // still seen.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Trying to take the lock is the only way to see from outside that it is held. A probe that
  // succeeds rolls back at once, so it writes nothing and lets the shell in.
  while (tarnwick_test::TryExec(db, "BEGIN IMMEDIATE; ROLLBACK") != "database is locked") {
    if (std::chrono::steady_clock::now() > give_up) {
      // The failure is recorded without leaving the function, so the caller still gets the process
      // number and can wait for the shell.
      ADD_FAILURE() << "the shell never took the write lock: "
                    << tarnwick_test::ReadFile("hold.err");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

// The temporary stream creates the file and closes it at the end of the statement. The waiting
// loop tests only that the file exists, so its content does not matter.
void Release() { std::ofstream("release") << "now"; }

TEST(AnotherClient, HoldingTheWriteLockMakesWritesWaitOrFailCleanly) {
  const std::string db = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(db);
  tarnwick::db::SearchHistoryTable history;
  tarnwick::db::BookmarkTable bookmarks;
  auto search = [](const std::string& keyword) { return tarnwick_test::Search(7, keyword, 1000); };
  auto mark = [](const std::string& name) { return tarnwick_test::Mark(7, name); };

  // Released a second into the wait, well within the busy timeout: the
  // writes wait for it, then succeed.
  int holder = HoldWriteLock(db);
  // The write below blocks this thread until the lock is free, so the release has to come from
  // another one.
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Release();
  });
  tarnwick::db::SearchHistory rec = search("a");
  EXPECT_TRUE(history.UpdateWithTime(rec, 10)) << history.LastError();
  releaser.join();
  EXPECT_TRUE(bookmarks.AddEntry(mark("a"))) << bookmarks.LastError();
  // The first shell has to be gone before the lock is taken again: HoldWriteLock deletes
  // "release", and a shell still looking for that file would go on waiting.
  EXPECT_EQ(tarnwick_test::Wait(holder), 0) << tarnwick_test::ReadFile("hold.err");

  // Held past the timeout: they fail as busy, write nothing, and the next
  // call works. A write waits its whole bound first.
  holder = HoldWriteLock(db);
  rec = search("b");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(history.UpdateWithTime(rec, 10));
  EXPECT_GE(std::chrono::steady_clock::now() - began,
            std::chrono::milliseconds(pelldbquery::Session::kWriteBusyTimeoutMs));
  EXPECT_EQ(history.LastError(), "database is locked");
  EXPECT_FALSE(bookmarks.AddEntry(mark("b")));
  EXPECT_EQ(bookmarks.LastError(), "database is locked");
  Release();
  EXPECT_EQ(tarnwick_test::Wait(holder), 0) << tarnwick_test::ReadFile("hold.err");
  // Each table holds just its "a" row: the refused "b" left nothing behind. The same table objects
  // are then used for "c", which shows that a busy failure does not spoil them for later calls.
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM search_history"), 1);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM bookmark"), 1);
  rec = search("c");
  EXPECT_TRUE(history.UpdateWithTime(rec, 10)) << history.LastError();
  EXPECT_TRUE(bookmarks.AddEntry(mark("c"))) << bookmarks.LastError();
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM bookmark"), 2);
}

TEST(AnotherClient, BackupsTakenWhileAWriterRunsAreWholeAndConsistent) {
  const std::string db = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(db);
  fs::remove("writer.out");
  const int writer =
      tarnwick_test::Spawn(TARNWICK_WORKER, {"writer", "0"}, "writer.out", "writer.err");
  // Must hold before the kill below. To kill(), 0 means the caller's whole process group and -1
  // every process it may signal, so going on with a failed start would hit far more than the
  // writer.
  ASSERT_GT(writer, 0);
  // Starts below zero so that a first copy taken before the writer has stored anything still
  // passes the comparison.
  long long previous = -1;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("backup " + std::to_string(i));
    const std::string copy = "copy" + std::to_string(i) + ".db";
    fs::remove(copy);
    const int exit = tarnwick_test::Wait(
        tarnwick_test::Spawn(TARNWICK_TOOL, {"backup", copy}, "backup.out", "backup.err"));
    ASSERT_EQ(exit, 0) << tarnwick_test::ReadFile("backup.err");
    EXPECT_EQ(tarnwick_test::Wait(tarnwick_test::Spawn(TARNWICK_TOOL, {"--db", copy, "check"},
                                                       "check.out", "check.err")),
              0)
        << tarnwick_test::ReadFile("check.out");
    // One moment of the writer's: each addition has its search but the
    // last, whose search was not yet committed; and never fewer than before.
    const long long marks = QueryInt(copy, "SELECT COUNT(*) FROM bookmark");
    const long long searches = QueryInt(copy, "SELECT COUNT(*) FROM search_history");
    EXPECT_TRUE(searches == marks || searches == marks - 1) << marks << " " << searches;
    EXPECT_GE(marks, previous);
    previous = marks;
  }
  ::kill(writer, SIGKILL);
  // Collects the killed child so that it does not stay behind as a zombie. Its exit status is of
  // no interest here, as the test itself ended it.
  tarnwick_test::Wait(writer);
  EXPECT_GT(previous, 0) << "the writer wrote while the copies were taken";
}

TEST(AnotherClient, TheLogShrinksBackOnceALongReaderIsDone) {
  const std::string db = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(db);
  tarnwick::db::BookmarkTable bookmarks;
  // The assertion's early return leaves only this lambda, not the test: after a failed addition
  // the loops below carry on with the next number.
  auto add = [&](int i) {
    // A new user begins every 90 records, which keeps each below the limit of 100 bookmarks: 0 to
    // 89 go to user 1, 90 to 179 to user 2. The 1000-character keyword makes the log grow quickly.
    const tarnwick::db::Bookmark rec =
        tarnwick_test::Mark(1 + i / 90, "n" + std::to_string(i), std::string(1000, 'k'));
    ASSERT_TRUE(bookmarks.AddEntry(rec)) << bookmarks.LastError();
  };
  add(0);
  // Another client's read snapshot, held until the writes are done, keeps
  // every later commit in the log.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // BEGIN alone takes no snapshot in SQLite; the first read does. The SELECT therefore belongs to
  // this step, and the open transaction then keeps the snapshot.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM bookmark", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (int i = 1; i < 3000; ++i) add(i);
  const auto grown = fs::file_size(db + "-wal");
  EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  // The log file is not cut at the moment the reader leaves. It takes later commits to checkpoint
  // it and start it afresh, so ten more additions run before the size is taken again.
  for (int i = 3000; i < 3010; ++i) add(i);
  const auto shrunk = fs::file_size(db + "-wal");
  constexpr auto kLimit = static_cast<std::uintmax_t>(pelldbquery::Session::kJournalSizeLimit);
  // Without real growth first, the check after it would pass even if nothing were ever cut. The
  // second bound allows 64 KiB on top of the limit.
  EXPECT_GT(grown, 2 * kLimit);
  EXPECT_LE(shrunk, kLimit + 64 * 1024);
  std::cout << "[ figures  ] log behind a long reader: " << grown / 1024
            << " KiB; after it: " << shrunk / 1024 << " KiB\n";
}

// --------------------------------------------------------------- threads

TEST(Threads, BuildOneSessionAndShareTablesUnderTheCallersLock) {
  tarnwick_test::ResetDatabase(tarnwick_test::DefaultDb());
  constexpr int kThreads = 8;
  // Sized in advance so that every thread writes to an element of its own. That needs no lock,
  // whereas appending from several threads would.
  std::vector<tarnwick::db::DBSession*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &tarnwick::db::DBSession::Instance(); });
  }
  for (std::thread& t : threads) t.join();
  for (tarnwick::db::DBSession* session : seen) EXPECT_EQ(session, seen[0]);

  tarnwick::db::BookmarkTable bookmarks;
  tarnwick::db::SearchHistoryTable history;
  tarnwick::Mutex& lock = tarnwick::db::DBSession::Instance().mutex_;
  threads.clear();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The checks under the lock are EXPECT ones on purpose to keep: an ASSERT would return from
      // the lambda with the mutex still locked, and the other threads would wait for ever.
      for (int n = 0; n < 20; ++n) {
        tarnwick::db::Bookmark mark;
        mark.SetUID(1 + i).SetName("n" + std::to_string(n)).SetKeyword("k");
        tarnwick::db::SearchHistory search;
        search.uid_ = 1 + i;
        search.keyword_ = "k" + std::to_string(n);
        search.create_time_ = 1000 + n;
        lock.lock();
        EXPECT_TRUE(bookmarks.AddEntry(mark));
        EXPECT_TRUE(history.UpdateWithTime(search, 100));
        Json::Value list;
        EXPECT_TRUE(bookmarks.GetEntry(1 + i, list));
        // Thread i works only for user 1 + i, so what the others add does not show in its list:
        // after the round with n = 4 it has five entries.
        EXPECT_EQ(list.size(), static_cast<unsigned>(n + 1));
        lock.unlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(QueryInt(tarnwick_test::DefaultDb(), "SELECT COUNT(*) FROM bookmark"), kThreads * 20);
  EXPECT_EQ(QueryInt(tarnwick_test::DefaultDb(), "SELECT COUNT(*) FROM search_history"),
            kThreads * 20);
}

// --------------------------------------------------------------- crashes

TEST(Crashes, AKilledWriterLosesNothingItReportedStored) {
  const std::string db = tarnwick_test::DefaultDb();
  tarnwick_test::ResetDatabase(db);
  // The fixed seed gives the same series of delays in every run, though where a kill lands in the
  // writer's work still varies.
  std::mt19937 rng(42);
  std::set<long long> bookmarks, searches;
  // The number the next writer starts from. It must be above every number already stored, or a new
  // writer would repeat names from an earlier round.
  long long next = 0;
  constexpr int kKills = 60;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    fs::remove("writer.out");
    const int pid = tarnwick_test::Spawn(TARNWICK_WORKER, {"writer", std::to_string(next)},
                                         "writer.out", "writer.err");
    ASSERT_GT(pid, 0);
    // Killed at a random moment once it is writing, however long starting
    // takes (under an emulator, longer than the writes).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto writing = [] {
      std::error_code missing;  // not there until the child has opened it
      const auto size = fs::file_size("writer.out", missing);
      return !missing && size > 0;
    };
    // A writer that reports nothing within 30 seconds is killed all the same, so the loop cannot
    // hang. The check on the number of bookmarks at the end shows whether enough was written.
    while (!writing() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Waits between 0 and 39 ms, so that the kills fall at different points of the writer's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    ::kill(pid, SIGKILL);
    // 137 in all, the status expected for a process ended by SIGKILL. Another value means that the
    // writer had stopped by itself, and then the round tested no crash.
    EXPECT_EQ(tarnwick_test::Wait(pid), 128 + SIGKILL) << tarnwick_test::ReadFile("writer.out");

    for (const std::string& line : Lines(tarnwick_test::ReadFile("writer.out"))) {
      // The letter names the table and the number begins at the third character: "b 12" is
      // bookmark 12, and next becomes at least 13.
      const long long n = std::stoll(line.substr(2));
      ASSERT_TRUE(line[0] == 'b' || line[0] == 'h') << line;
      (line[0] == 'b' ? bookmarks : searches).insert(n);
      next = std::max(next, n + 1);
    }
    ASSERT_EQ(IntegrityCheck(db), "ok");
    // Whatever the writer reported stored is there.
    std::set<long long> stored_bookmarks, stored_searches;
    // SQL counts characters from 1, so this drops only the first one, unlike substr(2) on the
    // output lines above, which drops two.
    for (const auto& row : Rows(db, "SELECT substr(name, 2) FROM bookmark")) {
      stored_bookmarks.insert(std::stoll(*row[0]));
    }
    for (const auto& row : Rows(db, "SELECT substr(keyword, 2) FROM search_history")) {
      stored_searches.insert(std::stoll(*row[0]));
    }
    // The sets grow over all the rounds, so each round also checks again what earlier writers
    // reported. Only this direction is asked: rows that were stored but not reported are allowed.
    for (long long n : bookmarks) ASSERT_EQ(stored_bookmarks.count(n), 1u) << "bookmark " << n;
    for (long long n : searches) ASSERT_EQ(stored_searches.count(n), 1u) << "search " << n;
    // A write that was cut off before it was reported may still have
    // landed; the next writer starts after it.
    if (!stored_bookmarks.empty()) next = std::max(next, *stored_bookmarks.rbegin() + 1);
  }
  // And the library itself reads the file on.
  tarnwick::db::BookmarkTable table;
  Json::Value list;
  EXPECT_TRUE(table.GetEntry(1, list));
  EXPECT_GT(bookmarks.size(), static_cast<size_t>(kKills)) << "the writer got little done";
  std::cout << "[ figures  ] " << kKills << " kills survived; " << bookmarks.size()
            << " bookmarks and " << searches.size() << " searches reported stored, all found\n";
}

// ------------------------------------------- files of their own directory

// The tests below place the database themselves: the programs they start
// in a directory use the file of this name there.
constexpr const char* kDbName = "tarnwick-test.db";
// A relative path, so each program started with this setting opens the file in its own working
// directory.
const std::vector<std::string> kDbHere = {std::string("TARNWICK_DB=") + kDbName};

// A tmpfs of `size` mounted at `dir` while the object lives.
class SmallFilesystem {
 public:
  // An already existing directory is no error here. errno is read straight after the mount, before
  // another call can change it, and has a meaning only when mounted() is false.
  SmallFilesystem(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directory(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    error_ = errno;
  }
  // MNT_DETACH takes the mount out of the tree even while something still has a file open in it,
  // where a plain unmount would fail as busy.
  ~SmallFilesystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(FullDisk, WritesFailWithTheDatabasesTextAndResumeWhenSpaceIsFreed) {
  SmallFilesystem small("small", "1m");
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a size-limited tmpfs here: " << std::strerror(small.error());
  }
  tarnwick_test::ResetDatabase(std::string("small/") + kDbName);
  {
    // The inner scope closes the stream, so all 300 KiB are in the file before the worker starts.
    // Of the 1 MiB that leaves at most 724 KiB for the database and its side files.
    std::ofstream filler("small/filler", std::ios::binary);
    filler << std::string(300 * 1024, 'f');
  }
  const int pid = tarnwick_test::Spawn(TARNWICK_WORKER, {"fill", "filler"}, "fill.out", "fill.err",
                                       "small", kDbHere);
  EXPECT_EQ(tarnwick_test::Wait(pid), 0) << tarnwick_test::ReadFile("fill.err");
  const std::vector<std::string> lines = Lines(tarnwick_test::ReadFile("fill.out"));
  ASSERT_EQ(lines.size(), 5u) << tarnwick_test::ReadFile("fill.out");
  // The first line is a word, the number of bookmarks stored and the error text. That number comes
  // back in the third line, where all the stored rows must be readable although the disk is full.
  std::istringstream full(lines[0]);
  std::string word;
  int added = 0;
  full >> word >> added;
  EXPECT_GT(added, 10);
  EXPECT_THAT(lines[0], HasSubstr("database or disk is full"));
  EXPECT_THAT(lines[1], StartsWith("history 0 "));
  EXPECT_THAT(lines[1], HasSubstr("database or disk is full"));
  EXPECT_EQ(lines[2], "read " + std::to_string(added)) << "every stored row stays readable";
  EXPECT_EQ(lines[3], "added after 1");
  EXPECT_EQ(lines[4], "history after 1");
  EXPECT_EQ(IntegrityCheck(std::string("small/") + kDbName), "ok");
  std::cout << "[ figures  ] disk full after " << added << " bookmarks of 2 kB\n";
}

TEST(BrokenFiles, FailAsTheSessionOrAsStatementsNeverWorse) {
  const std::string name = kDbName;
  auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // A real database, big enough to span many pages.
  fs::create_directory("good");
  tarnwick_test::ResetDatabase("good/" + name);
  // hex() turns 500 random bytes into 1000 characters, so the 90 rows take at least 90,000 bytes,
  // more than twenty pages of 4096.
  tarnwick_test::Exec(
      "good/" + name,
      "WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < 90) "
      "INSERT INTO bookmark (uid, name, keyword, criteria) "
      "SELECT 7, 'b' || n, hex(randomblob(500)), '[]' FROM i");
  const std::string good = tarnwick_test::ReadFile("good/" + name);
  std::mt19937 rng(7);
  std::string junk(8192, '\0');
  for (char& c : junk) c = static_cast<char>(rng());

  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    int exit;  // of `tarnwickdb bookmark list 7`: 3 the session, 1 a statement
  };
  // The lambdas refer to write, good and junk instead of copying them, so these must live as long
  // as the list does.
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, 3},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, 3},
      {"empty", [&](const std::string& p) { write(p, ""); }, 1},
      {"random bytes", [&](const std::string& p) { write(p, junk); }, 3},
      {"a header and junk", [&](const std::string& p) { write(p, good.substr(0, 100) + junk); }, 3},
      {"truncated", [&](const std::string& p) { write(p, good.substr(0, good.size() / 2)); }, 3},
      {"pages zeroed",
       [&](const std::string& p) {
         // Zeroes everything from byte 8192 up to the last 4096 bytes and keeps the length. The
         // start of the file survives, so the session opens and only the statement fails, unlike
         // the truncated case.
         std::string torn = good;
         std::fill(torn.begin() + 2 * 4096, torn.end() - 4096, '\0');
         write(p, torn);
       },
       1},
      {"without the tables",
       [](const std::string& p) { tarnwick_test::Exec(p, "CREATE TABLE other (x)"); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The distance from the start of the vector is the case's index: case-0, case-1 and so on.
    // This works only because c is a reference to the element; the address of a copy would mean
    // nothing here.
    const std::string dir = std::string("case-") + std::to_string(&c - cases.data());
    fs::create_directory(dir);
    c.make(dir + "/" + name);
    const int exit = tarnwick_test::Wait(
        tarnwick_test::Spawn(TARNWICK_TOOL, {"bookmark", "list", "7"}, "out", "err", dir, kDbHere));
    const std::string err = tarnwick_test::ReadFile("err");
    EXPECT_EQ(exit, c.exit) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, StartsWith(c.exit == 3 ? "tarnwickdb: error 1101: " : "tarnwickdb: "));
    // Writing fails the same way and leaves the file as it was.
    const std::string before =
        fs::is_regular_file(dir + "/" + name) ? tarnwick_test::ReadFile(dir + "/" + name) : "";
    const int add = tarnwick_test::Wait(tarnwick_test::Spawn(
        TARNWICK_TOOL, {"bookmark", "add", "7", "n", "k"}, "out", "err", dir, kDbHere));
    EXPECT_EQ(add, c.exit) << tarnwick_test::ReadFile("err");
    // A missing file and a directory both read as an empty text, before and after. For them this
    // shows only that no file with content has appeared.
    EXPECT_EQ(
        fs::is_regular_file(dir + "/" + name) ? tarnwick_test::ReadFile(dir + "/" + name) : "",
        before);
    // An empty file made by opening would pass the comparison above, so whether it exists is asked
    // separately.
    if (std::string(c.what) == "missing") {
      EXPECT_FALSE(fs::exists(dir + "/" + name)) << "opening never creates the file";
    }
    // check says what is wrong, on one line or more (what no command can
    // open, as they all say it), and changes nothing.
    const int check = tarnwick_test::Wait(
        tarnwick_test::Spawn(TARNWICK_TOOL, {"check"}, "out", "err", dir, kDbHere));
    // The split differs from the one for listing: files of random bytes or cut in half end a
    // listing with 3, but check can still examine them and reports findings with 1. Only a missing
    // file or a directory gives 3 here.
    if (!fs::is_regular_file(dir + "/" + name)) {
      EXPECT_EQ(check, 3);
      EXPECT_THAT(tarnwick_test::ReadFile("err"), StartsWith("tarnwickdb: error 1101: "));
    } else {
      EXPECT_EQ(check, 1) << tarnwick_test::ReadFile("err");
      EXPECT_THAT(tarnwick_test::ReadFile("out"), testing::ContainsRegex(": [0-9]+ findings?\n$"));
    }
    EXPECT_EQ(
        fs::is_regular_file(dir + "/" + name) ? tarnwick_test::ReadFile(dir + "/" + name) : "",
        before);
  }
}

TEST(BrokenFiles, AReadOnlyDatabaseNeverFailsWorseThanTheSession) {
  // Root writes whatever the modes say; a read-only mount holds for root too.
  const bool root = ::geteuid() == 0;
  // Only root relies on the mount. For other users it is aimed at a directory the test does not
  // use, and whether it succeeds is not looked at.
  SmallFilesystem media(root ? "ro" : "unused", "1m");
  if (root && !media.mounted()) GTEST_SKIP() << "running as root and cannot mount read-only media";
  fs::create_directory("ro");
  struct Case {
    const char* journal;
    int read;   // exit of `bookmark list`
    int write;  // exit of `bookmark add`
  };
  // A WAL database needs its shared-memory file beside it, which read-only
  // media cannot hold: the session cannot work. With a rollback journal
  // the database reads, and writes fail as statements.
  const std::vector<Case> cases = {{"wal", 3, 3}, {"delete", 0, 1}};
  // Both databases are made before anything turns read-only, because the remount below covers the
  // whole of "ro" at once.
  for (const Case& c : cases) {
    const std::string dir = std::string("ro/") + c.journal;
    fs::create_directory(dir);
    const std::string db = dir + "/" + kDbName;
    tarnwick_test::ResetDatabase(db);
    tarnwick_test::Exec(db, std::string("PRAGMA journal_mode = ") + c.journal +
                                "; INSERT INTO bookmark (uid, name, keyword, criteria) "
                                "VALUES (7, 'n', 'k', '[]')");
    // The directory loses its write permission too, since SQLite creates its journal and
    // shared-memory files beside the database. It keeps the execute permission, without which the
    // file in it could not be opened.
    if (!root) {
      fs::permissions(db, fs::perms::owner_read);
      fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    }
  }
  if (root) {
    // MS_REMOUNT changes the flags of the existing mount and keeps its files. A new mount would
    // cover the databases with an empty directory.
    ASSERT_EQ(::mount("tmpfs", "ro", "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    const std::string dir = std::string("ro/") + c.journal;
    const std::string before = tarnwick_test::ReadFile(dir + "/" + kDbName);
    int exit = tarnwick_test::Wait(tarnwick_test::Spawn(
        TARNWICK_TOOL, {"--json", "bookmark", "list", "7"}, "out", "err", dir, kDbHere));
    EXPECT_EQ(exit, c.read) << tarnwick_test::ReadFile("err");
    if (c.read == 0) {
      EXPECT_THAT(tarnwick_test::ReadFile("out"), HasSubstr("\"name\":\"n\""));
    }
    exit = tarnwick_test::Wait(tarnwick_test::Spawn(
        TARNWICK_TOOL, {"bookmark", "add", "7", "m", "k"}, "out", "err", dir, kDbHere));
    EXPECT_EQ(exit, c.write) << tarnwick_test::ReadFile("err");
    // The exit code alone does not tell why the write failed: 1 must come with SQLite's read-only
    // message, 3 with the session's error.
    EXPECT_THAT(tarnwick_test::ReadFile("err"),
                HasSubstr(c.write == 1 ? "readonly" : "error 1101"));
    EXPECT_EQ(tarnwick_test::ReadFile(dir + "/" + kDbName), before);
  }
}

}  // namespace
