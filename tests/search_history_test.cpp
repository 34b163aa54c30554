// The search history: its record, the newest and oldest lookups, and the
// rules of the history update, with the clock under the test's control.
#include "db/search_history.h"

#include <gmock/gmock.h>

#include "db/bookmark.h"
#include "db/config.h"
#include "support.h"

namespace {

using pelldbquery::Condition;
using tarnwick::Error;
using tarnwick::db::SearchHistory;
using tarnwick::db::SearchHistoryTable;
using tarnwick_test::Exec;
using tarnwick_test::QueryInt;
using tarnwick_test::Rows;
using tarnwick_test::ThrowsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sample entries mostly carry times from 100 to 900, about a million seconds before this clock, so
// the two-second rule stays out of a test unless an entry is placed near kNow on purpose.
constexpr long long kNow = 1000000;

using tarnwick_test::Search;

// googletest builds a new fixture for each test, so the clock is back at kNow and `table_` is new
// whenever a test body starts. Tests that loop over cases call ResetDatabase themselves and keep
// using the same `table_` across the resets.
class SearchHistoryTest : public tarnwick_test::DatabaseTest {
 protected:
  SearchHistoryTest() { tarnwick_test::SetClock(kNow); }

  // Adds entries "keyword@time" for `uid`, in order, with ids 1, 2, ...
  void Fill(unsigned int uid, const std::vector<std::pair<std::string, long long>>& entries) {
    // Rows go in by plain SQL, past every rule of UpdateWithTime, so a test can set up any state.
    // SQLite assigns the ids as the largest id plus one, so they start at 1 only in an empty
    // table: after three entries for user 7, the first entry for user 8 gets id 4.
    for (const auto& [keyword, time] : entries) {
      // The keyword is spliced into the statement unescaped, so it must not contain a single
      // quote. Keywords with quotes go through UpdateWithTime instead.
      Exec(db_, "INSERT INTO search_history (uid, keyword, create_time) VALUES (" +
                    std::to_string(uid) + ", '" + keyword + "', " + std::to_string(time) + ")");
    }
  }

  // The user's entries as "id:keyword@time", by id.
  std::vector<std::string> Entries(unsigned int uid) {
    std::vector<std::string> out;
    // In SQL a NULL operand makes the whole concatenation NULL, so this is only for rows whose id,
    // keyword and time are all set. The uid filter keeps other users' rows out of the result.
    for (const auto& row : Rows(db_,
                                "SELECT id || ':' || keyword || '@' || create_time FROM "
                                "search_history WHERE uid = " +
                                    std::to_string(uid) + " ORDER BY id")) {
      out.push_back(*row[0]);
    }
    return out;
  }

