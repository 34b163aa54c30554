// A separate process that uses the library on the test's database (the
// file TARNWICK_DB names, else the default one), for the tests that need many processes, a process
// to kill, or a database on a filesystem of their own. It reports on standard output, one line per
// fact, each written whole with one write() so that a kill never leaves a line that claims more
// than was done.
//
//   tarnwickdb_worker stress ID OPS SEED   (ends "done OPS FAILED RACES LONGEST_MS")
//   tarnwickdb_worker writer START
//   tarnwickdb_worker fill FILLER
//   tarnwickdb_worker add UID NAME
//   tarnwickdb_worker search UID OPS SEED
//   tarnwickdb_worker fork outlive|both|transaction UID OPS
//   tarnwickdb_worker startup-fork TRIALS SEED
//   tarnwickdb_worker two-sessions-fork SECOND TRIALS SEED
//   tarnwickdb_worker chdir-fork DEFAULT SECOND
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/bookmark.h"
#include "db/config.h"
#include "db/search_history.h"
#include "db/session.h"
#include "records.h"

namespace {

namespace db = tarnwick::db;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(5);
}

using tarnwick_test::Mark;
using tarnwick_test::Search;

// A failed statement that a race between processes explains: the unique
// indexes refuse the loser's insert. Anything else is a failure.
bool IsRace(const std::string& error) {
  return error.find("UNIQUE constraint failed") != std::string::npos;
}

// A mix of every operation over four users that all workers share and one
// of the worker's own. Bookmark names carry the worker's id, so a worker
// deletes only its own and the parent can tell what must remain.
int Stress(int id, int ops, unsigned int seed) {
  std::mt19937 rng(seed);
  db::SearchHistoryTable history;
  db::BookmarkTable bookmarks;
  const unsigned int own = 100 + static_cast<unsigned int>(id);
  std::map<unsigned int, std::vector<std::string>> mine;  // added, not deleted
  int next = 0;
  int failed = 0;
  int races = 0;
  auto fail = [&](const std::string& what, const std::string& error) {
    ++failed;
    Say("fail " + what + ": " + error);
  };
  // The longest operation, waits for the write lock included.
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < ops; ++i) {
    const unsigned int uid = rng() % 5 == 0 ? own : 1 + rng() % 4;
    const unsigned int pick = rng() % 10;
    const auto began = std::chrono::steady_clock::now();
    struct Timed {
      std::chrono::steady_clock::time_point began;
      std::chrono::steady_clock::duration& longest;
      ~Timed() { longest = std::max(longest, std::chrono::steady_clock::now() - began); }
    } timed{began, longest};
    try {
      if (pick < 4) {
        db::SearchHistory rec = Search(uid, "kw" + std::to_string(rng() % 20),
                                       static_cast<long long>(std::time(nullptr)));
        if (history.UpdateWithTime(rec, 50)) {
        } else if (IsRace(history.LastError())) {
          ++races;
        } else {
          fail("history", history.LastError());
        }
      } else if (pick < 7 && mine[uid].size() < 10) {
        const std::string name = "w" + std::to_string(id) + "-" + std::to_string(next++);
        if (bookmarks.AddEntry(Mark(uid, name, "k"))) {
          mine[uid].push_back(name);
          Say("added " + std::to_string(uid) + " " + name);
        } else {
          fail("add", bookmarks.LastError());
        }
      } else if (pick < 8) {
        Json::Value list;
        if (!bookmarks.GetEntry(uid, list)) fail("list", bookmarks.LastError());
      } else if (pick < 9 || uid != own) {
        if (mine[uid].empty()) continue;
        const std::string name = mine[uid].back();
        if (bookmarks.DelEntry(uid, name)) {
          mine[uid].pop_back();
          Say("deleted " + std::to_string(uid) + " " + name);
        } else {
          fail("delete", bookmarks.LastError());
        }
      } else if (bookmarks.DelEntry(own, "")) {
        mine[own].clear();
        Say("cleared " + std::to_string(own));
      } else {
        fail("delete all", bookmarks.LastError());
      }
    } catch (const tarnwick::Error& e) {
      fail("rule", std::to_string(static_cast<int>(e.code())) + " " + e.what());
    }
  }
  Say("done " + std::to_string(ops) + " " + std::to_string(failed) + " " + std::to_string(races) +
      " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  return 0;
}

