// The library reads its records from the statement's own columns; SOCI's
// conversion of the same records (which a derived record type still takes)
// must read every stored row the same: the same fields, the same failures.
// Rows written by other programs and tables declared by them included.
#include <gmock/gmock.h>

#include <type_traits>

#include "db/bookmark.h"
#include "db/json.h"
#include "db/search_history.h"
#include "support.h"

namespace {

using pelldbquery::Condition;
using tarnwick::db::Bookmark;
using tarnwick::db::SearchHistory;
using tarnwick::db::TableBase;
using tarnwick_test::Exec;

// The same records without their description: read through SOCI's row.
struct SociBookmark : Bookmark {};
struct SociHistory : SearchHistory {};

std::string Fields(const Bookmark& b) {
  return std::to_string(b.GetUID()) + "|" + b.GetName() + "|" + b.GetKeyword() + "|" +
         tarnwick::db::json::ToString(b.GetCriteria());
}

std::string Fields(const SearchHistory& h) {
  return std::to_string(h.id_) + "|" + std::to_string(h.uid_) + "|" + h.keyword_ + "|" +
         std::to_string(h.create_time_);
}

// Every row of the table as `R` reads it, with the outcome of the listing
// and of reading the first row alone. Failures are compared by kind: SOCI's
// own words for a row that breaks two rules at once depend on the order in
// which it met them.
template <typename R>
std::string ReadAll(const char* table) {
  TableBase<R> t(table);
  std::string text;
  try {
    std::vector<R> rows;
    text = t.Select(rows, Condition::Null()) ? "listed" : "not listed";
    for (const R& r : rows) text += " [" + Fields(r) + "]";
    R one;
    text += t.SelectOne(one, Condition::Null()) ? "; one [" + Fields(one) + "]" : "; not one";
    // The history's own lookup, which keeps its statement for a search
    // itself and builds one for any other type: one row, so its failure in
    // the same words.
    if constexpr (std::is_base_of_v<SearchHistory, R>) {
      tarnwick::db::SearchHistoryTable history;
      R latest;
      text += history.GetLastestRecord(latest, 7) ? "; latest [" + Fields(latest) + "]"
                                                  : "; no latest: " + history.LastError();
    }
  } catch (const tarnwick::Error& e) {
    text += "; error " + std::to_string(static_cast<int>(e.code()));
  }
  return text;
}

// Declared types: the schema's, other spellings SOCI reads alike, and
// types SOCI reads otherwise (an int uid, a BIGINT id, a blob, a date, a
// column without a type). Not a type SOCI knows no name for: it reads
// such a column by the first row it steps to, and so differently from one
// use of a statement to the next.
const char* const kBookmarkSchemas[] = {
    "id INTEGER PRIMARY KEY, uid BIGINT, name TEXT, keyword TEXT, criteria TEXT",
    "id integer, uid  Big Int, name VarChar(20), keyword nchar, criteria clob",
    "id INTEGER PRIMARY KEY, uid INTEGER, name TEXT, keyword TEXT, criteria TEXT",
    "id BIGINT, uid BIGINT, name TEXT, keyword TEXT, criteria TEXT",
    "id INT, uid INT8, name NVARCHAR(9), keyword BLOB, criteria TEXT",
    "id INT, uid INT8, name TEXT, keyword TEXT, criteria",
    "id REAL, uid UNSIGNED BIG INT, name DATE, keyword TEXT, criteria TEXT",
    "id INT UNSIGNED, uid BIGINT, name TEXT, keyword TEXT, criteria TEXT",
};

// Stored values of every kind: NULLs, text in integer columns and numbers
// in text ones, reals, blobs, user ids outside 32 bits, a text holding a
// NUL, criteria that are not JSON, and a row that is refused before its
// criteria are read.
const char* const kBookmarkRows[] = {
    "1, 7, 'n', 'k', '{\"a\":1}'",
    "2, NULL, NULL, NULL, '[1]'",
    "3, '12abc', 5, 2.5, '{\"b\":[1,2]}'",
    "4, -1, x'41', 'k', '1'",
    "5, 4294967296, 'n', 'k', '{}'",
    "6, 4294967295, 'a' || char(0) || 'b', 'k', '[]'",
    "7, 7, 'n', 'k', 'not json'",
    "8, 7, 'n', 'k', NULL",
    "9, 7.9, 'n', x'00ff', '{\"c\":\"\\u00e9\"}'",
    "4294967297, 7, 'n', 'k', '{}'",
    "4294967297, 7, 'n', 'k', 'not json'",
};

// Each row alone, under each declared schema: `R` reads it as its SOCI
// twin `Soci` does.
template <typename R, typename Soci, std::size_t S, std::size_t N>
void ExpectReadAsSociReads(const std::string& table, const std::string& columns,
                           const char* const (&schemas)[S], const char* const (&rows)[N]) {
  const std::string db = tarnwick_test::DefaultDb();
  for (const char* schema : schemas) {
    for (const char* row : rows) {
      tarnwick_test::ResetDatabase(db);
      Exec(db, "DROP TABLE " + table + "; CREATE TABLE " + table + " (" + schema + ");");
      Exec(db, "INSERT INTO " + table + " (" + columns + ") VALUES (" + row + ")");
      // SOCI reads the first row after the table changed with the column
      // types it had read before (it reads them before SQLite prepares the
      // statement again); the reading under test comes after that.
      ReadAll<Soci>(table.c_str());
      EXPECT_EQ(ReadAll<R>(table.c_str()), ReadAll<Soci>(table.c_str()))
          << schema << "\n  row " << row;
    }
  }
}

TEST(RecordReading, BookmarksReadFromTheirColumnsAsSociReadsThem) {
  ExpectReadAsSociReads<Bookmark, SociBookmark>("bookmark", "id, uid, name, keyword, criteria",
                                                kBookmarkSchemas, kBookmarkRows);
}

const char* const kHistorySchemas[] = {
    "id INTEGER PRIMARY KEY, uid BIGINT, keyword TEXT, create_time BIGINT",
    "id INTEGER PRIMARY KEY, uid BIGINT, keyword TEXT, create_time INTEGER",
    "id TINYINT, uid INT8, keyword VARCHAR, create_time TEXT",
    "id TINYINT UNSIGNED, uid BIGINT, keyword TEXT, create_time BIGINT",
    "id INTEGER PRIMARY KEY, uid INT, keyword TEXT, create_time BIGINT",
};

const char* const kHistoryRows[] = {
    "1, 7, 'k', 1700000000",          "2, NULL, NULL, NULL", "3, 7, 5, '99 bottles'",
    "4, 7, 'k', 9223372036854775807", "5, 7, 'k', 2.75",     "6, '-3', 'k', 1",
    "-2147483649, 7, 'k', 1",
};

TEST(RecordReading, SearchesReadFromTheirColumnsAsSociReadsThem) {
  ExpectReadAsSociReads<SearchHistory, SociHistory>(
      "search_history", "id, uid, keyword, create_time", kHistorySchemas, kHistoryRows);
}

}  // namespace