  SearchHistoryTable table_;
};

// ------------------------------------------------------------- the record

TEST(SearchHistoryRecord, Validity) {
  struct Case {
    unsigned int uid;
    const char* keyword;
    long long time;
    bool valid;
  };
  // A zero uid, an empty keyword and a zero time each make a record invalid on their own. A
  // negative time is accepted, as is 5000000000, which does not fit in 32 bits, and 4294967295,
  // the largest 32-bit unsigned uid.
  for (const Case& c : std::vector<Case>{{7, "alpha", 100, true},
                                         {7, "alpha", -5, true},
                                         {7, "alpha", 5000000000LL, true},
                                         {0, "alpha", 100, false},
                                         {7, "", 100, false},
                                         {7, "alpha", 0, false},
                                         {4294967295u, "a", 1, true}}) {
    EXPECT_EQ(Search(c.uid, c.keyword, c.time).IsValid(), c.valid)
        << c.uid << " '" << c.keyword << "' " << c.time;
  }
  // A default-constructed record must not pass as something to store.
  EXPECT_FALSE(SearchHistory().IsValid());
}

TEST(SearchHistoryRecord, InsertFieldsAndWrittenValues) {
  // The empty keyword makes this record invalid, yet the conversion below still succeeds:
  // soci_ToBase only converts, and refusing invalid records is a separate step.
  SearchHistory rec = Search(4294967295u, "", 5000000000LL);
  // A nonzero id shows that the id is left out of the written values even when it is set. The
  // database assigns it on insert.
  rec.id_ = 9;
  EXPECT_THAT(rec.GetInsertFields(), ElementsAre("uid", "keyword", "create_time"));
  tarnwick_test::HandFilledValues filled;
  soci::values& v = filled.values;
  // Starting from i_null means the i_ok expected below can only come from the conversion itself.
  soci::indicator ind = soci::i_null;
  rec.soci_ToBase(v, ind);
  EXPECT_EQ(ind, soci::i_ok);
  // The uid is read back as long long because 4294967295 does not fit in a signed 32-bit int,
  // where it would turn into -1.
  EXPECT_EQ(v.get<long long>("uid"), 4294967295LL);
  EXPECT_EQ(v.get<std::string>("keyword"), "");
  EXPECT_EQ(v.get<long long>("create_time"), 5000000000LL);
  // An empty keyword is written as an empty string and not as NULL.
  EXPECT_EQ(v.get_indicator("keyword"), soci::i_ok);
  // SOCI throws when a column is asked for by a name that was never set, which proves that no id
  // was written.
  EXPECT_THROW(v.get<int>("id"), soci::soci_error);
}

TEST_F(SearchHistoryTest, NullColumnsReadAsDefaults) {
  Exec(db_,
       "INSERT INTO search_history (id, uid, keyword, create_time) VALUES (5, NULL, NULL, NULL)");
  // The record starts with non-default values, so the zeros and the empty string below show that
  // NULL columns overwrite the fields and do not just leave them alone.
  SearchHistory rec = Search(1, "x", 1);
  ASSERT_TRUE(table_.SelectOne(rec, Condition::Null())) << table_.LastError();
  EXPECT_EQ(rec.id_, 5);
  EXPECT_EQ(rec.uid_, 0u);
  EXPECT_EQ(rec.keyword_, "");
  EXPECT_EQ(rec.create_time_, 0);
}

// Column uid is wider than the field uid_, so a stored value can lie outside 0 to 4294967295. Such
// a row has to fail the read: narrowed silently, -1 would become 4294967295 and 4294967296 would
// become 0, and the row would seem to belong to another user.
TEST_F(SearchHistoryTest, StoredUserIdsOutsideTheUnsignedRangeAreRefused) {
  Exec(db_,
       "INSERT INTO search_history (uid, keyword, create_time) VALUES (4294967295, 'max', "
       "5000000000)");
  SearchHistory rec;
  ASSERT_TRUE(table_.GetLastestRecord(rec, 4294967295u)) << table_.LastError();
  EXPECT_EQ(rec.uid_, 4294967295u);
  EXPECT_EQ(rec.create_time_, 5000000000LL);

  // These are the nearest values outside the range on either side.
  for (const char* stored : {"-1", "4294967296"}) {
    Exec(db_, std::string("DELETE FROM search_history; INSERT INTO search_history (uid, keyword, "
                          "create_time) VALUES (") +
                  stored + ", 'k', 1)");
    EXPECT_FALSE(table_.SelectOne(rec, Condition::Null())) << stored;
    EXPECT_EQ(table_.LastError(), "Value outside of allowed range.");
    std::vector<SearchHistory> all;
    // Select must return false here, since a shortened list with a true result would look complete
    // to its caller.
    EXPECT_FALSE(table_.Select(all, Condition::Null())) << "a listing never passes for whole";
    EXPECT_EQ(table_.LastError(), "Value outside of allowed range.");
  }
  // The rows before the one that cannot be read stay in the listing.
  Exec(db_,
       "DELETE FROM search_history; INSERT INTO search_history (uid, keyword, create_time) "
       "VALUES (7, 'good', 1), (-1, 'bad', 2)");
  std::vector<SearchHistory> all;
  EXPECT_FALSE(table_.Select(all, Condition::Null()));
  // Rows are converted one by one into the vector, so the good row read first remains although the
  // call as a whole failed. A caller must check the result before relying on the list.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].keyword_, "good");
}

TEST_F(SearchHistoryTest, KeywordsAreStoredByteForByte) {
  // This row belongs to a user that no update below names. It would change or vanish if text from
  // a keyword were run as SQL.
  Fill(999, {{"bystander", 5}});
  // The samples cover quotes, SQL text, multi-byte characters, bytes that are not UTF-8 and the
  // longest keyword allowed. The one with an embedded NUL needs its length of 8 given (3 + 1 + 4
  // bytes), as the string would otherwise end at the NUL.
  const std::vector<std::string> keywords = {"it's",
                                             "a\"b",
                                             "x'); DROP TABLE bookmark; --",
                                             "' OR 1=1 --",
                                             "naïve 検索 🔍",
                                             std::string("nul\0byte", 8),
                                             "not \xff\xfe UTF-8",
                                             std::string(SearchHistory::kMaxKeywordBytes, 'k')};
  // Each keyword gets its own user, so every update is a first entry and inserts a row. No keyword
  // can overwrite an earlier one through the two-second rule or the bound.
  unsigned int uid = 1;
  for (const std::string& keyword : keywords) {
    SearchHistory rec = Search(uid, keyword, 50);
    ASSERT_TRUE(table_.UpdateWithTime(rec, 10));
    SearchHistory back;
    ASSERT_TRUE(table_.GetLastestRecord(back, uid));
    EXPECT_EQ(back.keyword_, keyword);
    ++uid;
  }
  // Eight keywords and the bystander make nine rows.
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM search_history"), 9);
  EXPECT_EQ(Entries(999), std::vector<std::string>{"1:bystander@5"});
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'bookmark'"), 1);
}

// ------------------------------------------------------------ the lookups

TEST_F(SearchHistoryTest, LookupsFindTheNewestAndOldestOfTheUser) {
  // The times are out of step with the ids: "c" is the newest at 300 but has id 2, while the last
  // id belongs to "b". A lookup that ordered by id would return the wrong entry.
  Fill(7, {{"a", 100}, {"c", 300}, {"b", 200}});
  // The other user's times, 900 and 1, lie outside user 7's range at both ends, so a lookup that
  // ignored the uid would pick one of these rows.
  Fill(8, {{"other-new", 900}, {"other-old", 1}});
  SearchHistory rec;
  ASSERT_TRUE(table_.GetLastestRecord(rec, 7));
  EXPECT_EQ(rec.keyword_, "c");
  EXPECT_EQ(rec.id_, 2);
  ASSERT_TRUE(table_.GetOldestRecord(rec, 7));
  EXPECT_EQ(rec.keyword_, "a");
  EXPECT_EQ(rec.create_time_, 100);
}

// A lookup has three outcomes: a row found fills every field, no row returns true with the record
// untouched, and a failed statement returns false. True therefore does not mean that something was
// found.
TEST_F(SearchHistoryTest, LookupsReplaceTheWholeRecordOrLeaveIt) {
  Fill(7, {{"only", 100}});
  Fill(8, {{"theirs", 500}});
  SearchHistory rec;
  ASSERT_TRUE(table_.GetLastestRecord(rec, 8));
  ASSERT_EQ(rec.id_, 2);
  for (bool newest : {true, false}) {
    // The copy starts out holding user 8's row, so a field that the lookup forgot to set would
    // still show that user's value.
    SearchHistory r = rec;
    ASSERT_TRUE(newest ? table_.GetLastestRecord(r, 7) : table_.GetOldestRecord(r, 7));
    EXPECT_EQ(r.id_, 1);
    EXPECT_EQ(r.uid_, 7u);
    EXPECT_EQ(r.keyword_, "only");
    EXPECT_EQ(r.create_time_, 100);
  }
  SearchHistory untouched = rec;
  // User 9 has no entries. The call succeeds and the record keeps user 8's data, so a caller that
  // reuses a record must not take its content for a result.
  EXPECT_TRUE(table_.GetLastestRecord(untouched, 9));
  EXPECT_TRUE(table_.GetOldestRecord(untouched, 9));
  EXPECT_EQ(untouched.id_, rec.id_);
  EXPECT_EQ(untouched.keyword_, "theirs");
}

TEST_F(SearchHistoryTest, LookupsReportAFailedStatement) {
  Exec(db_, "DROP TABLE search_history");
  SearchHistory rec;
  EXPECT_FALSE(table_.GetLastestRecord(rec, 7));
  EXPECT_FALSE(table_.GetOldestRecord(rec, 7));
  EXPECT_THAT(table_.LastError(), ::testing::HasSubstr("no such table"));
}

// A search record derived from SearchHistory as a caller writes one: it
// counts its conversions and writes a keyword of its own.
struct CallersSearch : SearchHistory {
  std::string written_keyword;
  // The counter is mutable because soci_ToBase is const.
  mutable int to_base = 0;
  int from_base = 0;