// Adds bookmarks and records searches until it is killed, saying each one
// only after the library reported it stored.
int Writer(long long start) {
  db::SearchHistoryTable history;
  db::BookmarkTable bookmarks;
  for (long long i = start;; ++i) {
    const unsigned int uid = 1 + static_cast<unsigned int>(i / 90);
    const std::string n = std::to_string(i);
    if (!bookmarks.AddEntry(Mark(uid, "n" + n, "k"))) {
      Say("fail add " + bookmarks.LastError());
      return 1;
    }
    Say("b " + n);
    // Old times: the newest entry is never recent, so each search is a row.
    db::SearchHistory rec = Search(uid, "h" + n, 1000 + i);
    if (!history.UpdateWithTime(rec, 1000000)) {
      Say("fail history " + history.LastError());
      return 1;
    }
    Say("h " + n);
  }
}

// Writes until the filesystem is full, reads what was stored, frees space
// by removing `filler`, and writes again.
int Fill(const std::string& filler) {
  db::SearchHistoryTable history;
  db::BookmarkTable bookmarks;
  const std::string big(1000, 'x');
  int added = 0;
  for (;; ++added) {
    if (!bookmarks.AddEntry(Mark(1 + added / 90, "n" + std::to_string(added), big))) break;
    if (added > 100000) return 1;  // never full
  }
  Say("full " + std::to_string(added) + " " + bookmarks.LastError());
  db::SearchHistory rec = Search(9999, big, 1000);
  Say("history " + std::to_string(history.UpdateWithTime(rec, 10)) + " " + history.LastError());

  Json::Value all(Json::arrayValue);
  for (int uid = 1; uid <= 1 + added / 90; ++uid) {
    if (!bookmarks.GetEntry(static_cast<unsigned int>(uid), all))
      Say("fail list " + bookmarks.LastError());
  }
  Say("read " + std::to_string(all.size()));

  if (::unlink(filler.c_str()) != 0) return 1;
  Say("added after " + std::to_string(bookmarks.AddEntry(Mark(1000, "after", big))));
  Say("history after " + std::to_string(history.UpdateWithTime(rec, 10)));
  return 0;
}

// Adds one bookmark: "added", "rule CODE" or "fail TEXT".
int AddOne(unsigned int uid, const std::string& name) {
  db::BookmarkTable bookmarks;
  try {
    Say(bookmarks.AddEntry(Mark(uid, name, "k")) ? "added" : "fail " + bookmarks.LastError());
  } catch (const tarnwick::Error& e) {
    Say("rule " + std::to_string(static_cast<int>(e.code())));
  }
  return 0;
}

// Records searches for one user from a few keywords, as fast as it can:
// "fail TEXT" for each one refused, then "done OPS longest MS" with the
// longest call in milliseconds, its wait for the write lock included.
int Searches(unsigned int uid, int ops, unsigned int seed) {
  std::mt19937 rng(seed);
  db::SearchHistoryTable history;
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < ops; ++i) {
    db::SearchHistory rec = Search(uid, "kw" + std::to_string(rng() % 6),
                                   static_cast<long long>(std::time(nullptr)) - 10 + rng() % 20);
    const auto began = std::chrono::steady_clock::now();
    if (!history.UpdateWithTime(rec, 4)) Say("fail " + history.LastError());
    longest = std::max(longest, std::chrono::steady_clock::now() - began);
  }
  Say("done " + std::to_string(ops) + " longest " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  return 0;
}

// Records `ops` searches of distinct keywords, times far in the past (never
// folded), for `uid`: the number reported stored.
int Record(db::SearchHistoryTable& history, unsigned int uid, int ops) {
  int stored = 0;
  for (int i = 0; i < ops; ++i) {
    db::SearchHistory rec = Search(uid, "k" + std::to_string(i), 1000 + i);
    if (history.UpdateWithTime(rec, 100000)) {
      ++stored;
    } else {
      Say("fail " + history.LastError());
    }
  }
  return stored;
}

