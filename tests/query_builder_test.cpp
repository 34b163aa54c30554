// The query builder on real SQLite files: opening, binding, clauses and
// the refusal of anything that is not a plain identifier.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>

#include "db/search_history.h"
#include "platform/pelldbquery.h"
#include "support.h"

namespace {

using pelldbquery::Condition;
using pelldbquery::DeleteQuery;
using pelldbquery::InsertQuery;
using pelldbquery::SelectBase;
using pelldbquery::SelectQuery;
using pelldbquery::Session;
using pelldbquery::UpdateQuery;
using tarnwick::db::SearchHistory;
using tarnwick_test::Exec;
using tarnwick_test::Rows;

// Gives each test a reset database and an open session on it. The tests seed and read back rows
// through path_ with the support helpers and use session_ for the builder, so most results are
// checked without relying on the builder itself.
class QueryBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnwick_test::ResetDatabase(path_);
    // Opened only after the reset, since opening a path that does not exist is refused.
    session_.emplace(Session::SQLite(path_));
    ASSERT_TRUE(session_->Good());
  }

  int Count(const Condition& cond, const std::string& table = "search_history") {
    SelectQuery query(*session_, table);
    // No count can be -1, so a query that fails or stores nothing cannot pass for an empty result.
    int n = -1;
    query.Where(cond).Into("COUNT(*)", n);
    EXPECT_TRUE(query.Execute()) << query.GetError();
    return n;
  }

  const std::string path_ = "builder.db";
  // Optional because the session can be made only in SetUp(), once the file is there.
  std::optional<Session> session_;
};

TEST(SessionOpen, RefusesWhatIsNotAnExistingDatabase) {
  ::mkdir("a-directory", 0700);
  std::ofstream("random.db") << "this is not an SQLite database, only some text in a file";
  // Creates an empty file, so this path is not refused merely for being absent.
  std::ofstream("quote\"name.db");
  for (const std::string path :
       {"missing.db", "no-such-dir/x.db", "a-directory", "random.db", "quote\"name.db", ""}) {
    // A refused path comes back as a session that is not Good(), not as an exception, so the loop
    // needs no try block.
    Session session = Session::SQLite(path);
    EXPECT_FALSE(session.Good()) << path;
  }
  // Opening never creates the file behind the caller's back.
  struct stat st;
  EXPECT_NE(::stat("missing.db", &st), 0);
}

TEST(SessionOpen, GoodUntilDisconnected) {
  tarnwick_test::ResetDatabase("path with spaces.db");
  Session session = Session::SQLite("path with spaces.db");
  ASSERT_TRUE(session.Good());
  session.Disconnect();
  EXPECT_FALSE(session.Good());
  // A query can still be built on a disconnected session. The failure shows up in Execute() as
  // false with a text, and nothing is thrown.
  SelectQuery query(session, "config");
  int n = 0;
  query.Into("COUNT(*)", n);
  EXPECT_FALSE(query.Execute());
  EXPECT_FALSE(query.GetError().empty());
}

// The two large values sit at the edges of the signed range: 2147483648 is one more than a 32-bit
// int holds, and 4294967295 would turn into -1 in one. Bound that way they would miss their rows,
// and the counts 1 and 2 would come out as 0.
TEST_F(QueryBuilderTest, UnsignedValuesKeepTheirWholeRange) {
  Exec(path_,
       "INSERT INTO search_history (uid, keyword, create_time) VALUES"
       " (4294967295, 'a', 1), (4294967295, 'b', 1), (2147483648, 'c', 1), (1, 'd', 1);");
  for (const auto& [uid, expected] : std::vector<std::pair<unsigned int, int>>{
           {4294967295u, 2}, {2147483648u, 1}, {1u, 1}, {2u, 0}}) {
    EXPECT_EQ(Count(Condition::Equal("uid", uid)), expected) << uid;
  }
  // Takes the same values through UPDATE and DELETE: the row 'b' becomes 'z' and the row 'c' goes.
  UpdateQuery update(*session_, "search_history");
  update.Where(Condition::Equal("uid", 4294967295u) && Condition::Equal("keyword", "b"))
      .SetFactory<std::string>("keyword", "z");
  ASSERT_TRUE(update.Execute()) << update.GetError();
  DeleteQuery del(*session_, "search_history");
  del.Where(Condition::Equal("uid", 2147483648u));
  ASSERT_TRUE(del.Execute()) << del.GetError();
  // Joins the remaining rows into one string in id order, so a wrong uid, a wrong keyword and a
  // missing or extra row all show in a single comparison.
  EXPECT_EQ(Rows(path_,
                 "SELECT group_concat(entry, ' ') FROM"
                 " (SELECT uid || keyword AS entry FROM search_history ORDER BY id)")[0][0],
            "4294967295a 4294967295z 1d");
}

