// Suggestions from a user's history by prefix, and its removal by age.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/search_history.h"
#include "db/session.h"
#include "support.h"

namespace {

using tarnwick::db::SearchHistory;
using tarnwick::db::SearchHistoryTable;
using tarnwick_test::Exec;
using tarnwick_test::QueryInt;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// The id isn't given here, so the order of the entries in the vector decides it, and with it the
// order of entries that share a time.
struct Entry {
  unsigned int uid;
  std::string keyword;
  long long time;
};

// Rows go in through a raw connection to db_, while listings and removals go through table_, so
// what the tests expect doesn't rest on the class under test to store it.
class SuggestTest : public tarnwick_test::DatabaseTest {
 protected:
  // Stores `entries` as they are, each value bound: keywords hold quotes,
  // NUL-free bytes of any value and invalid UTF-8.
  void Store(const std::vector<Entry>& entries) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  raw, "INSERT INTO search_history (uid, keyword, create_time) VALUES (?, ?, ?)",
                  -1, &st, nullptr),
              SQLITE_OK);
    // Declared after `db`, so it is destroyed first: sqlite3_close refuses a connection that still
    // has an unfinalized statement.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, &sqlite3_finalize);
    for (const Entry& e : entries) {
      // Bound as 64 bits because a uid goes up to 4294967295, which a signed 32-bit bind would
      // turn into -1.
      sqlite3_bind_int64(st, 1, e.uid);
      // The length is passed rather than -1, so the bytes are taken as counted, and a keyword
      // needn't be valid text.
      sqlite3_bind_text(st, 2, e.keyword.data(), static_cast<int>(e.keyword.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, e.time);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw);
      // A stepped statement must be reset before it is bound again; without this the binds for the
      // next entry are refused as misuse.
      sqlite3_reset(st);
    }
  }

  // Returns the keywords in the order Suggest gives them. A limit of 0 asks for the default
  // number. The checks are EXPECTs because ASSERT can't be used in a function that returns a
  // value, so after a failure the caller still gets what was listed.
  std::vector<std::string> Keywords(unsigned int uid, const std::string& prefix, int limit = 0) {
    std::vector<SearchHistory> out;
    EXPECT_TRUE(table_.Suggest(out, uid, prefix, limit)) << table_.LastError();
    std::vector<std::string> keywords;
    for (const SearchHistory& rec : out) {
      EXPECT_EQ(rec.uid_, uid);
      keywords.push_back(rec.keyword_);
    }
    return keywords;
  }

  SearchHistoryTable table_;
};

// ------------------------------------------------------------ suggestions

