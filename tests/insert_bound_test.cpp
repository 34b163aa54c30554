// An insert called on its own, outside the operations whose transactions
// would roll a refused row back anyway.
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "db/bookmark.h"
#include "db/config.h"
#include "db/search_history.h"
#include "support.h"

namespace {

using tarnwick_test::QueryInt;
using ::testing::HasSubstr;

// SQLite gives a new row the largest id plus one: after another program's
// row at the largest id the library reads, every table's Insert refuses the
// row it made and takes it out again, whichever way it writes the record.
TEST(InsertBeyond32Bits, TheRefusedRowIsTakenOutAgain) {
  const std::string db = tarnwick_test::DefaultDb();
  struct Case {
    const char* table;
    const char* stored;  // the other program's row, at rowid 2147483647
    std::function<bool(std::string& error)> insert;
  };
  const std::vector<Case> cases = {
      {"config", "INSERT INTO config (rowid, version) VALUES (2147483647, 1)",
       [](std::string& error) {
         tarnwick::db::ConfigTable table;
         tarnwick::db::Config rec;
         rec.version_ = 2;
         const bool ok = table.Insert(rec);
         error = table.LastError();
         return ok;
       }},
      {"search_history",
       "INSERT INTO search_history (id, uid, keyword, create_time) VALUES (2147483647, 8, 'b', 1)",
       [](std::string& error) {
         tarnwick::db::SearchHistoryTable table;
         const bool ok = table.Insert(tarnwick_test::Search(7, "a", 100));
         error = table.LastError();
         return ok;
       }},
      {"bookmark",
       "INSERT INTO bookmark (id, uid, name, keyword, criteria) VALUES (2147483647, 8, 'b', 'k', "
       "'[]')",
       [](std::string& error) {
         tarnwick::db::BookmarkTable table;
         const bool ok = table.Insert(tarnwick_test::Mark(7, "a"));
         error = table.LastError();
         return ok;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    tarnwick_test::ResetDatabase(db);
    tarnwick_test::Exec(db, c.stored);
    const std::string count = std::string("SELECT COUNT(*) FROM ") + c.table;
    const long long before = QueryInt(db, count);
    std::string error;
    EXPECT_FALSE(c.insert(error));
    EXPECT_THAT(error, HasSubstr("the new row's id 2147483648 is beyond 2147483647, the largest "
                                 "this library reads, so nothing was stored"));
    EXPECT_EQ(QueryInt(db, count), before);
    EXPECT_EQ(QueryInt(db, count + " WHERE rowid > 2147483647"), 0);
  }
}

}  // namespace