TEST_F(QueryBuilderTest, ConditionsJoinAndTheNeutralConditionRestrictsNothing) {
  Exec(path_,
       "INSERT INTO search_history (uid, keyword, create_time) VALUES"
       " (1, 'a', 10), (1, 'b', 20), (2, 'a', 30);");
  // With no restriction all three rows count, while uid 1 has two of them. A neutral condition
  // that added a test of its own would change one of these numbers.
  EXPECT_EQ(Count(Condition::Null()), 3);
  EXPECT_EQ(Count(Condition::Null() && Condition::Equal("uid", 1u)), 2);
  EXPECT_EQ(Count(Condition::Equal("uid", 1u) && Condition::Null()), 2);
  EXPECT_EQ(Count(Condition::Equal("uid", 1u) && Condition::Equal("keyword", "a")), 1);
  // Of the times 10, 20 and 30, two are at least 20; the next check, below 20, leaves only the
  // first.
  EXPECT_EQ(Count(Condition::ConditionFactory<long long>("create_time", ">=", 20)), 2);
  EXPECT_EQ(Count(Condition::ConditionFactory<int>("create_time", "<", 20)), 1);
}

TEST_F(QueryBuilderTest, EveryOperatorTestsItsColumn) {
  Exec(path_,
       "INSERT INTO search_history (uid, keyword, create_time) VALUES"
       " (1, 'a', 10), (1, 'b', 20), (1, 'c', 30);");
  // The operand 20 is the middle one of three times, so a strict operator and its inclusive
  // partner give different counts: "<" matches only 10, "<=" matches 10 and 20.
  for (const auto& [op, expected] : std::vector<std::pair<std::string, int>>{
           {"=", 1}, {"<>", 2}, {"!=", 2}, {"<", 1}, {"<=", 2}, {">", 1}, {">=", 2}}) {
    EXPECT_EQ(Count(Condition::ConditionFactory<int>("create_time", op, 20)), expected) << op;
  }
}

// Past the few values and the statement length that the builder holds in
// place, every value still reaches its placeholder.
TEST_F(QueryBuilderTest, LongConditionsAndSetListsKeepEveryValue) {
  Exec(path_,
       "INSERT INTO search_history (uid, keyword, create_time) VALUES"
       " (1, 'a', 10), (1, 'b', 20), (2, 'b', 30);");
  Condition cond = Condition::Equal("uid", 1u);
  for (int i = 0; i < 40; ++i) {
    // The bounds run from 100 to 139 and hold for all three rows, so they add forty values without
    // changing the result. Only the first and last tests select: uid 1 and keyword 'b' leave the
    // second row.
    cond = std::move(cond) && Condition::ConditionFactory<long long>("create_time", "<=", 100 + i);
  }
  const Condition long_cond = cond && Condition::Equal("keyword", "b");
  EXPECT_EQ(Count(long_cond), 1);
  // Joins from the other side, where the long list has to pass through the neutral condition
  // complete.
  EXPECT_EQ(Count(Condition::Null() && long_cond), 1);
  // A condition joined with itself, as a temporary: its values grow while
  // they are read.
  Condition twice = Condition::Equal("uid", 1u) && Condition::Equal("keyword", "b");
  // Repeating both tests narrows nothing, so the same single row must match. A value lost or
  // overwritten while the operands share storage would spoil the count.
  twice = std::move(twice) && twice;
  EXPECT_EQ(Count(twice), 1);

  UpdateQuery update(*session_, "search_history");
  // Where() is called first although WHERE stands last in the statement. The three set values
  // therefore have to be bound ahead of the 42 condition values, whatever the order of the calls.
  update.Where(long_cond)
      .SetFactory<std::string>("keyword", "z")
      .SetFactory<long long>("create_time", 7)
      .SetFactory<unsigned int>("uid", 4294967295u);
  ASSERT_TRUE(update.Execute()) << update.GetError();
  // Id 2 is the second row inserted above, as the reset table numbers its rows from 1.
  EXPECT_EQ(Rows(path_, "SELECT uid, keyword, create_time FROM search_history WHERE id = 2")[0],
            (tarnwick_test::Row{"4294967295", "z", "7"}));
}