// A program that used the library forks a worker, then both go on:
//   outlive      the child records a search, then the parent exits,
//                normally; the child waits for that, then records OPS
//                searches for UID;
//   both         parent (UID) and child (UID + 1) record OPS each at once;
//   transaction  the parent forks inside a transaction that has added a
//                bookmark for UID, then commits; the child tries to write.
// The child reports "child stored N" (or its refusal), the parent "parent
// stored N"; both end through exit(), as programs do.
int Fork(const std::string& how, unsigned int uid, int ops) {
  db::SearchHistoryTable history;
  db::BookmarkTable bookmarks;
  db::SearchHistory first = Search(uid, "before the fork", 999);
  if (!history.UpdateWithTime(first, 100000)) return 1;
  std::unique_ptr<pelldbquery::Transaction> transaction;
  if (how == "transaction") {
    transaction = std::make_unique<pelldbquery::Transaction>(db::DBSession::Instance().session_);
    if (!transaction->Begin() || !bookmarks.AddEntry(Mark(uid, "in the transaction", "k")))
      return 1;
  }
  int written[2];
  if (::pipe(written) != 0) return 1;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    if (how == "outlive") {
      // The child's own connection is open and has written when the
      // parent's closes.
      db::SearchHistory rec = Search(uid, "first in the child", 998);
      if (!history.UpdateWithTime(rec, 100000)) Say("fail " + history.LastError());
      if (::write(written[1], "w", 1) != 1) std::exit(1);
      while (::getppid() == parent) ::usleep(1000);
    }
    if (how == "transaction") {
      db::SearchHistory rec = Search(uid + 1, "in the child", 1000);
      Say(history.UpdateWithTime(rec, 100) ? "child stored 1"
                                           : "child refused " + history.LastError());
      std::exit(0);
    }
    const int stored = Record(history, how == "both" ? uid + 1 : uid, ops);
    Say("child stored " + std::to_string(stored));
    std::exit(0);
  }
  if (how == "outlive") {
    char w;
    return ::read(written[0], &w, 1) == 1 ? 0 : 1;
  }
  int stored = 0;
  if (how == "both") stored = Record(history, uid, ops);
  if (transaction != nullptr) {
    ::usleep(100000);  // the child tries while the transaction is still open
    stored = transaction->Commit() ? 1 : 0;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  Say("parent stored " + std::to_string(stored));
  return 0;
}

// ------------------------------------------------------------ fork races
//
// Each trial runs in a process of its own, forked from this worker before
// it used the library, so that every trial starts the library afresh.
// Every wait is bounded: a process that does not end in time is killed and
// counts as hung.

// `pid`'s exit code, 128 + the signal that ended it, or -1 when it was
// still running after `seconds` and was killed.
int WaitAtMost(pid_t pid, double seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -2;
    if (std::chrono::steady_clock::now() >= give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(1000);
  }
}

// Busy for `us` microseconds: a sleep would be rounded up to the
// scheduler's tick and miss the moments the trials aim at.
void Spin(int us) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Forks a child that runs `use` and ends with its result; the child's exit
// code, or -1 when it hung.
template <typename Use>
int ForkAndUse(Use use) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 2;
    try {
      code = use() ? 0 : 1;
    } catch (...) {
      code = 3;
    }
    std::_Exit(code);
  }
  return child < 0 ? -2 : WaitAtMost(child, 10);
}

// Runs `trial` in fresh processes until `trials` have run or a minute has
// passed; "done N" when every one ended 0, else "trial N ended CODE" (255: a
// child of the trial hung; -1: the trial itself hung).
template <typename Trial>
int Trials(int trials, Trial trial) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int n = 0;
  for (; n < trials && std::chrono::steady_clock::now() < give_up; ++n) {
    const pid_t pid = ::fork();
    if (pid == 0) std::_Exit(trial(n));
    const int code = pid < 0 ? -2 : WaitAtMost(pid, 30);
    if (code != 0) {
      Say("trial " + std::to_string(n) + " ended " + std::to_string(code));
      return 0;
    }
  }
  Say("done " + std::to_string(n));
  return 0;
}

bool VersionIsOne() { return db::ConfigTable().GetVersion() == 1; }

bool CountsOn(const std::string& path) {
  pelldbquery::SelectQuery query(db::DBSession::Instance(path).session_, "config");
  int rows = -1;
  query.Into("COUNT(*)", rows);
  return query.Execute() && rows == 1;
}

// The first table object of the process is built in a thread (which opens
// the default session) while the main thread forks; the child uses the
// library at once.
int StartupFork(int trials, unsigned int seed) {
  return Trials(trials, [seed](int n) {
    std::mt19937 random(seed + static_cast<unsigned int>(n));
    std::thread opener([] { db::ConfigTable first; });
    Spin(static_cast<int>(random() % 2000));
    const int child = ForkAndUse(VersionIsOne);
    opener.join();
    return child == -1 ? 255 : child;
  });
}