  void soci_ToBase(soci::values& v, soci::indicator& ind) const override {
    ++to_base;
    SearchHistory::soci_ToBase(v, ind);
    // This must come after the base conversion, which sets the keyword from keyword_. The later
    // value replaces it, so the stored text differs from the field and shows which conversion ran.
    v.set("keyword", written_keyword);
  }
  void soci_FromBase(const soci::values& v) override {
    ++from_base;
    SearchHistory::soci_FromBase(v);
  }
};

TEST_F(SearchHistoryTest, ADerivedSearchGoesThroughItsOwnConversionsBothWays) {
  // Both inserts of the update: the first entry, and one below the bound.
  CallersSearch first;
  // Assigning through the base reference replaces only the SearchHistory part. The counters and
  // written_keyword of the derived object stay as they are.
  static_cast<SearchHistory&>(first) = Search(7, "alpha", kNow - 100);
  first.written_keyword = "alpha, as written";
  ASSERT_TRUE(table_.UpdateWithTime(first, 10)) << table_.LastError();
  CallersSearch second;
  // The first entry is 100 seconds old, the keyword is new and one entry is below the bound of 10,
  // so neither folding nor overwriting applies and this call inserts a second row.
  static_cast<SearchHistory&>(second) = Search(7, "beta", kNow);
  second.written_keyword = "beta, as written";
  ASSERT_TRUE(table_.UpdateWithTime(second, 10)) << table_.LastError();
  // Exactly one conversion per stored search: the object passed in is the one converted, neither
  // sliced to its base nor converted twice.
  EXPECT_EQ(first.to_base, 1);
  EXPECT_EQ(second.to_base, 1);
  EXPECT_THAT(Entries(7), ElementsAre("1:alpha, as written@999900", "2:beta, as written@1000000"));

  CallersSearch latest;
  CallersSearch oldest;
  ASSERT_TRUE(table_.GetLastestRecord(latest, 7)) << table_.LastError();
  ASSERT_TRUE(table_.GetOldestRecord(oldest, 7)) << table_.LastError();
  EXPECT_EQ(latest.from_base, 1);
  EXPECT_EQ(latest.keyword_, "beta, as written");
  EXPECT_EQ(oldest.from_base, 1);
  EXPECT_EQ(oldest.id_, 1);

  // A row that the builder refuses (an id beyond 32 bits) reaches no field.
  Exec(db_, "UPDATE search_history SET id = 4294967297 WHERE id = 2");
  EXPECT_FALSE(table_.GetLastestRecord(latest, 7));
  // The count is still 1 and the id still 2 from the earlier lookup, so the row was refused before
  // the caller's conversion ran. Cut to 32 bits, 4294967297 would have become 1, the id of a
  // different row.
  EXPECT_EQ(latest.from_base, 1);
  EXPECT_EQ(latest.id_, 2);
}

// ------------------------------------------------------ the history update

TEST_F(SearchHistoryTest, EveryOutcomeRunsItsStatementsAndChangesOnlyItsRow) {
  // Each case gives user 7's rows before the call, the search and its bound, and then the expected
  // result, statement sequence and rows. Checking the sequence as well as the rows pins down which
  // rule decided and that the reads happen inside the transaction.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, long long>> before;
    SearchHistory rec;
    int max;
    bool result;
    std::vector<std::string> statements;
    std::vector<std::string> after;
  };
  const std::vector<std::pair<std::string, long long>> three = {
      {"alpha", 100}, {"beta", 200}, {"gamma", 300}};
  // The cases follow the order in which the rules apply: no user, no entries yet, keyword already
  // present, newest entry recent, history full, and otherwise an insert. Where two rules could
  // match, the earlier one wins. With three old entries and a new keyword, a bound of 3 overwrites
  // the oldest row, id 1, while a bound of 4 inserts.
  const std::vector<Case> cases = {
      {"no user",
       three,
       Search(0, "delta", kNow),
       10,
       false,
       {},
       {"1:alpha@100", "2:beta@200", "3:gamma@300"}},
      {"first entry",
       {},
       Search(7, "delta", kNow),
       10,
       true,
       {"BEGIN IMMEDIATE", "count", "insert", "COMMIT"},
       {"4:delta@1000000"}},
      {"first entry, bound 0",
       {},
       Search(7, "delta", kNow),
       0,
       true,
       {"BEGIN IMMEDIATE", "count", "insert", "COMMIT"},
       {"4:delta@1000000"}},
      {"keyword present",
       three,
       Search(7, "beta", 900),
       10,
       true,
       {"BEGIN IMMEDIATE", "count", "latest", "oldest", "count", "select", "update", "COMMIT"},
       {"1:alpha@100", "2:beta@900", "3:gamma@300"}},
      {"keyword present beats the two-second rule",
       {{"alpha", 100}, {"beta", kNow - 1}},
       Search(7, "alpha", kNow),
       1,
       true,
       {"BEGIN IMMEDIATE", "count", "latest", "oldest", "count", "select", "update", "COMMIT"},
       {"1:alpha@1000000", "2:beta@999999"}},
      {"newest entry recent",
       {{"alpha", 100}, {"beta", kNow - 1}},
       Search(7, "delta", kNow),
       10,
       true,
       {"BEGIN IMMEDIATE", "count", "latest", "oldest", "count", "update", "COMMIT"},
       {"1:alpha@100", "2:delta@1000000"}},
      {"two-second rule beats the bound",
       {{"alpha", 100}, {"beta", kNow}},
       Search(7, "delta", kNow),
       2,
       true,
       {"BEGIN IMMEDIATE", "count", "latest", "oldest", "count", "update", "COMMIT"},
       {"1:alpha@100", "2:delta@1000000"}},
      {"history full",
       three,
       Search(7, "delta", kNow),
       3,
       true,
       {"BEGIN IMMEDIATE", "count", "latest", "oldest", "count", "update", "COMMIT"},
       {"1:delta@1000000", "2:beta@200", "3:gamma@300"}},
      {"otherwise",
       three,
       Search(7, "delta", kNow),
       4,
       true,
       {"BEGIN IMMEDIATE", "count", "latest", "oldest", "count", "insert", "COMMIT"},
       {"1:alpha@100", "2:beta@200", "3:gamma@300", "7:delta@1000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnwick_test::ResetDatabase(db_);
    // User 7 is filled first and so gets ids from 1, and user 8 takes the next three. That
    // explains the inserted ids expected above: 4 when user 7 had no rows, 7 when it had three.
    Fill(7, c.before);
    // Another user with the same keywords and a recent entry: never read,
    // never changed.
    Fill(8, {{"alpha", kNow}, {"beta", 1}, {"delta", 2}});
    const std::vector<std::string> others = Entries(8);
    SearchHistory rec = c.rec;
    // The trace starts after the setup, so it holds only the statements of the update.
    tarnwick_test::StatementTrace trace;
    EXPECT_EQ(table_.UpdateWithTime(rec, c.max), c.result) << table_.LastError();
    EXPECT_EQ(trace.Take(), c.statements);
    EXPECT_EQ(Entries(7), c.after);
    EXPECT_EQ(Entries(8), others);
    EXPECT_EQ(rec.keyword_, c.rec.keyword_);
    EXPECT_EQ(rec.id_, 0) << "the operation does not modify its record";
    // This also holds for the case without a user: it returns false with no error text, unlike a
    // statement that failed.
    EXPECT_TRUE(table_.LastError().empty()) << table_.LastError();
  }
}

// The statements the history and the bookmarks keep are their table's: a
// table object on another table of the same form writes and reads that
// table only, whichever object ran first.
class OtherHistory : public SearchHistoryTable {
 public:
  // Only the table name differs from the base class, so a statement shared between objects
  // regardless of their table would show up as rows in the wrong table.
  OtherHistory() { table_name_ = "other_history"; }
};
class OtherBookmarks : public tarnwick::db::BookmarkTable {
 public:
  OtherBookmarks() { table_name_ = "other_bookmark"; }
};

TEST_F(SearchHistoryTest, KeptStatementsBelongToTheirTable) {
  Exec(db_,
       "CREATE TABLE other_history (id INTEGER PRIMARY KEY, uid BIGINT, keyword TEXT, "
       "create_time BIGINT); "
       "CREATE TABLE other_bookmark (id INTEGER PRIMARY KEY, uid BIGINT, name TEXT, "
       "keyword TEXT, criteria TEXT)");
  OtherHistory other;
  tarnwick::db::BookmarkTable bookmarks;
  OtherBookmarks other_bookmarks;
  // Every path of the update, on each table in turn.
  for (const auto& [keyword, time] : std::vector<std::pair<std::string, long long>>{
           {"a", 100}, {"b", 200}, {"a", 300}, {"c", kNow}, {"d", kNow}}) {
    SearchHistory mine = Search(7, keyword, time);
    // The added quote and the later second make the two tables' rows distinguishable, so a write
    // or read that reached the wrong table would be visible.
    SearchHistory theirs = Search(7, keyword + "'", time + 1);
    ASSERT_TRUE(table_.UpdateWithTime(mine, 3)) << table_.LastError();
    ASSERT_TRUE(other.UpdateWithTime(theirs, 3)) << other.LastError();
  }
  // With a bound of 3, "a" and "b" are inserted, the second "a" updates row 1 to 300, "c" is
  // inserted as row 3, and "d" then replaces "c" because that entry is zero seconds old.
  EXPECT_THAT(Entries(7), ElementsAre("1:a@300", "2:b@200", "3:d@1000000"));
  EXPECT_THAT(Rows(db_, "SELECT keyword || '@' || create_time FROM other_history ORDER BY id"),
              ElementsAre(ElementsAre("a'@301"), ElementsAre("b'@201"), ElementsAre("d'@1000001")));
  SearchHistory latest;
  ASSERT_TRUE(other.GetLastestRecord(latest, 7));
  EXPECT_EQ(latest.keyword_, "d'");
  ASSERT_TRUE(table_.GetOldestRecord(latest, 7));
  EXPECT_EQ(latest.keyword_, "b");

  ASSERT_TRUE(bookmarks.AddEntry(tarnwick_test::Mark(7, "n"))) << bookmarks.LastError();
  ASSERT_TRUE(other_bookmarks.AddEntry(tarnwick_test::Mark(7, "n"))) << other_bookmarks.LastError();
  ASSERT_TRUE(other_bookmarks.AddEntry(tarnwick_test::Mark(7, "m"))) << other_bookmarks.LastError();
  ASSERT_TRUE(bookmarks.DelEntry(7, "n"));
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 0);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM other_bookmark"), 2);
  // An empty name deletes all of the user's bookmarks, here both "n" and "m".
  ASSERT_TRUE(other_bookmarks.DelEntry(7, ""));
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM other_bookmark"), 0);
}

// A table's name goes into the text of every kept statement: one that is
// no plain identifier is refused by each operation, before any statement.
TEST_F(SearchHistoryTest, KeptStatementsRefuseATableNameThatIsNoIdentifier) {
  struct Renamed : SearchHistoryTable {
    // Spliced into a query, this name would still give valid SQL that matches no row, with the
    // rest commented out. Without a check of the name, the calls could look like successful
    // lookups in an empty table.
    Renamed() { table_name_ = "search_history WHERE 0; --"; }
  };
  struct RenamedBookmarks : tarnwick::db::BookmarkTable {
    RenamedBookmarks() { table_name_ = "bookmark WHERE 0; --"; }
  };
  struct RenamedConfig : tarnwick::db::ConfigTable {
    RenamedConfig() { table_name_ = "config WHERE 0; --"; }
  };
  Fill(7, {{"alpha", 100}});
  Renamed history;
  SearchHistory rec = Search(7, "beta", kNow);
  tarnwick_test::StatementTrace trace;
  EXPECT_FALSE(history.UpdateWithTime(rec, 10));
  EXPECT_THAT(history.LastError(), testing::HasSubstr("invalid table name"));
  EXPECT_FALSE(history.GetLastestRecord(rec, 7));
  EXPECT_THAT(history.LastError(), testing::HasSubstr("invalid table name"));
  RenamedBookmarks bookmarks;
  EXPECT_FALSE(bookmarks.AddEntry(tarnwick_test::Mark(7, "n")));
  EXPECT_THAT(bookmarks.LastError(), testing::HasSubstr("invalid table name"));
  EXPECT_FALSE(bookmarks.DelEntry(7, "n"));
  EXPECT_THAT(bookmarks.LastError(), testing::HasSubstr("invalid table name"));
  RenamedConfig config;
  // GetVersion has no separate failure result: 0 comes back and only LastError tells why.
  EXPECT_EQ(config.GetVersion(), 0);
  EXPECT_THAT(config.LastError(), testing::HasSubstr("invalid table name"));
  for (const std::string& statement : trace.Take()) {
    // A transaction may be opened and rolled back, but no statement containing the table name may
    // run.
    EXPECT_THAT(statement, testing::AnyOf("BEGIN IMMEDIATE", "ROLLBACK")) << "ran " << statement;
  }
  EXPECT_THAT(Entries(7), ElementsAre("1:alpha@100"));
}

TEST_F(SearchHistoryTest, TwoSecondRuleAtItsBoundaries) {
  struct Case {
    long long newest_age;  // seconds before the clock; negative is the future
    bool folded;
  };
  // An age of up to 2 seconds folds and 3 does not: 1000000 - 999998 = 2 replaces the newest row,
  // 1000000 - 999997 = 3 adds one. Entries dated in the future fold however far ahead they are, so
  // the age is compared with its sign.
  for (const Case& c : std::vector<Case>{{0, true},
                                         {1, true},
                                         {2, true},
                                         {3, false},
                                         {100, false},
                                         {-1, true},
                                         {-100000, true}}) {
    tarnwick_test::ResetDatabase(db_);
    Fill(7, {{"old", 10}, {"newest", kNow - c.newest_age}});
    SearchHistory rec = Search(7, "new", 5);  // the rule reads the clock, not rec's time
    ASSERT_TRUE(table_.UpdateWithTime(rec, 100));
    EXPECT_EQ(Entries(7).size(), c.folded ? 2u : 3u) << "age " << c.newest_age;
    // Row 2 is the newest entry. Folding rewrites it in place with the new keyword and the
    // record's own time of 5; otherwise it stays as it was and the search becomes row 3.
    EXPECT_EQ(Entries(7)[1],
              c.folded ? "2:new@5" : "2:newest@" + std::to_string(kNow - c.newest_age));
  }
}

TEST_F(SearchHistoryTest, TimesPast2038) {
  const long long later = 4102444800LL;  // 2100-01-01
  // This time is above 2147483647, so a 32-bit time anywhere in the clock reading, the comparison
  // or the storage would break the results below.
  tarnwick_test::SetClock(later);
  SearchHistory first = Search(7, "a", later - 10);
  ASSERT_TRUE(table_.UpdateWithTime(first, 10));
  // The newest entry is 10 seconds old by the clock, so this one is inserted. The next search
  // finds "b" at age zero and replaces it.
  SearchHistory recent = Search(7, "b", later);
  ASSERT_TRUE(table_.UpdateWithTime(recent, 10));
  EXPECT_THAT(Entries(7), ElementsAre("1:a@4102444790", "2:b@4102444800"));
  SearchHistory fold = Search(7, "c", later + 1);
  ASSERT_TRUE(table_.UpdateWithTime(fold, 10));
  EXPECT_THAT(Entries(7), ElementsAre("1:a@4102444790", "2:c@4102444801"));
}

TEST_F(SearchHistoryTest, BoundOfZeroOrLessKeepsOneEntry) {
  // The last value is the smallest int, written as a subtraction because 2147483648 alone does not
  // fit in an int.
  for (int max : {0, -1, -2147483647 - 1}) {
    tarnwick_test::ResetDatabase(db_);
    // The first search is inserted whatever the bound. The next two find one entry, which already
    // reaches a bound of 0 or less, and overwrite it, so row 1 ends as "k300".
    for (long long t : {100, 200, 300}) {
      SearchHistory rec = Search(7, "k" + std::to_string(t), t);
      ASSERT_TRUE(table_.UpdateWithTime(rec, max));
    }
    EXPECT_THAT(Entries(7), ElementsAre("1:k300@300")) << max;
  }
}

TEST_F(SearchHistoryTest, FullHistoryOverwritesTheOldestAndKeepsIds) {
  Fill(7, {{"alpha", 100}, {"beta", 200}, {"gamma", 300}});
  SearchHistory delta = Search(7, "delta", 400);
  ASSERT_TRUE(table_.UpdateWithTime(delta, 3));
  EXPECT_THAT(Entries(7), ElementsAre("1:delta@400", "2:beta@200", "3:gamma@300"));
  SearchHistory beta = Search(7, "beta", 500);
  // The history is still full, but "beta" is already in it, so row 2 just gets the new time and
  // the oldest entry, "gamma", is not overwritten.
  ASSERT_TRUE(table_.UpdateWithTime(beta, 3));
  EXPECT_THAT(Entries(7), ElementsAre("1:delta@400", "2:beta@500", "3:gamma@300"));
}

// A lower bound never deletes rows. Each new search overwrites the oldest entry, so five entries
// remain five under a bound of 3, and rows 1, 2 and 3 are replaced in turn.
TEST_F(SearchHistoryTest, LoweredBoundKeepsTheHistorySize) {
  Fill(7, {{"a", 100}, {"b", 200}, {"c", 300}, {"d", 400}, {"e", 500}});
  for (long long t : {600, 700, 800}) {
    SearchHistory rec = Search(7, "n" + std::to_string(t), t);
    ASSERT_TRUE(table_.UpdateWithTime(rec, 3));
  }
  EXPECT_THAT(Entries(7),
              ElementsAre("1:n600@600", "2:n700@700", "3:n800@800", "4:d@400", "5:e@500"));
}

TEST_F(SearchHistoryTest, AnInvalidSearchIsRefusedOnEveryPathBeforeAnyStatement) {
  for (const bool has_entries : {false, true}) {
    SCOPED_TRACE(has_entries ? "fold, keyword and overwrite paths" : "first entry");
    tarnwick_test::ResetDatabase(db_);
    // With "a" stored at kNow, the empty and the overlong keyword would meet the two-second rule
    // and the "a" with time 0 the keyword rule, so the refusal is checked ahead of those paths
    // too.
    if (has_entries) Fill(7, {{"a", kNow}});
    const std::vector<std::string> before = Entries(7);
    for (const SearchHistory& rec :
         {Search(7, "", kNow), Search(7, "a", 0),
          Search(7, std::string(SearchHistory::kMaxKeywordBytes + 1, 'k'), kNow)}) {
      SearchHistory copy = rec;
      tarnwick_test::StatementTrace trace;
      tarnwick_test::ClearSyslog();
      // An invalid keyword or time throws, whereas a zero uid or a failed statement makes the call
      // return false.
      EXPECT_THAT([&] { table_.UpdateWithTime(copy, 10); }, ThrowsError(Error::kInvalidRecord));
      EXPECT_THAT(trace.Take(), IsEmpty());
      // The line log readers match for a record that may not be written.
      ASSERT_EQ(tarnwick_test::SyslogLines().size(), 1u);
      EXPECT_THAT(tarnwick_test::SyslogLines()[0].text,
                  ::testing::HasSubstr(" Failed [(ind != i_ok || !object.IsValid())], reason: "));
    }
    EXPECT_EQ(Entries(7), before);
  }
  // A keyword of exactly kMaxKeywordBytes is still accepted; the one refused above is a single
  // byte longer.
  SearchHistory at_bound = Search(7, std::string(SearchHistory::kMaxKeywordBytes, 'k'), kNow);
  EXPECT_TRUE(table_.UpdateWithTime(at_bound, 10)) << table_.LastError();
}

// A count that fails is no empty history: inserting then would pass the
// bound.
TEST_F(SearchHistoryTest, AFailedCountEndsTheUpdate) {
  Fill(7, {{"a", 100}, {"b", 200}});
  for (int failing : {1, 2}) {  // the user's entries, then the keyword's
    SCOPED_TRACE(failing);
    tarnwick_test::StatementTrace trace(tarnwick_test::InterruptCount(failing));
    SearchHistory rec = Search(7, "c", 300);
    // Had the first failed count been taken as zero, the update would have inserted a third row
    // past the bound of 2. Had the second been taken as zero, "c" would have overwritten an entry
    // on the strength of an unknown answer.
    EXPECT_FALSE(table_.UpdateWithTime(rec, 2));
    EXPECT_THAT(table_.LastError(), ::testing::HasSubstr("interrupted"));
    EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM search_history WHERE uid = 7"), 2);
  }
}

TEST_F(SearchHistoryTest, FailedStatementsEndTheUpdate) {
  Exec(db_, "DROP TABLE search_history");
  SearchHistory rec = Search(7, "a", kNow);
  EXPECT_FALSE(table_.UpdateWithTime(rec, 10));
  EXPECT_THAT(table_.LastError(), ::testing::HasSubstr("no such table"));
}

// An update finds its target by the id it read back, so an id that does not fit in 32 bits has to
// stop the call. Cut short, 4294967297 would become 1 and the write would land on user 8's row.
TEST_F(SearchHistoryTest, IdsBeyond32BitsFailTheUpdateInsteadOfWritingAnotherRow) {
  // Another program's rows: SQLite gives the next row the largest id plus
  // one, so one large id moves every later one past 32 bits.
  for (const char* id : {"2147483648", "4294967297"}) {
    SCOPED_TRACE(id);
    tarnwick_test::ResetDatabase(db_);
    Fill(8, {{"other", 500}});  // id 1, which 4294967297 would become
    Exec(db_, std::string("INSERT INTO search_history (id, uid, keyword, create_time) VALUES (") +
                  id + ", 7, 'alpha', 100)");
    const std::vector<std::string> before = Entries(7);
    for (const char* keyword : {"alpha", "beta"}) {  // the keyword rule, the oldest overwritten
      SearchHistory rec = Search(7, keyword, kNow);
      // The bound of 1 is already reached, so "beta" goes to the overwrite of the oldest entry,
      // while "alpha" goes to the row with its keyword. Both need the id that cannot be read.
      EXPECT_FALSE(table_.UpdateWithTime(rec, 1)) << keyword;
      EXPECT_THAT(table_.LastError(), ::testing::HasSubstr("Value outside of allowed range"));
    }
    EXPECT_EQ(Entries(7), before);
    EXPECT_THAT(Entries(8), ElementsAre("1:other@500"));
    // A lookup that fails leaves the caller's record as it was.
    SearchHistory kept = Search(9, "kept", 5);
    kept.id_ = 55;
    EXPECT_FALSE(table_.GetLastestRecord(kept, 7));
    EXPECT_EQ(kept.id_, 55);
    EXPECT_EQ(kept.uid_, 9u);
    EXPECT_EQ(kept.keyword_, "kept");
  }
  // Ids that fit still read, the largest included.
  tarnwick_test::ResetDatabase(db_);
  Exec(db_,
       "INSERT INTO search_history (id, uid, keyword, create_time) VALUES (2147483647, 7, 'a', 1)");
  SearchHistory rec;
  ASSERT_TRUE(table_.GetOldestRecord(rec, 7)) << table_.LastError();
  EXPECT_EQ(rec.id_, 2147483647);
}

// SQLite gives a new row the largest id plus one: after a stored row at
// the largest id the library reads, no insert may create one it cannot.
TEST_F(SearchHistoryTest, NoInsertCreatesAnIdBeyond32Bits) {
  Exec(db_,
       "INSERT INTO search_history (id, uid, keyword, create_time) VALUES (2147483647, 8, 'b', 1)");
  for (const long long time : {kNow, kNow - 100}) {  // the first entry; then one more
    SearchHistory rec = Search(7, "a" + std::to_string(time), time);
    EXPECT_FALSE(table_.UpdateWithTime(rec, 10));
    EXPECT_THAT(table_.LastError(), ::testing::HasSubstr("the new row's id 2147483648 is beyond "
                                                         "2147483647, the largest this library "
                                                         "reads, so nothing was stored"));
    // Nothing of the refused insert stays, so user 7 has no entries at the start of the second
    // pass either.
    EXPECT_THAT(Entries(7), IsEmpty());
  }
  SearchHistory other;
  EXPECT_TRUE(table_.GetLastestRecord(other, 8)) << table_.LastError();
  EXPECT_EQ(other.id_, 2147483647);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM search_history"), 1);
}

// A file whose search_history.id is a plain INTEGER, not the table's
// INTEGER PRIMARY KEY: new rows get no id and read as id 0, so every update
// of a row read back matches none. Such an update is a failure, not a
// search stored.
TEST_F(SearchHistoryTest, AnUpdateThatChangesNoRowIsAFailure) {
  struct Case {
    const char* rule;
    long long first_time;
    SearchHistory second;
    int max;
  };
  // Each case leads the second search to a different rule that updates a row: folding into an
  // entry of age zero, the keyword already stored, and a bound of 1 already reached.
  const std::vector<Case> cases = {
      {"within two seconds of the newest", kNow, Search(7, "beta", kNow), 10},
      {"the same keyword", kNow - 100, Search(7, "alpha", kNow), 10},
      {"at the bound", kNow - 100, Search(7, "beta", kNow), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Dropping a table also drops its indexes in SQLite, so the same index names can be created
    // again in each round.
    Exec(db_,
         "DROP TABLE search_history;"
         "CREATE TABLE search_history (id INTEGER, uid BIGINT, keyword TEXT, create_time BIGINT);"
         "CREATE INDEX search_history_uid_time ON search_history (uid, create_time);"
         "CREATE UNIQUE INDEX search_history_uid_keyword ON search_history (uid, keyword);");
    SearchHistory first = Search(7, "alpha", c.first_time);
    // The first search succeeds, since an insert does not need the id. Its NULL id only matters
    // once a later update reads it as 0 and looks for a row with that id.
    ASSERT_TRUE(table_.UpdateWithTime(first, c.max)) << table_.LastError();
    SearchHistory second = c.second;
    EXPECT_FALSE(table_.UpdateWithTime(second, c.max));
    EXPECT_THAT(table_.LastError(), ::testing::HasSubstr("has the id 0 read from it, so the search "
                                                         "was not stored"));
    // The first entry must remain exactly as it was stored, with its own keyword and time.
    EXPECT_EQ(Rows(db_, "SELECT keyword || '@' || create_time FROM search_history"),
              (std::vector<tarnwick_test::Row>{{"alpha@" + std::to_string(c.first_time)}}));
  }
}

TEST_F(SearchHistoryTest, AFailedWriteRollsBackAndReleasesTheLock) {
  Fill(7, {{"alpha", 100}});
  // The write fails after the reads: nothing of the call stays, and the
  // lock is free for the next writer.
  Exec(db_,
       "CREATE TRIGGER refuse BEFORE UPDATE ON search_history BEGIN SELECT RAISE(ABORT, "
       "'refused'); END");
  SearchHistory rec = Search(7, "beta", kNow);
  // The bound of 1 makes this search overwrite "alpha", so the write is an UPDATE, the only kind
  // of statement the trigger refuses.
  EXPECT_FALSE(table_.UpdateWithTime(rec, 1));
  EXPECT_THAT(table_.LastError(), ::testing::HasSubstr("refused"));
  // An empty string means that the statement ran. Dropping a trigger is itself a write, so it
  // would not get through if the failed call still held the lock.
  EXPECT_EQ(tarnwick_test::TryExec(db_, "DROP TRIGGER refuse"), "");
  EXPECT_THAT(Entries(7), ElementsAre("1:alpha@100"));
  EXPECT_TRUE(table_.UpdateWithTime(rec, 1)) << table_.LastError();
  EXPECT_THAT(Entries(7), ElementsAre("1:beta@1000000"));
}

TEST_F(SearchHistoryTest, TheSchemaKeepsAKeywordOncePerUserUnderARace) {
  Fill(7, {{"alpha", 100}});
  // What a second process's insert would do after both counted no "alpha".
  EXPECT_FALSE(table_.Insert(Search(7, "alpha", 200)));
  EXPECT_THAT(table_.LastError(), ::testing::HasSubstr("UNIQUE"));
  // The index covers the user as well as the keyword, so another user may store the same word.
  EXPECT_TRUE(table_.Insert(Search(8, "alpha", 200)));
  EXPECT_THAT(Entries(7), ElementsAre("1:alpha@100"));
}

}  // namespace