TEST_F(QueryBuilderTest, SqlTextInValuesIsOnlyData) {
  // Holds a closing quote, a second statement, a comment mark and a double quote, each of which
  // would change the statement if the value were pasted into its text.
  const std::string hostile = "x'); DROP TABLE bookmark; -- \" ' OR 1=1 ;";
  Exec(path_, "INSERT INTO search_history (uid, keyword, create_time) VALUES (1, 'a', 1);");
  UpdateQuery update(*session_, "search_history");
  update.Where(Condition::Equal("uid", 1u)).SetFactory("keyword", hostile);
  ASSERT_TRUE(update.Execute()) << update.GetError();
  EXPECT_EQ(Rows(path_, "SELECT keyword FROM search_history")[0][0], hostile);
  EXPECT_EQ(Count(Condition::Equal("keyword", hostile)), 1);
  // As part of the SQL this text would make the test true for the stored row; as a bound value it
  // equals no keyword.
  EXPECT_EQ(Count(Condition::Equal("keyword", std::string("' OR 1=1 --"))), 0);
  // The table named in the DROP must still be in the schema.
  EXPECT_EQ(
      tarnwick_test::QueryInt(path_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'bookmark'"),
      1);
}

TEST_F(QueryBuilderTest, SetListOwnsTemporaryValues) {
  Exec(path_, "INSERT INTO search_history (uid, keyword, create_time) VALUES (1, 'a', 1);");
  UpdateQuery update(*session_, "search_history");
  {
    // The inner block ends this string before Execute() runs, so a query that kept only a
    // reference would read a dead object. The reassignment shows the same for a value changed
    // while still alive.
    std::string text = "made at binding time";
    update.SetFactory<std::string>("keyword", std::move(text));
    text.assign("changed afterwards");
    // Too large for 32 bits, so a narrowed value would show in the result as well.
    update.SetFactory<long long>("create_time", 5000000000LL);
  }
  ASSERT_TRUE(update.Execute()) << update.GetError();
  EXPECT_EQ(Rows(path_, "SELECT keyword, create_time FROM search_history")[0],
            (tarnwick_test::Row{"made at binding time", "5000000000"}));
}

TEST_F(QueryBuilderTest, OrderLimitAndOffset) {
  Exec(path_,
       "INSERT INTO search_history (uid, keyword, create_time) VALUES"
       " (1, 'a', 50), (1, 'b', 10), (1, 'c', 40), (1, 'd', 20), (1, 'e', 30);");
  struct Case {
    int limit, offset;
    SelectBase::Order order;
    std::vector<int> times;
  };
  // In ascending order the times are 10, 20, 30, 40, 50. Skipping one and taking two gives 20 and
  // 30, or 40 and 30 from the other end. A -1 stands for a clause left out: offset 3 without a
  // limit gives 40 and 50.
  for (const Case& c : std::vector<Case>{{2, 1, SelectBase::kAscending, {20, 30}},
                                         {2, 1, SelectBase::kDescending, {40, 30}},
                                         {-1, 3, SelectBase::kAscending, {40, 50}},
                                         {1, -1, SelectBase::kDescending, {50}}}) {
    SelectQuery query(*session_, "search_history");
    int time = 0;
    // The query keeps the destination, and a successful Fetch() writes the next row's time over
    // it, so the loop has to copy the value before it fetches again.
    query.Into("create_time", time).OrderBy("create_time", c.order);
    if (c.limit >= 0) query.Limit(c.limit);
    if (c.offset >= 0) query.Offset(c.offset);
    // Execute() would already read the first row into the destination, which Count() relies on.
    // Here the loop must get that row from Fetch() too, or it would be missed.
    ASSERT_TRUE(query.ExecuteWithoutPreFetch()) << query.GetError();
    std::vector<int> times;
    while (query.Fetch()) times.push_back(time);
    EXPECT_EQ(times, c.times) << c.limit << " " << c.offset << " " << c.order;
  }
}

TEST_F(QueryBuilderTest, SelectWithoutMatchRunsAndLeavesDestinations) {
  SelectQuery query(*session_, "search_history");
  int time = 77;
  query.Into("create_time", time).Where(Condition::Equal("uid", 9u));
  // Finding no row is not a failure. A caller learns of it only from a destination it set
  // beforehand, here the 77 that stays.
  EXPECT_TRUE(query.Execute());
  EXPECT_EQ(time, 77);
}

TEST_F(QueryBuilderTest, RefusesNamesThatAreNotPlainIdentifiers) {
  Exec(path_, "INSERT INTO search_history (uid, keyword, create_time) VALUES (1, 'a', 1);");
  int n = 0;
  {
    // The builder calls themselves report nothing. A bad name is remembered and makes Execute()
    // return false, so that is the result to check in all these blocks.
    SelectQuery query(*session_, "search_history; DROP TABLE config");
    query.Into("COUNT(*)", n);
    EXPECT_FALSE(query.Execute());
    EXPECT_NE(query.GetError().find("invalid table name"), std::string::npos) << query.GetError();
  }
  {
    SelectQuery query(*session_, "search_history");
    query.Into("COUNT(*)", n).Where(Condition::Equal("uid = 1 OR 1", 1u));
    EXPECT_FALSE(query.Execute());
  }
  {
    SelectQuery query(*session_, "search_history");
    // The column is fine here; the refusal comes from the operator, which also goes into the
    // statement text.
    query.Into("COUNT(*)", n).Where(Condition::ConditionFactory<int>("uid", "= 1 OR", 1));
    EXPECT_FALSE(query.Execute());
  }
  {
    SelectQuery query(*session_, "search_history");
    // Into() takes COUNT(*), which is no identifier either, but not an expression that brings its
    // own FROM.
    query.Into("keyword FROM bookmark --", n);
    EXPECT_FALSE(query.Execute());
  }
  {
    UpdateQuery update(*session_, "search_history");
    update.SetFactory("keyword = 'x', uid", 5);
    EXPECT_FALSE(update.Execute());
  }
  {
    DeleteQuery del(*session_, "search_history");
    // Accepted as a column name, this would make the condition true for the whole table and empty
    // it.
    del.Where(Condition::Equal("1=1 OR uid", 1u));
    EXPECT_FALSE(del.Execute());
  }
  // A refused test refuses the whole conjunction, whichever side it is on;
  // the first refusal is the one reported.
  for (const Condition& joined :
       {Condition::Equal("uid", 1u) && Condition::Equal("no name", 1u),
        Condition::Equal("no name", 1u) && Condition::Equal("uid", 1u),
        Condition::Null() && Condition::Equal("no name", 1u) && Condition::Equal("bad-name", 1u)}) {
    // Leaving out only the refused half would be worse than failing: the first pair would then
    // delete all rows of uid 1.
    DeleteQuery del(*session_, "search_history");
    del.Where(joined);
    EXPECT_FALSE(del.Execute());
    // In the third conjunction both names are bad, so this also shows that the later 'bad-name'
    // does not replace the earlier message.
    EXPECT_NE(del.GetError().find("'no name'"), std::string::npos) << del.GetError();
  }
  // None of the refused statements may have run: the row keeps its values, and the config table
  // still has its one row.
  EXPECT_EQ(Rows(path_, "SELECT uid, keyword FROM search_history")[0],
            (tarnwick_test::Row{"1", "a"}));
  EXPECT_EQ(tarnwick_test::QueryInt(path_, "SELECT COUNT(*) FROM config"), 1);
}

TEST_F(QueryBuilderTest, FailedStatementsReportTheDatabaseText) {
  int n = 0;
  // The name is a plain identifier, so it passes the builder's own check and the error has to come
  // from SQLite.
  SelectQuery query(*session_, "no_such_table");
  query.Into("COUNT(*)", n);
  EXPECT_FALSE(query.Execute());
  EXPECT_NE(query.GetError().find("no such table"), std::string::npos) << query.GetError();
}

// ---------------------------------------------- what the builder emits

// A statement as SQLite received it: its text, values only as
// placeholders, and each placeholder's bound value as SQLite writes it
// (an integer bare, a text quoted).
struct Emitted {
  std::string sql;
  std::vector<std::string> values;
  // Needed by EXPECT_EQ, which compares whole vectors of these.
  bool operator==(const Emitted& o) const { return sql == o.sql && values == o.values; }
};

// GoogleTest finds this by argument-dependent lookup and prints the statement and its values when
// a comparison fails, in place of raw bytes.
void PrintTo(const Emitted& e, std::ostream* os) {
  *os << "<" << e.sql << ">";
  for (const std::string& v : e.values) *os << " <" << v << ">";
}

// The values of `expanded` (SQLite's text of the statement with its values
// in place) at the placeholders ("?" or ":name") of `sql`.
std::vector<std::string> ValuesAtPlaceholders(const std::string& sql, const std::string& expanded) {
  // The cast matters: std::isalnum() is undefined for a negative char, which a byte of non-ASCII
  // text may be.
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::vector<std::string> values;
  // Walks `expanded` while i walks `sql`. The two texts agree outside the placeholders, so for
  // "uid = ?" and "uid = 7" both indexes reach the value together.
  std::size_t j = 0;
  for (std::size_t i = 0; i < sql.size() && j < expanded.size(); ++i) {
    const bool named = sql[i] == ':';
    // A '?' or ':' counts as a placeholder wherever it stands, so `sql` must not contain one
    // inside a literal. Any other character is the same in both texts and moves both indexes on.
    if (sql[i] != '?' && !named) {
      ++j;
      continue;
    }
    while (named && i + 1 < sql.size() && word(sql[i + 1])) ++i;
    const std::size_t start = j;
    if (expanded[j] == '\'') {
      // To the closing quote; a doubled one is a quote in the text.
      for (++j; j < expanded.size(); ++j) {
        if (expanded[j] != '\'') continue;
        // In 'it''s' the first inner quote is followed by another, so both are skipped and the
        // scan goes on to the quote after the s.
        if (j + 1 < expanded.size() && expanded[j + 1] == '\'') {
          ++j;
          continue;
        }
        break;
      }
      // Steps past the closing quote, so the value keeps its quotes and j is again level with the
      // text after the placeholder.
      ++j;
    } else {
      while (j < expanded.size() && (word(expanded[j]) || expanded[j] == '-')) ++j;
    }
    // An unquoted value ends at the first character that is no letter, digit, underscore or minus,
    // which is enough for integers such as -5.
    values.push_back(expanded.substr(start, j - start));
  }
  return values;
}

// Every statement that `session` steps while the trace lives.
class EmittedTrace {
 public:
  // Registers this object's address with the connection. The object must therefore stay where it
  // is, and the session must outlive it, because the destructor uses the handle again.
  explicit EmittedTrace(const Session& session)
      : db_(static_cast<sqlite3*>(tarnwick_test::SqliteHandle(session))) {
    sqlite3_trace_v2(
        db_, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void* statement, void*) {
          auto* st = static_cast<sqlite3_stmt*>(statement);
          // SQLite allocates this text and the caller has to free it. It can be null when memory
          // runs out, in which case the statement is recorded without values.
          char* expanded = sqlite3_expanded_sql(st);
          // This text belongs to the statement, so it is copied and not freed.
          const std::string sql = sqlite3_sql(st);
          static_cast<EmittedTrace*>(self)->emitted_.push_back(
              {sql, ValuesAtPlaceholders(sql, expanded != nullptr ? expanded : "")});
          sqlite3_free(expanded);
          return 0;
        },
        this);
  }
  // Without this SQLite would go on calling back into a destroyed object at the next statement.
  ~EmittedTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  EmittedTrace(const EmittedTrace&) = delete;
  EmittedTrace& operator=(const EmittedTrace&) = delete;

  // Hands the list over by moving it, so a trace is meant to be read once.
  std::vector<Emitted> Take() { return std::move(emitted_); }

 private:
  sqlite3* db_;
  std::vector<Emitted> emitted_;
};