// A thread inside a transaction on the default session reads through the
// second session (opening it in its first round) while the main thread
// forks, again and again; each child uses both sessions.
int TwoSessionsFork(const std::string& second, int trials, unsigned int seed) {
  return Trials(trials, [&second, seed](int n) {
    std::mt19937 random(seed + static_cast<unsigned int>(n));
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::thread reader([&] {
      while (!stop.load()) {
        pelldbquery::Transaction transaction(db::DBSession::Instance().session_);
        if (!transaction.Begin() || !CountsOn(second) || !transaction.Commit()) ++failed;
      }
    });
    int worst = 0;
    for (int i = 0; i < 10 && worst == 0; ++i) {
      Spin(static_cast<int>(random() % 1000));
      const int child = ForkAndUse([&second] { return VersionIsOne() && CountsOn(second); });
      if (child != 0) worst = child == -1 ? 255 : child;
    }
    stop = true;
    reader.join();
    return worst != 0 ? worst : failed.load() != 0 ? 4 : 0;
  });
}

// A daemon's start: both sessions opened by relative names and used, then a
// fork and chdir("/") in the child, which writes through the default
// session and reads through the second.
int ChdirFork(const std::string& default_path, const std::string& second) {
  db::DBSession::SetDefaultPath(default_path);
  db::SearchHistoryTable history;
  db::SearchHistory before = Search(7, "before the fork", 100);
  if (!history.UpdateWithTime(before, 10) || !CountsOn(second)) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir("/") != 0) std::_Exit(1);
    db::SearchHistory rec = Search(7, "in the child", 200);
    Say(history.UpdateWithTime(rec, 10) ? "child stored 1" : "child failed " + history.LastError());
    Say(CountsOn(second) ? "child read the second" : "child could not read the second");
    std::_Exit(0);
  }
  return WaitAtMost(child, 30) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* db = std::getenv("TARNWICK_DB")) db::DBSession::SetDefaultPath(db);
  try {
    if (args.size() == 4 && args[0] == "stress") {
      return Stress(std::stoi(args[1]), std::stoi(args[2]),
                    static_cast<unsigned int>(std::stoul(args[3])));
    }
    if (args.size() == 2 && args[0] == "writer") return Writer(std::stoll(args[1]));
    if (args.size() == 2 && args[0] == "fill") return Fill(args[1]);
    if (args.size() == 3 && args[0] == "add") {
      return AddOne(static_cast<unsigned int>(std::stoul(args[1])), args[2]);
    }
    if (args.size() == 4 && args[0] == "search") {
      return Searches(static_cast<unsigned int>(std::stoul(args[1])), std::stoi(args[2]),
                      static_cast<unsigned int>(std::stoul(args[3])));
    }
    if (args.size() == 3 && args[0] == "startup-fork") {
      return StartupFork(std::stoi(args[1]), static_cast<unsigned int>(std::stoul(args[2])));
    }
    if (args.size() == 4 && args[0] == "two-sessions-fork") {
      return TwoSessionsFork(args[1], std::stoi(args[2]),
                             static_cast<unsigned int>(std::stoul(args[3])));
    }
    if (args.size() == 3 && args[0] == "chdir-fork") return ChdirFork(args[1], args[2]);
    if (args.size() == 4 && args[0] == "fork") {
      return Fork(args[1], static_cast<unsigned int>(std::stoul(args[2])), std::stoi(args[3]));
    }
  } catch (const tarnwick::Error& e) {
    Say("threw tarnwick::Error " + std::to_string(static_cast<int>(e.code())) + " " + e.what());
    return 3;
  } catch (const std::exception& e) {
    Say(std::string("threw ") + e.what());
    return 4;
  }
  std::fprintf(stderr,
               "usage: tarnwickdb_worker stress ID OPS SEED | writer START | fill FILLER | "
               "add UID NAME | search UID OPS SEED | fork outlive|both|transaction UID OPS | "
               "startup-fork TRIALS SEED | two-sessions-fork SECOND TRIALS SEED | "
               "chdir-fork DEFAULT SECOND\n");
  return 2;
}
