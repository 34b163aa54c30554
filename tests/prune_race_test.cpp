// Removing old searches while the user goes on searching.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/search_history.h"
#include "support.h"

namespace {

namespace db = tarnwick::db;
using tarnwick_test::Exec;
using tarnwick_test::QueryInt;
using tarnwick_test::Rows;
using tarnwick_test::Search;

// A writer thread, with its own table object, searches again each of the
// user's old keywords, so that the history update gives each old row a
// time after the bound, keeping its id, while the main thread removes the
// searches before the bound. Every search the writer was told it stored
// is there afterwards, and no search before the bound is.
TEST(PruneRace, NothingAcknowledgedAfterTheBoundIsLost) {
  const std::string path = tarnwick_test::DefaultDb();
  constexpr unsigned int kUid = 3;
  constexpr int kOld = 120;
  constexpr long long kBound = 100000;
  constexpr int kRounds = 60;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  db::SearchHistoryTable pruner;
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
    Exec(path,
         "DELETE FROM search_history; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
         "FROM n WHERE i < " +
             std::to_string(kOld - 1) +
             ") INSERT INTO search_history (uid, keyword, create_time) "
             "SELECT 3, 'k' || i, 1 + i FROM n");
    std::atomic<int> done{0};
    std::vector<std::string> acknowledged;
    std::thread writer([&] {
      db::SearchHistoryTable history;
      // Far from the clock: the two-second rule folds none of them.
      for (int i = 0; i < kOld; ++i) {
        const std::string keyword = "k" + std::to_string((i * 7 + rounds) % kOld);
        db::SearchHistory rec = Search(kUid, keyword, kBound + i);
        if (history.UpdateWithTime(rec, 1000000)) acknowledged.push_back(keyword);
        done.store(i + 1);
      }
    });
    // Somewhere in the writer's run, a little further on each round.
    while (done.load() < (rounds * 7) % (kOld / 2)) std::this_thread::yield();
    int removed = -1;
    const bool pruned = pruner.PruneBefore(kUid, kBound, removed);
    writer.join();
    ASSERT_TRUE(pruned) << pruner.LastError();

    std::set<std::string> stored;
    for (const auto& row : Rows(path, "SELECT keyword FROM search_history WHERE create_time >= " +
                                          std::to_string(kBound))) {
      stored.insert(*row[0]);
    }
    for (const std::string& keyword : acknowledged) {
      ASSERT_EQ(stored.count(keyword), 1u) << "round " << rounds << ": " << keyword << " lost";
    }
    ASSERT_EQ(acknowledged.size(), static_cast<std::size_t>(kOld));
    ASSERT_EQ(QueryInt(path, "SELECT COUNT(*) FROM search_history"), kOld) << "round " << rounds;
    // What the writer had not reached yet when the removal ran, it had
    // left before the bound.
    ASSERT_GE(removed, 0);
    ASSERT_LE(removed, kOld);
  }
  EXPECT_GT(rounds, 0);
}

}  // namespace