// A record read and written through SOCI's conversion alone.
struct SociSearch : SearchHistory {};

// One line per form of query: what it sends to SQLite, text and values.
TEST_F(QueryBuilderTest, EachQueryFormEmitsItsTextAndBindsItsValues) {
  Exec(path_, "INSERT INTO search_history (uid, keyword, create_time) VALUES (7, 'k', 5);");
  SearchHistory rec;  // read from its columns
  SociSearch soci;    // read through SOCI
  const auto& cols = SearchHistory::Columns();
  // Its values differ from those given to Values() in the table, so the two insert forms cannot be
  // mistaken for each other.
  SociSearch written;  // written through SOCI
  written.uid_ = 8;
  written.keyword_ = "s";
  written.create_time_ = 6;
  int n = 0;
  // The apostrophe makes SQLite write the value as 'it''s', which also exercises the doubled quote
  // in ValuesAtPlaceholders().
  const Condition mine = Condition::Equal("uid", 7u) && Condition::Equal("keyword", "it's");
  // These lambdas make a new query for each form, so no clause or value carries over from one to
  // the next.
  auto select = [this] { return SelectQuery(*session_, "search_history"); };
  auto insert = [this] { return InsertQuery(*session_, "search_history"); };
  auto update = [this] { return UpdateQuery(*session_, "search_history"); };
  auto del = [this] { return DeleteQuery(*session_, "search_history"); };
  const std::vector<std::string> fields = {"uid", "keyword", "create_time"};
  const std::string insert_sql =
      "INSERT INTO search_history (uid, keyword, create_time) VALUES (:uid, :keyword, "
      ":create_time)";
  struct Case {
    // Filled from __LINE__ in the table, so a failure names the form it belongs to.
    int line;
    // Deferred, so that the query is built and run only while a trace is listening.
    std::function<bool()> run;
    Emitted emitted;
  };
  // One form to a line:
  // clang-format off
  const std::vector<Case> cases = {
      {__LINE__, [&] { return select().Into(rec, cols).Execute(); }, {"SELECT * FROM search_history", {}}},
      {__LINE__, [&] { return select().Into(soci).Execute(); }, {"SELECT * FROM search_history", {}}},
      {__LINE__, [&] { return select().Into(rec, cols).Where(Condition::Equal("uid", 4294967295u)).Execute(); },
       {"SELECT * FROM search_history WHERE uid = ?", {"4294967295"}}},
      {__LINE__, [&] { return select().Into(rec, cols).OrderBy("create_time", SelectBase::kDescending).Execute(); },
       {"SELECT * FROM search_history ORDER BY create_time DESC", {}}},
      {__LINE__, [&] { return select().Into(rec, cols).OrderBy("id", SelectBase::kAscending).Execute(); },
       {"SELECT * FROM search_history ORDER BY id ASC", {}}},
      {__LINE__, [&] { return select().Into(rec, cols).Limit(2).Execute(); }, {"SELECT * FROM search_history LIMIT ?", {"2"}}},
      {__LINE__, [&] { return select().Into(rec, cols).Offset(3).Execute(); }, {"SELECT * FROM search_history LIMIT -1 OFFSET ?", {"3"}}},
      {__LINE__, [&] { return select().Into(rec, cols).Where(mine).OrderBy("create_time", SelectBase::kAscending).Limit(2).Offset(1).Execute(); },
       {"SELECT * FROM search_history WHERE uid = ? AND keyword = ? ORDER BY create_time ASC LIMIT ? OFFSET ?", {"7", "'it''s'", "2", "1"}}},
      {__LINE__, [&] { return select().Into(soci).Where(mine).OrderBy("create_time", SelectBase::kAscending).Limit(2).Offset(1).Execute(); },
       {"SELECT * FROM search_history WHERE uid = ? AND keyword = ? ORDER BY create_time ASC LIMIT ? OFFSET ?", {"7", "'it''s'", "2", "1"}}},
      {__LINE__, [&] { return select().Into("COUNT(*)", n).Where(Condition::ConditionFactory<long long>("create_time", ">=", 5000000000LL)).Execute(); },
       {"SELECT COUNT(*) FROM search_history WHERE create_time >= ?", {"5000000000"}}},
      {__LINE__, [&] { return select().Into("create_time", n).Into("id", n).Execute(); }, {"SELECT create_time, id FROM search_history", {}}},
      {__LINE__, [&] { return insert().SetInsertAll(fields).Values({7LL, std::string("k2"), 5LL}).Execute(); }, {insert_sql, {"7", "'k2'", "5"}}},
      {__LINE__, [&] { return insert().SetInsertAll(fields).Use(written).Execute(); }, {insert_sql, {"8", "'s'", "6"}}},
      {__LINE__, [&] { return update().Where(Condition::Equal("id", 1)).SetFactory<std::string>("keyword", "z").SetFactory<long long>("create_time", 9).Execute(); },
       {"UPDATE search_history SET keyword = ?, create_time = ? WHERE id = ?", {"'z'", "9", "1"}}},
      {__LINE__, [&] { return update().SetFactory<unsigned int>("uid", 4294967295u).Execute(); }, {"UPDATE search_history SET uid = ?", {"4294967295"}}},
      {__LINE__, [&] { return del().Where(mine).Execute(); }, {"DELETE FROM search_history WHERE uid = ? AND keyword = ?", {"7", "'it''s'"}}},
      {__LINE__, [&] { return del().Execute(); }, {"DELETE FROM search_history", {}}},
      // Conditions joined: the neutral one on either side adds nothing.
      {__LINE__, [&] { return del().Where(Condition::Null() && Condition::Equal("uid", 7u) && Condition::Null()).Execute(); },
       {"DELETE FROM search_history WHERE uid = ?", {"7"}}},
      {__LINE__, [&] { return del().Where(Condition::ConditionFactory<int>("id", "<", 100) && Condition::ConditionFactory<long long>("create_time", "<>", -5) && Condition::Equal("keyword", "x")).Execute(); },
       {"DELETE FROM search_history WHERE id < ? AND create_time <> ? AND keyword = ?", {"100", "-5", "'x'"}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A new trace for each form, gone before the next begins. The forms share one table and some
    // empty it, but neither the emitted text nor the success of a query depends on the rows left.
    EmittedTrace trace(*session_);
    ASSERT_TRUE(c.run()) << "line " << c.line;
    // Compares with a list of exactly one statement, so a form that sent a second one of its own
    // would fail too.
    EXPECT_EQ(trace.Take(), std::vector<Emitted>{c.emitted}) << "line " << c.line;
  }

  // The values as the builder binds them: each of its own type, unsigned
  // ones widened to keep their range.
  using pelldbquery::ValueList;
  // The uid was given as unsigned and is expected back as a long long, which holds the full
  // unsigned range.
  EXPECT_EQ(mine.Values(), (ValueList{7LL, std::string("it's")}));
  EXPECT_EQ(Condition::Equal("uid", 4294967295u).Values(), ValueList{4294967295LL});
  EXPECT_EQ(Condition::Equal("id", 5).Values(), ValueList{5});
  // Lists are equal only if the types match as well: an int 5 is kept as an int and differs from a
  // long long 5.
  EXPECT_NE(Condition::Equal("id", 5).Values(), ValueList{5LL});
}

}  // namespace