TEST_F(SuggestTest, PrefixIsLiteralAndByteExact) {
  // Most keywords have a near neighbour that a wrong match would bring in: "axb" if the underscore
  // of "a_" were a wildcard, "100x" likewise for the percent sign, "Abc" if case were folded. A
  // hex escape takes all the hex digits after it, so the letter that follows one must not be a to
  // f.
  const std::vector<std::string> keywords = {"100%",
                                             "100x",
                                             "a_b",
                                             "axb",
                                             "a\\b",
                                             "a\\\\b",
                                             "it's",
                                             "its",
                                             "ab",
                                             "abc",
                                             "Abc",
                                             "ABC",
                                             "b",
                                             "\xff",
                                             "\xff\xff",
                                             "\xff\x01",
                                             "\xfe\xff",
                                             "\xfe",
                                             "a\xff",
                                             "a\xff\xffz",
                                             "a\xff\x80",
                                             "a\x7f",
                                             "\xc3\xa9t",
                                             "e\xcc\x81t",
                                             "\xc3\xa9",
                                             "\xe6\x97\xa5\xe6\x9c\xac",
                                             "\xe6\x97\xa5",
                                             "\xe6\x97\xa6",
                                             "[x]*?",
                                             "%",
                                             "\"q\"",
                                             "a%b",
                                             "a%"};
  std::vector<Entry> entries;
  // Times rise by one per row, so user 7 gets 1001, 1003 and so on, and none are equal. Newest
  // first is therefore the keyword list read backwards, which is what the empty prefix expects at
  // the end, cut to the default number.
  long long t = 1000;
  for (const std::string& k : keywords) {
    entries.push_back({7, k, ++t});
    // Another user with the same keywords is never suggested.
    entries.push_back({8, k, ++t});
  }
  Store(entries);

  struct Case {
    std::string prefix;
    std::vector<std::string> expected;
  };
  // The prefix "a\xff" shows the carry: the least string above everything it begins is "b", which
  // is stored as well and must stay out. For "\xff" no such string exists, so the range is open at
  // the top and still must not let in "\xfe\xff".
  const std::vector<Case> cases = {
      {"100%", {"100%"}},
      {"a_", {"a_b"}},
      {"a%", {"a%b", "a%"}},
      {"%", {"%"}},
      {"a\\", {"a\\b", "a\\\\b"}},
      {"it'", {"it's"}},
      {"\"", {"\"q\""}},
      {"[x]", {"[x]*?"}},
      {"ab", {"ab", "abc"}},  // no case folding
      {"A", {"Abc", "ABC"}},
      {"abcd", {}},
      // The end of the byte range: no upper bound, or a carry past 0xff.
      {"\xff", {"\xff", "\xff\xff", "\xff\x01"}},
      {"\xff\xff", {"\xff\xff"}},
      {"\xfe", {"\xfe\xff", "\xfe"}},
      {"a\xff", {"a\xff", "a\xff\xffz", "a\xff\x80"}},
      {"a\xff\xff", {"a\xff\xffz"}},
      {"a\x7f", {"a\x7f"}},
      // Multi-byte UTF-8, matched by bytes: a partial character matches
      // the characters it begins, and a decomposed accent is another text.
      {"\xc3\xa9", {"\xc3\xa9t", "\xc3\xa9"}},
      {"\xc3", {"\xc3\xa9t", "\xc3\xa9"}},
      {"e", {"e\xcc\x81t"}},
      {"\xe6\x97\xa5", {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5"}},
      {"\xe6\x97", {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5", "\xe6\x97\xa6"}},
  };
  for (const Case& c : cases) {
    // The largest limit is asked for so that no match is cut off, and order is ignored here; the
    // next test covers both.
    EXPECT_THAT(Keywords(7, c.prefix, SearchHistoryTable::kMaxSuggestions),
                UnorderedElementsAreArray(c.expected))
        << "prefix '" << c.prefix << "'";
  }
  // An empty prefix: the most recent searches, whatever they begin with.
  EXPECT_THAT(Keywords(7, ""),
              ElementsAre("a%", "a%b", "\"q\"", "%", "[x]*?", "\xe6\x97\xa6", "\xe6\x97\xa5",
                          "\xe6\x97\xa5\xe6\x9c\xac", "\xc3\xa9", "e\xcc\x81t"));
  // A user without history gets an empty list and success, not an error.
  EXPECT_THAT(Keywords(9, ""), IsEmpty());
}

TEST_F(SuggestTest, NewestFirstEqualTimesByIdAndTheLimit) {
  // Ids follow the order of storing: "t2" (id 3) and "t1" (id 2) share a
  // time, as do the 120 entries of user 5 that follow.
  std::vector<Entry> entries = {{4, "t0", 50}, {4, "t1", 90}, {4, "t2", 90}, {4, "t3", 70}};
  // More entries than the largest limit, so a capped request is seen to stop at the cap and not at
  // the end of the data.
  for (int i = 0; i < 120; ++i) entries.push_back({5, "k" + std::to_string(i), 10});
  Store(entries);

  // Times are 90, 90, 70 and 50. The tie at 90 goes to the higher id, so "t2" precedes "t1", and a
  // limit of 2 keeps the front of that same order.
  EXPECT_THAT(Keywords(4, "t"), ElementsAre("t2", "t1", "t3", "t0"));
  EXPECT_THAT(Keywords(4, "t", 2), ElementsAre("t2", "t1"));

  std::vector<std::string> newest;  // by id, descending
  // All of user 5's times are 10, so the id alone decides and "k119", stored last, comes first.
  for (int i = 119; i >= 0; --i) newest.push_back("k" + std::to_string(i));
  // `n` must not exceed the 120 names in `newest`, or the end iterator runs past them.
  const auto first = [&newest](int n) {
    return std::vector<std::string>(newest.begin(), newest.begin() + n);
  };
  struct Case {
    int limit;
    int given;
  };
  // Zero and negative limits mean the default, 1 to 100 are taken as given, and 101 or 1 << 30 are
  // cut to the maximum without an error.
  for (const Case& c : std::vector<Case>{{0, SearchHistoryTable::kDefaultSuggestions},
                                         {-3, SearchHistoryTable::kDefaultSuggestions},
                                         {1, 1},
                                         {100, 100},
                                         {101, SearchHistoryTable::kMaxSuggestions},
                                         {1 << 30, SearchHistoryTable::kMaxSuggestions}}) {
    EXPECT_THAT(Keywords(5, "k", c.limit), ElementsAreArray(first(c.given))) << c.limit;
  }
}

TEST_F(SuggestTest, ReadsTheUsersIndexes) {
  std::vector<std::string> selects;
  {
    // The trace lives in a block of its own, so recording has ended before the plans are asked
    // for. It passes on the SQL text with its placeholders, not the bound values.
    tarnwick_test::StatementTrace trace([&selects](const std::string& sql) {
      if (sql.rfind("SELECT", 0) == 0) selects.push_back(sql);
    });
    std::vector<SearchHistory> out;
    ASSERT_TRUE(table_.Suggest(out, 7, "ab"));
    ASSERT_TRUE(table_.Suggest(out, 7, "\xff"));
    ASSERT_TRUE(table_.Suggest(out, 7, ""));
  }
  // Each call must send one SELECT, in the order of the calls, since the indexes into `selects`
  // below rely on it.
  ASSERT_EQ(selects.size(), 3u);
  const auto plan = [this](const std::string& sql) {
    std::string text;
    for (const auto& row : tarnwick_test::Rows(db_, "EXPLAIN QUERY PLAN " + sql)) {
      // The last column of EXPLAIN QUERY PLAN is the readable detail, such as which index is used.
      // The placeholders can stay unbound, as the statement is only planned.
      text += *row.back() + "\n";
    }
    return text;
  };
  // A prefix: a range of the (uid, keyword) index; only the entries in it
  // are sorted.
  for (int i : {0, 1}) {
    const std::string p = plan(selects[i]);
    // The text stops before the closing parenthesis on purpose: "ab" may add an upper bound after
    // `keyword>?`, while "\xff" has none.
    EXPECT_THAT(p, HasSubstr("USING INDEX search_history_uid_keyword (uid=? AND keyword>?"))
        << selects[i];
    EXPECT_THAT(p, Not(HasSubstr("SCAN"))) << p;
  }
  // None: the (uid, create_time) index read backwards, nothing sorted.
  const std::string p = plan(selects[2]);
  // Here the parenthesis is closed, so uid is the only constraint on the index. A sort would show
  // up in the plan as a temporary b-tree.
  EXPECT_THAT(p, HasSubstr("USING INDEX search_history_uid_time (uid=?)")) << p;
  EXPECT_THAT(p, Not(HasSubstr("SCAN"))) << p;
  EXPECT_THAT(p, Not(HasSubstr("TEMP B-TREE"))) << p;
}

// The tie-break's clause: a second column only after a first, each checked.
TEST_F(SuggestTest, ThenByFollowsOrderBy) {
  const pelldbquery::Session& session = tarnwick::db::DBSession::Instance().session_;
  int n = 0;
  pelldbquery::SelectQuery alone(session, SearchHistoryTable::kTableName);
  alone.ThenBy("id", pelldbquery::SelectBase::kDescending).Into("COUNT(*)", n);
  // The bad call doesn't stop the chain; the error is kept and comes out when the query is
  // executed.
  EXPECT_FALSE(alone.Execute());
  EXPECT_THAT(alone.GetError(), HasSubstr("ThenBy('id') without OrderBy()"));
  pelldbquery::SelectQuery spliced(session, SearchHistoryTable::kTableName);
  spliced.OrderBy("uid", pelldbquery::SelectBase::kAscending)
      .ThenBy("id; DROP TABLE config", pelldbquery::SelectBase::kAscending)
      .Into("COUNT(*)", n);
  EXPECT_FALSE(spliced.Execute());
  EXPECT_THAT(spliced.GetError(), HasSubstr("invalid column name"));
  // The row in config can still be counted, so the text after the semicolon never ran as SQL.
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM config"), 1);
}

TEST_F(SuggestTest, Failures) {
  Store({{7, "alpha", 10}});
  // Starts with two elements to show that a refused call empties the list too, rather than leaving
  // old results in it.
  std::vector<SearchHistory> out(2);
  EXPECT_FALSE(table_.Suggest(out, 0, "a"));
  EXPECT_THAT(out, IsEmpty());

  // A stored user id beyond 32 bits cannot be read: the listing fails.
  Exec(db_,
       "INSERT INTO search_history (uid, keyword, create_time) VALUES (7, 'alps', 5);"
       "UPDATE search_history SET uid = 7, id = 4294967296 WHERE keyword = 'alps'");
  // The row's id becomes 4294967296, which is 2^32 and one more than 32 bits hold. "alpha" (time
  // 10) is newer than "alps" (time 5), so it is read first and stays in the list when the second
  // row fails.
  EXPECT_FALSE(table_.Suggest(out, 7, "al"));
  EXPECT_THAT(table_.LastError(), Not(IsEmpty()));
  EXPECT_THAT(out, ElementsAre(::testing::Field(&SearchHistory::keyword_, "alpha")));

  Exec(db_, "ALTER TABLE search_history RENAME TO elsewhere");
  // `out` still holds "alpha" from the call before, so finding it empty shows that it is cleared
  // even when the query can't be prepared.
  EXPECT_FALSE(table_.Suggest(out, 7, "a"));
  EXPECT_THAT(table_.LastError(), HasSubstr("no such table"));
  EXPECT_THAT(out, IsEmpty());
}

// ------------------------------------------------------------ retention

TEST_F(SuggestTest, PruneKeepsWhatIsMadeAtTheBound) {
  // The times stand on both sides of the bound 100 and on it. The bound itself is kept: 99 goes,
  // 100 and 101 stay.
  Store({{7, "a", 99},
         {7, "b", 100},
         {7, "c", 101},
         {7, "old", -5},
         {8, "a", 99},
         {8, "b", 100},
         {4294967295u, "z", 1}});
  // Without a time the row is older than no bound, since a comparison with NULL is not true. It
  // outlives both prunes and is listed last.
  Exec(db_, "INSERT INTO search_history (uid, keyword) VALUES (7, 'no time')");
  const auto count = [this](unsigned int uid) {
    return QueryInt(db_, "SELECT COUNT(*) FROM search_history WHERE uid = " + std::to_string(uid));
  };

  // Starts at -1 so that a count of 0 or more can only have been written by the call.
  int removed = -1;
  ASSERT_TRUE(table_.PruneBefore(7, 100, removed)) << table_.LastError();
  EXPECT_EQ(removed, 2);  // 99 and -5
  EXPECT_THAT(Keywords(7, ""), ElementsAre("c", "b", "no time"));
  EXPECT_EQ(count(8), 2);
  ASSERT_TRUE(table_.PruneBefore(7, 100, removed));
  EXPECT_EQ(removed, 0);

  // User 0 is refused, and is not taken to mean all users. Of the 8 rows stored, 2 have gone, so 6
  // must remain.
  EXPECT_FALSE(table_.PruneBefore(0, 1000, removed));
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM search_history"), 6);

  // Moving the bound to 101 now takes the rows made at 100 as well, for all users: 4 of the 6 go,
  // leaving user 7's "c" and the row without a time.
  ASSERT_TRUE(table_.PruneAllBefore(101, removed)) << table_.LastError();
  EXPECT_EQ(removed, 4);  // 7's b, 8's a and b, the last user's z
  EXPECT_THAT(Keywords(7, ""), ElementsAre("c", "no time"));
  EXPECT_EQ(count(8), 0);
  EXPECT_EQ(count(4294967295u), 0);
}

TEST_F(SuggestTest, FailedPruneRemovesNothing) {
  Store({{7, "a", 1}, {7, "b", 2}, {7, "c", 3}, {8, "d", 1}});
  // The table's own rule refuses the second row's removal, after the
  // first has gone within the statement.
  Exec(db_,
       "CREATE TRIGGER keep BEFORE DELETE ON search_history WHEN OLD.keyword = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'b is kept'); END");
  int removed = -1;
  EXPECT_FALSE(table_.PruneBefore(7, 10, removed));
  EXPECT_THAT(table_.LastError(), HasSubstr("b is kept"));
  // The count is 0 and not 1, although "a" was deleted before the trigger fired: ABORT undoes what
  // the statement had done so far.
  EXPECT_EQ(removed, 0);
  EXPECT_FALSE(table_.PruneAllBefore(10, removed));
  EXPECT_EQ(removed, 0);
  // All four rows have times below 10 and would have gone, so a count of 4 shows that both failed
  // calls were undone in full.
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM search_history"), 4);
}

}  // namespace
