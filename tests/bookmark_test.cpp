// Bookmarks: the record and its JSON criteria, and the table's rules.
#include "db/bookmark.h"

#include <gmock/gmock.h>
#include <json/reader.h>

#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "db/json.h"
#include "support.h"

namespace Json {
// Failures show the JSON text.
void PrintTo(const Value& value, std::ostream* os) { *os << tarnwick::db::json::ToString(value); }
}  // namespace Json

namespace {

using pelldbquery::Condition;
using tarnwick::Error;
using tarnwick::db::Bookmark;
using tarnwick::db::BookmarkTable;
using tarnwick_test::Exec;
using tarnwick_test::Mark;
using tarnwick_test::QueryInt;
using tarnwick_test::Rows;
using tarnwick_test::SyslogLines;
using tarnwick_test::ThrowsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(tarnwick::db::json::FromString(v, text)) << text;
  return v;
}

// Expects exactly one log line, of the failure check `condition` in the
// bookmark source, and clears the log.
void ExpectOneCheckLine(const std::string& condition, const Error& e) {
  ASSERT_EQ(SyslogLines().size(), 1u);
  EXPECT_THAT(SyslogLines()[0].text, StartsWith("src/bookmark.cpp:"));
  EXPECT_THAT(SyslogLines()[0].text,
              HasSubstr(" Failed [" + condition + "], reason: " + std::string(e.what())));
  tarnwick_test::ClearSyslog();
}

class BookmarkTest : public tarnwick_test::DatabaseTest {
 protected:
  // Adds `n` bookmarks "b0", "b1", ... for `uid` without the library.
  void Fill(unsigned int uid, int n) {
    const std::string count = std::to_string(n);
    Exec(db_, "WITH RECURSIVE i(n) AS (SELECT 0 WHERE 0 < " + count +
                  " UNION ALL SELECT n + 1 FROM i WHERE n + 1 < " + count +
                  ") INSERT INTO bookmark (uid, name, keyword, criteria) SELECT " +
                  std::to_string(uid) + ", 'b' || n, 'k', '[]' FROM i");
  }
  long long CountOf(unsigned int uid) {
    return QueryInt(db_, "SELECT COUNT(*) FROM bookmark WHERE uid = " + std::to_string(uid));
  }
  // The user's bookmarks as "name/keyword/criteria", by id.
  std::vector<std::string> Stored(unsigned int uid) {
    std::vector<std::string> out;
    for (const auto& row : Rows(db_, "SELECT name, keyword, criteria FROM bookmark WHERE uid = " +
                                         std::to_string(uid) + " ORDER BY id")) {
      out.push_back(*row[0] + "/" + *row[1] + "/" + *row[2]);
    }
    return out;
  }

  BookmarkTable table_;
};

// ------------------------------------------------------------- the record

TEST(BookmarkRecord, Validity) {
  struct Case {
    unsigned int uid;
    const char* keyword;
    const char* criteria;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{7, "k", "[]", true},
                                         {7, "", "[]", false},
                                         {7, "", "{}", false},
                                         {7, "", "null", false},
                                         {7, "", "[1]", true},
                                         {7, "", "{\"a\":1}", true},
                                         {7, "", "0", true},
                                         {7, "", "false", true},
                                         {7, "", "\"\"", true},
                                         {0, "k", "[1]", false},
                                         {0, "", "[]", false}}) {
    EXPECT_EQ(Mark(c.uid, "n", c.keyword, Parse(c.criteria)).IsValid(), c.valid)
        << c.uid << " '" << c.keyword << "' " << c.criteria;
  }
  // A bookmark without a name could not be deleted on its own.
  EXPECT_FALSE(Mark(7, "", "k", Parse("[1]")).IsValid());
  // Each bound, at its limit and one byte past it (the criteria as text).
  for (std::size_t past : {0u, 1u}) {
    SCOPED_TRACE(past);
    const std::string name(Bookmark::kMaxNameBytes + past, 'n');
    const std::string keyword(Bookmark::kMaxKeywordBytes + past, 'k');
    const Json::Value criteria(std::string(Bookmark::kMaxCriteriaBytes - 2 + past, 'c'));
    EXPECT_EQ(Mark(7, name, "k", Parse("[1]")).IsValid(), past == 0);
    EXPECT_EQ(Mark(7, "n", keyword, Parse("[1]")).IsValid(), past == 0);
    EXPECT_EQ(Mark(7, "n", "k", criteria).IsValid(), past == 0);
  }
  const Bookmark fresh;
  EXPECT_FALSE(fresh.IsValid());
  EXPECT_EQ(fresh.GetUID(), 0u);
  EXPECT_EQ(fresh.GetName(), "");
  EXPECT_EQ(fresh.GetKeyword(), "");
  EXPECT_EQ(fresh.GetCriteria(), Json::Value(Json::arrayValue));
}

TEST(BookmarkRecord, InsertFieldsAndWrittenValues) {
  const Bookmark rec = Mark(4294967295u, "", "", Parse(R"({"size":[1,2]})"));
  EXPECT_THAT(rec.GetInsertFields(), ElementsAre("uid", "keyword", "name", "criteria"));
  tarnwick_test::HandFilledValues filled;
  soci::values& v = filled.values;
  soci::indicator ind = soci::i_null;
  rec.soci_ToBase(v, ind);
  EXPECT_EQ(ind, soci::i_ok);
  EXPECT_EQ(v.get<long long>("uid"), 4294967295LL);
  EXPECT_EQ(v.get<std::string>("keyword"), "");
  EXPECT_EQ(v.get<std::string>("name"), "");
  EXPECT_EQ(v.get<std::string>("criteria"), R"({"size":[1,2]})");
  for (const char* name : {"uid", "keyword", "name", "criteria"}) {
    EXPECT_EQ(v.get_indicator(name), soci::i_ok) << name;
  }
  EXPECT_THROW(v.get<int>("id", 0), soci::soci_error);
}

TEST(BookmarkRecord, AccessorsAndCopiesShareNothing) {
  Json::Value criteria = Parse(R"({"a":[1]})");
  Bookmark rec;
  rec.SetCriteria(criteria);
  criteria["a"].append(2);
  EXPECT_EQ(rec.GetCriteria(), Parse(R"({"a":[1]})"));

  Json::Value copy = rec.GetCriteria();
  copy["b"] = true;
  EXPECT_EQ(rec.GetCriteria(), Parse(R"({"a":[1]})"));

  Bookmark twin = rec;
  twin.SetCriteria(Parse("[3]")).SetName("twin");
  EXPECT_EQ(rec.GetCriteria(), Parse(R"({"a":[1]})"));
  EXPECT_EQ(rec.GetName(), "");
  EXPECT_EQ(twin.GetCriteria(), Parse("[3]"));
}

// ----------------------------------------------------------- JSON text

TEST(BookmarkJson, TextIsCompactAndReadsBackEqual) {
  const char* const values[] = {
      "[]",
      "{}",
      "null",
      "true",
      "0",
      "-0.5",
      "\"\"",
      R"({"a":{"b":[1,[2,[3,{"c":null}]]],"d":"x"}})",
      R"(["naïve 検索 🔍","quote\" backslash\\ tab\t nul\u0000 end","\u2028","\ud83d\udd0d"])",
      "[9223372036854775807,-9223372036854775808,18446744073709551615]",
      "[0.1,1e308,-2.2250738585072014e-308,123456789.123456789]",
      R"({"sql":"x'); DROP TABLE bookmark; --"})"};
  for (const char* text : values) {
    const Json::Value value = Parse(text);
    const std::string written = tarnwick::db::json::ToString(value);
    EXPECT_EQ(written.find_first_of("\n\r"), std::string::npos) << written;
    EXPECT_EQ(Parse(written), value) << text << " -> " << written;
  }
  // What JSON cannot hold is written as the nearest thing it can, never as
  // text that reads back as nothing.
  Json::Value odd(Json::arrayValue);
  odd.append(std::numeric_limits<double>::infinity());
  odd.append(std::numeric_limits<double>::quiet_NaN());
  odd.append(-std::numeric_limits<double>::infinity());
  odd.append(std::string("a\xff\xc3(b"));
  const Json::Value back = Parse(tarnwick::db::json::ToString(odd));
  ASSERT_EQ(back.size(), 4u);
  EXPECT_TRUE(back[0].isNull() && back[1].isNull() && back[2].isNull());
  EXPECT_THAT(back[3].asString(), StartsWith("a\xef\xbf\xbd"));
  // Integers beyond 64 bits arrive as the nearest double, not as garbage.
  EXPECT_DOUBLE_EQ(Parse("[36893488147419103232]")[0].asDouble(), 36893488147419103232.0);
}

TEST(BookmarkJson, OutsideInputIsHeldToStrictJson) {
  using tarnwick::db::json::IsStrict;
  const std::string deep(100000, '[');
  for (const std::string& text : std::vector<std::string>{
           "", " ", "{", "{\"a\":1", "[1,]", "{'a':1}", "[1] [2]", "1 x", "// note\n1", "NaN",
           "[Infinity]", "\"open", "{a:1}", deep, std::string("[1]\0", 4), "01", "+1", "1.", "-",
           ".5", "1e", "\"raw\nnewline\"", "\"\\x\"", "\"\xff\"", "\"\xc0\xaf\"",
           "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe6\xa4\"", "\xef\xbb\xbf[]", "[1}",
           "{\"a\" 1}", "{\"a\":1,}", std::string(1001, '[') + std::string(1001, ']'),
           // surrogates out of their pairs, a bad escape
           R"("\udd0d")", R"("\ud83d")", R"("\ud83d\u0041")", R"("\u12g4")"}) {
    EXPECT_FALSE(IsStrict(text)) << text.substr(0, 20);
  }
  for (const std::string& text :
       std::vector<std::string>{" \"s\"\n", R"({"a":1,"a":2})", "[\"\\ud83d\\udd0d\"]", "-0.5e+3",
                                std::string(1000, '[') + std::string(1000, ']')}) {
    EXPECT_TRUE(IsStrict(text)) << text.substr(0, 20);
  }
}

// What is written is strict JSON that reads back to the same text.
void ExpectWrittenAs(const Json::Value& value, const std::string& expected) {
  const std::string written = tarnwick::db::json::ToString(value);
  EXPECT_EQ(written, expected);
  if (written.empty()) return;
  EXPECT_TRUE(tarnwick::db::json::IsStrict(written)) << written;
  Json::Value back;
  ASSERT_TRUE(tarnwick::db::json::FromString(back, written)) << written;
  EXPECT_EQ(tarnwick::db::json::ToString(back), written);
}

// RFC 8259 text, which the library reads with a reader of its own, reads
// into the value JsonCpp's reader builds: the same types of numbers at
// their edges, the last of repeated names, escapes, depth past the faster
// reader's, a NUL byte after the value.
TEST(BookmarkJson, StrictTextReadsAsJsonCppsReaderBuildsIt) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> jsoncpp(builder.newCharReader());
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (const std::string& text : std::vector<std::string>{
           "[0,-0,1,-1,2147483647,2147483648,-2147483649,4294967296]",
           "[9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616]",
           "[-9223372036854775808,-9223372036854775809,123456789012345678901234567890]",
           "[1.5,-0.0,1e5,1E-5,2.2250738585072014e-308,4.9e-324,1e-400,1.7976931348623157e308]",
           R"({"a":{"x":1},"a":[2],"":"","k\u0000":"\u00e9\ud83d\ude00\n\/"})", "true", "null",
           " {\"ext\":[\"jpg\"],\"size\":{\"min\":1024}} \n", deep, std::string("[1]\0[", 5),
           R"([{"a":[1,{"b":[[],{}]}],"c":{"d":null},"a":{"e":[true]}},[[2],3],{"":{"":[""]}}])"}) {
    SCOPED_TRACE(text.substr(0, 40));
    Json::Value expected;
    ASSERT_TRUE(jsoncpp->parse(text.data(), text.data() + text.size(), &expected, nullptr));
    Json::Value value;
    ASSERT_TRUE(tarnwick::db::json::FromString(value, text));
    // Json::Value's comparison tells an Int from a UInt and a real.
    EXPECT_EQ(value, expected);
  }
}

TEST(BookmarkJson, StoredTextIsReadAsJsonCppReadsIt) {
  // As JsonCpp's writers and older programs left them; each reads, and is
  // written back as strict JSON.
  const std::vector<std::pair<std::string, std::string>> read = {
      {"{\n   \"a\" : [ 1, 2 ],\n   \"b\" : \"x\"\n}\n", R"({"a":[1,2],"b":"x"})"},
      {"// note\n1", "1"},
      {"{\"size\":10 // bytes\n}", R"({"size":10})"},
      {"/* c */ [1, /* x */ 2]", "[1,2]"},
      {"\"caf\xe9 x\"", R"("caf\ufffd x")"},
      {"{\"n\xe9\":1}", R"({"n\ufffd":1})"},
      {"01", "1"},
      {"[1,]", "[1]"},
      {"{\"a\":1,}", R"({"a":1})"},
      {"[1] [2]", "[1]"},
      {"1 x", "1"},
      {"\"\t\"", R"("\t")"},
      {"\xef\xbb\xbf[]", "[]"},
      {R"("\udd0d")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [stored, written] : read) {
    SCOPED_TRACE(stored);
    Json::Value value;
    ASSERT_TRUE(tarnwick::db::json::FromString(value, stored));
    ExpectWrittenAs(value, written);
  }
  const std::string deep(100000, '[');
  for (const std::string& text :
       std::vector<std::string>{"", " ", "{", "{\"a\":1", "{'a':1}", "NaN", "[Infinity]", "\"open",
                                "{a:1}", deep, "[1}", "{\"a\" 1}", R"("\ud83d")", R"("\u12g4")",
                                std::string(1001, '[') + std::string(1001, ']')}) {
    Json::Value value = Parse("[\"kept\"]");
    EXPECT_FALSE(tarnwick::db::json::FromString(value, text)) << text.substr(0, 20);
    EXPECT_EQ(value, Parse("[\"kept\"]"));
  }
}

// Stored text is scanned for bytes that are not UTF-8 several bytes at a
// time: one such byte is found at any place in a longer ASCII text, in a
// value and in a member name.
TEST(BookmarkJson, StoredBytesNotUtf8AreRepairedAtAnyPlace) {
  for (std::size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    std::string raw(20, 'a');
    raw[at] = '\xff';
    std::string repaired(20, 'a');
    repaired.replace(at, 1, "\xef\xbf\xbd");
    Json::Value value;
    ASSERT_TRUE(tarnwick::db::json::FromString(value, "[\"" + raw + "\"]"));
    EXPECT_EQ(value[0].asString(), repaired);
    ASSERT_TRUE(tarnwick::db::json::FromString(value, "{\"" + raw + "\":1}"));
    EXPECT_EQ(value.getMemberNames(), std::vector<std::string>{repaired});
  }
}

TEST(BookmarkJson, WrittenTextIsStrictValidUtf8WithoutComments) {
  Json::Value commented = Parse(R"({"size":10})");
  commented["size"].setComment(std::string("// bytes"), Json::commentAfterOnSameLine);
  commented.setComment(std::string("/* root */"), Json::commentBefore);
  ExpectWrittenAs(commented, R"({"size":10})");

  // Each maximal run of bytes that is not UTF-8 is one U+FFFD; the
  // characters around it stay, in values and in member names.
  const std::vector<std::pair<std::string, std::string>> strings = {
      {"<\x80>", R"(<\ufffd>)"},                                // lone continuation
      {"<\xc3\x28>", R"(<\ufffd(>)"},                           // truncated before an ASCII byte
      {"<\xe6\x97>", R"(<\ufffd>)"},                            // truncated at the end of the run
      {"caf\xe9 x", R"(caf\ufffd x)"},                          // Latin-1
      {"<\xc0\xaf>", R"(<\ufffd\ufffd>)"},                      // overlong
      {"<\xed\xa0\x80>", R"(<\ufffd\ufffd\ufffd>)"},            // a surrogate
      {"<\xf4\x90\x80\x80>", R"(<\ufffd\ufffd\ufffd\ufffd>)"},  // beyond U+10FFFF
      {"<\xff>", R"(<\ufffd>)"},
      {"na\xc3\xafve \xf0\x9f\x94\x8d", R"(na\u00efve \ud83d\udd0d)"},  // valid: kept
  };
  for (const auto& [raw, escaped] : strings) {
    SCOPED_TRACE(escaped);
    ExpectWrittenAs(Json::Value(raw), "\"" + escaped + "\"");
    Json::Value object(Json::objectValue);
    object[raw] = raw;
    ExpectWrittenAs(object, "{\"" + escaped + "\":\"" + escaped + "\"}");
  }

  // Names that repair alike keep every member, under names made unique in
  // the byte order of the stored names; read and written the same way.
  Json::Value alike(Json::objectValue);
  alike["\xff"] = 1;
  alike["\xfe"] = 2;
  alike["\xef\xbf\xbd"] = 3;  // U+FFFD itself, valid: keeps its name
  const std::string unique = R"J({"\ufffd":3,"\ufffd (2)":2,"\ufffd (3)":1})J";
  ExpectWrittenAs(alike, unique);
  Json::Value stored;
  ASSERT_TRUE(tarnwick::db::json::FromString(stored, "{\"\xff\":1,\"\xfe\":2,\"\xef\xbf\xbd\":3}"));
  EXPECT_EQ(tarnwick::db::json::ToString(stored), unique);
  ASSERT_TRUE(tarnwick::db::json::FromString(stored, "{\"\xff\":1,\"\xfe\":2}"));
  EXPECT_EQ(tarnwick::db::json::ToString(stored), R"J({"\ufffd":2,"\ufffd (2)":1})J");

  Json::Value odd(Json::arrayValue);
  odd.append(std::numeric_limits<double>::infinity());
  odd.append(std::numeric_limits<double>::quiet_NaN());
  odd.append(-std::numeric_limits<double>::infinity());
  ExpectWrittenAs(odd, "[null,null,null]");

  // Nesting: what the reader takes back is written, one level more is not.
  for (int depth : {999, 1000, 1001}) {
    SCOPED_TRACE(depth);
    Json::Value array(Json::arrayValue);
    Json::Value object = 1;
    for (int i = 1; i < depth; ++i) {
      Json::Value outer(Json::arrayValue);
      outer.append(std::move(array));
      array = std::move(outer);
      Json::Value wrapper(Json::objectValue);
      wrapper["a"] = std::move(object);
      object = std::move(wrapper);
    }
    std::string object_text;
    for (int i = 1; i < depth; ++i) object_text += "{\"a\":";
    object_text += "1" + std::string(depth - 1, '}');
    const bool readable = depth <= 1000;
    ExpectWrittenAs(array, readable ? std::string(depth, '[') + std::string(depth, ']') : "");
    ExpectWrittenAs(object, readable ? object_text : "");
    EXPECT_EQ(Mark(7, "n", "k", array).IsValid(), readable);
  }
}

// ------------------------------------------------------ reading rows

TEST_F(BookmarkTest, NullColumnsReadAsDefaults) {
  Exec(db_,
       "INSERT INTO bookmark (id, uid, name, keyword, criteria) VALUES (NULL, 7, NULL, NULL, "
       "'[1]')");
  Json::Value out;
  ASSERT_TRUE(table_.GetEntry(7, out)) << table_.LastError();
  EXPECT_EQ(out, Parse(R"([{"name":"","keyword":"","criteria":[1]}])"));

  Exec(db_, "UPDATE bookmark SET uid = NULL");
  Bookmark rec = Mark(9, "n", "k");
  ASSERT_TRUE(table_.SelectOne(rec, Condition::Null())) << table_.LastError();
  EXPECT_EQ(rec.GetUID(), 0u);
}

TEST_F(BookmarkTest, UnreadableCriteriaFailTheWholeListing) {
  const std::string condition = "!criteria_.fromString(v.get<string>(column::kCriteria, \"\"))";
  // A NULL column reads as the empty text, which is not JSON either.
  for (const char* stored : {"'{\"a\":1'", "NULL", "''"}) {
    SCOPED_TRACE(stored);
    tarnwick_test::ResetDatabase(db_);
    Exec(db_, "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (7, 'fine', 'k', '[1]')");
    Exec(db_, std::string("INSERT INTO bookmark (uid, name, keyword, criteria) VALUES "
                          "(7, 'broken', 'kw', ") +
                  stored + ")");
    Json::Value out = Parse("[\"before\"]");
    try {
      table_.GetEntry(7, out);
      ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::kInvalidRecord);
      ExpectOneCheckLine(condition, e);
    }
    EXPECT_EQ(out, Parse("[\"before\"]"));

    // The fields before the criteria already hold the row's values.
    Bookmark rec;
    EXPECT_THAT([&] { table_.SelectOne(rec, Condition::Equal("name", std::string("broken"))); },
                ThrowsError(Error::kInvalidRecord));
    EXPECT_EQ(rec.GetUID(), 7u);
    EXPECT_EQ(rec.GetName(), "broken");
    EXPECT_EQ(rec.GetKeyword(), "kw");
    tarnwick_test::ClearSyslog();
  }
}

TEST_F(BookmarkTest, StoredUserIdsOutsideTheUnsignedRangeAreRefused) {
  Exec(db_,
       "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (4294967295, 'n', 'k', '[]')");
  Json::Value out;
  ASSERT_TRUE(table_.GetEntry(4294967295u, out)) << table_.LastError();
  EXPECT_EQ(out.size(), 1u);
  for (const char* stored : {"-1", "4294967296"}) {
    Exec(db_, std::string("UPDATE bookmark SET uid = ") + stored);
    Bookmark rec;
    EXPECT_FALSE(table_.SelectOne(rec, Condition::Null())) << stored;
    EXPECT_EQ(table_.LastError(), "Value outside of allowed range.");
  }
}

// ------------------------------------------------------------ the table

TEST_F(BookmarkTest, NoUserRunsNothing) {
  Fill(7, 1);
  Exec(db_, "DROP TABLE bookmark");  // any statement would fail and say so
  tarnwick_test::StatementTrace trace;
  Json::Value out = Parse("[1]");
  EXPECT_FALSE(table_.AddEntry(Mark(0, "n", "k")));
  EXPECT_FALSE(table_.GetEntry(0, out));
  EXPECT_FALSE(table_.DelEntry(0, ""));
  EXPECT_FALSE(table_.DelEntry(0, "n"));
  EXPECT_THAT(trace.Take(), IsEmpty());
  EXPECT_EQ(out, Parse("[1]"));
  EXPECT_EQ(table_.LastError(), "");
  EXPECT_THAT(SyslogLines(), IsEmpty());
}

TEST_F(BookmarkTest, LimitIsTestedBeforeTheName) {
  struct Case {
    const char* name;
    int held;         // bookmarks b0, b1, ... the user already holds
    std::string add;  // the name added
    int code;         // 0: added
    const char* condition;
  };
  const char* limit = "Count(Condition::Equal(column::kUID, uid)) == kMaxBookmarkNum";
  const char* taken =
      "Count(Condition::Equal(column::kUID, uid) && Condition::Equal(column::kName, "
      "rec.GetName())) > 0";
  const std::vector<Case> cases = {
      {"99 held, a 100th", 99, "new", 0, ""},
      {"100 held", 100, "new", Error::kBookmarkLimit, limit},
      {"100 held, name taken", 100, "b5", Error::kBookmarkLimit, limit},
      {"101 held by other means", 101, "new", Error::kBookmarkLimit, limit},
      {"150 held by other means", 150, "b5", Error::kBookmarkLimit, limit},
      {"name taken", 3, "b1", Error::kBookmarkNameTaken, taken},
      {"same name as another user's", 0, "b1", 0, ""},
      {"case and blanks are not folded", 3, "B1", 0, ""},
      {"trailing blank", 3, "b1 ", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnwick_test::ResetDatabase(db_);
    Fill(7, c.held);
    Fill(8, 2);
    tarnwick_test::ClearSyslog();
    try {
      EXPECT_TRUE(table_.AddEntry(Mark(7, c.add, "k"))) << table_.LastError();
      EXPECT_EQ(c.code, 0);
      EXPECT_EQ(CountOf(7), c.held + 1);
      EXPECT_THAT(SyslogLines(), IsEmpty());
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(CountOf(7), c.held);
      ExpectOneCheckLine(c.condition, e);
    }
    EXPECT_EQ(CountOf(8), 2);
  }
}

TEST_F(BookmarkTest, AddRefusesInvalidRecordsAndReportsFailedStatements) {
  {
    // Refused before any statement runs.
    tarnwick_test::StatementTrace trace;
    for (const Bookmark& rec : {Mark(7, "n", "", Json::Value(Json::objectValue)),
                                Mark(7, "n", std::string(1 << 20, 'k'))}) {
      try {
        table_.AddEntry(rec);
        ADD_FAILURE() << "no exception";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), Error::kInvalidRecord);
        // The line log readers match for a record that may not be written.
        ExpectOneCheckLine("(ind != i_ok || !object.IsValid())", e);
      }
    }
    EXPECT_THAT(trace.Take(), IsEmpty());
  }
  EXPECT_EQ(CountOf(7), 0);

  // After a stored row at the largest id the library reads (another
  // user's), an insert would create one it cannot: refused, nothing kept.
  Exec(db_,
       "INSERT INTO bookmark (id, uid, name, keyword, criteria) "
       "VALUES (2147483647, 8, 'other', 'k', '[1]')");
  EXPECT_FALSE(table_.AddEntry(Mark(7, "n", "k")));
  EXPECT_THAT(table_.LastError(), HasSubstr("the new row's id 2147483648 is beyond 2147483647"));
  EXPECT_EQ(CountOf(7), 0);
  Json::Value listed;
  ASSERT_TRUE(table_.GetEntry(8, listed)) << table_.LastError();
  EXPECT_EQ(listed.size(), 1u);

  Exec(db_, "DROP TABLE bookmark");
  Json::Value out = Parse("[1]");
  EXPECT_FALSE(table_.AddEntry(Mark(7, "n", "k")));
  EXPECT_THAT(table_.LastError(), HasSubstr("no such table"));
  EXPECT_FALSE(table_.GetEntry(7, out));
  EXPECT_EQ(out, Parse("[1]"));
  EXPECT_FALSE(table_.DelEntry(7, "n"));
  EXPECT_THAT(table_.LastError(), HasSubstr("no such table"));
}

// A file's own rules may drop an insert without an error (a trigger that
// raises IGNORE): an addition that stored nothing is not reported stored.
TEST_F(BookmarkTest, AnAdditionThatStoresNoRowIsAFailure) {
  Exec(db_, "CREATE TRIGGER keep_out BEFORE INSERT ON bookmark BEGIN SELECT RAISE(IGNORE); END;");
  EXPECT_FALSE(table_.AddEntry(Mark(7, "n", "k")));
  EXPECT_THAT(table_.LastError(), HasSubstr("the insert into bookmark stored no row"));
  EXPECT_EQ(CountOf(7), 0);
}

// A count that fails is no count of 0: the limit and the name could not
// be checked, so nothing is added.
TEST_F(BookmarkTest, AFailedCountEndsTheAddition) {
  for (int failing : {1, 2}) {  // the user's count, then the name's
    SCOPED_TRACE(failing);
    tarnwick_test::StatementTrace trace(tarnwick_test::InterruptCount(failing));
    EXPECT_FALSE(table_.AddEntry(Mark(7, "n", "k")));
    EXPECT_THAT(table_.LastError(), ::testing::HasSubstr("interrupted"));
    EXPECT_EQ(CountOf(7), 0);
  }
}

TEST_F(BookmarkTest, ARuleBrokenInsideTheAdditionRollsItBack) {
  // Each refusal leaves the write lock free and nothing written.
  Fill(7, 100);
  EXPECT_THAT([&] { table_.AddEntry(Mark(7, "new", "k")); }, ThrowsError(Error::kBookmarkLimit));
  Fill(8, 1);
  EXPECT_THAT([&] { table_.AddEntry(Mark(8, "b0", "k")); }, ThrowsError(Error::kBookmarkNameTaken));
  // No name: not valid.
  EXPECT_THAT([&] { table_.AddEntry(Mark(8, "", "k")); }, ThrowsError(Error::kInvalidRecord));
  EXPECT_EQ(tarnwick_test::TryExec(db_, "INSERT INTO config (version) VALUES (2)"), "");
  EXPECT_EQ(CountOf(7), 100);
  EXPECT_EQ(CountOf(8), 1);
  // A stored bookmark without a name (older data) still lists.
  Exec(db_, "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (9, '', 'k', '[]')");
  Json::Value out;
  ASSERT_TRUE(table_.GetEntry(9, out)) << table_.LastError();
  EXPECT_EQ(out[0]["name"], "");
}

TEST_F(BookmarkTest, NoOtherWriterComesBetweenTheCountsAndTheInsert) {
  // Another process tries to add the same name after both counts, just
  // before the insert: the addition holds the write lock, so it cannot.
  std::string racer;
  tarnwick_test::StatementTrace trace([&](const std::string& sql) {
    if (sql.rfind("INSERT", 0) == 0) {
      racer = tarnwick_test::TryExec(
          db_,
          "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (7, 'n', 'other', '[]')");
    }
  });
  EXPECT_TRUE(table_.AddEntry(Mark(7, "n", "mine"))) << table_.LastError();
  EXPECT_EQ(trace.Take(),
            (std::vector<std::string>{"BEGIN IMMEDIATE", "count", "count", "insert", "COMMIT"}));
  EXPECT_EQ(racer, "database is locked");
  EXPECT_THAT(Stored(7), ElementsAre("n/mine/[]"));
}

TEST_F(BookmarkTest, ListingAppendsEveryBookmarkOfTheUser) {
  ASSERT_TRUE(table_.AddEntry(Mark(7, "arr", "k1", Parse("[1,2]"))));
  ASSERT_TRUE(table_.AddEntry(Mark(7, "obj", "", Parse(R"({"a":{"b":1}})"))));
  ASSERT_TRUE(table_.AddEntry(Mark(8, "other", "k3")));
  // Read through one scratch record: the object criteria keep nothing of
  // the array before them.
  const Json::Value expected = Parse(R"([{"name":"arr","keyword":"k1","criteria":[1,2]},
                                         {"name":"obj","keyword":"","criteria":{"a":{"b":1}}}])");

  Json::Value out;
  ASSERT_TRUE(table_.GetEntry(7, out)) << table_.LastError();
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out[0].getMemberNames(), (std::vector<std::string>{"criteria", "keyword", "name"}));

  Json::Value longer = Parse("[1,\"two\",{}]");
  ASSERT_TRUE(table_.GetEntry(7, longer));
  ASSERT_EQ(longer.size(), 5u);
  EXPECT_EQ(longer[0], Json::Value(1));
  EXPECT_EQ(longer[2], Json::Value(Json::objectValue));
  EXPECT_EQ(longer[3], expected[0]);
  EXPECT_EQ(longer[4], expected[1]);

  Json::Value none;
  EXPECT_TRUE(table_.GetEntry(9, none));
  EXPECT_TRUE(none.isNull());
}

TEST_F(BookmarkTest, DeletesOneOrAllOfTheUsersBookmarks) {
  Fill(7, 3);
  Fill(8, 3);
  EXPECT_TRUE(table_.DelEntry(7, "b1"));
  EXPECT_THAT(Stored(7), ElementsAre("b0/k/[]", "b2/k/[]"));
  EXPECT_TRUE(table_.DelEntry(7, "absent"));
  EXPECT_TRUE(table_.DelEntry(7, "B0"));
  EXPECT_EQ(CountOf(7), 2);
  EXPECT_TRUE(table_.DelEntry(7, ""));
  EXPECT_EQ(CountOf(7), 0);
  EXPECT_TRUE(table_.DelEntry(7, ""));
  EXPECT_EQ(CountOf(8), 3);
}

TEST_F(BookmarkTest, HostileTextIsStoredAndListedByteForByte) {
  ASSERT_TRUE(table_.AddEntry(Mark(999, "bystander", "k", Parse("[1]"))));
  const std::vector<std::string> before = Stored(999);
  const std::vector<std::string> texts = {"it's",
                                          "a\"b",
                                          "x'); DROP TABLE bookmark; --",
                                          "' OR '1'='1",
                                          "a; DELETE FROM bookmark",
                                          "naïve 検索 🔍",
                                          "%s%n\\",
                                          std::string("nul\0byte", 8),
                                          "not \xff\xfe UTF-8",
                                          std::string(Bookmark::kMaxNameBytes, 'q')};
  unsigned int uid = 1;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 30));
    // Criteria hold text as JSON strings, which are UTF-8: other bytes are
    // written as U+FFFD (json.h), so those texts stay out of the criteria.
    const bool utf8 = text.find('\xff') == std::string::npos;
    Json::Value criteria(Json::objectValue);
    criteria[utf8 ? text : "q"] = utf8 ? text : "q";
    ASSERT_TRUE(table_.AddEntry(Mark(uid, text, text, criteria))) << table_.LastError();
    EXPECT_THAT([&] { table_.AddEntry(Mark(uid, text, "again")); },
                ThrowsError(Error::kBookmarkNameTaken));
    tarnwick_test::ClearSyslog();

    const auto rows = Rows(db_,
                           "SELECT name, keyword, json_valid(criteria) FROM bookmark "
                           "WHERE uid = " +
                               std::to_string(uid));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], text);
    EXPECT_EQ(*rows[0][1], text);
    EXPECT_EQ(*rows[0][2], "1") << "SQLite's own parser reads the criteria";

    Json::Value out;
    ASSERT_TRUE(table_.GetEntry(uid, out));
    EXPECT_EQ(out[0]["name"].asString(), text);
    EXPECT_EQ(out[0]["keyword"].asString(), text);
    EXPECT_EQ(out[0]["criteria"], criteria);

    EXPECT_TRUE(table_.DelEntry(uid, text));
    EXPECT_EQ(CountOf(uid), 0);
    ++uid;
  }
  EXPECT_EQ(Stored(999), before);
}

// ------------------------------------------------ a caller's own records

// A record derived from Bookmark as a caller writes one: it counts its
// conversions, and may refuse itself, write a keyword of its own, or leave
// a column out of its inserts.
struct CallersBookmark : Bookmark {
  bool valid = true;
  std::string written_keyword;      // "": the one it holds
  std::vector<std::string> fields;  // empty: Bookmark's
  mutable int to_base = 0;
  int from_base = 0;

  bool IsValid() const override { return valid && Bookmark::IsValid(); }
  std::vector<std::string> GetInsertFields() const override {
    return fields.empty() ? Bookmark::GetInsertFields() : fields;
  }
  void soci_ToBase(soci::values& v, soci::indicator& ind) const override {
    ++to_base;
    Bookmark::soci_ToBase(v, ind);
    if (!written_keyword.empty()) v.set("keyword", written_keyword);
  }
  void soci_FromBase(const soci::values& v) override {
    ++from_base;
    Bookmark::soci_FromBase(v);
  }
};

CallersBookmark CallersMark(const std::string& name) {
  CallersBookmark rec;
  rec.SetUID(7).SetName(name).SetKeyword("k").SetCriteria(Parse("[1]"));
  return rec;
}

TEST_F(BookmarkTest, ADerivedRecordIsWrittenThroughItsOwnOperations) {
  using Write = std::function<bool(BookmarkTable&, const Bookmark&)>;
  const std::vector<std::pair<const char*, Write>> ways = {
      {"AddEntry", [](BookmarkTable& t, const Bookmark& rec) { return t.AddEntry(rec); }},
      {"Insert", [](BookmarkTable& t, const Bookmark& rec) { return t.Insert(rec); }},
  };
  for (const auto& [way, write] : ways) {
    SCOPED_TRACE(way);
    tarnwick_test::ResetDatabase(db_);

    CallersBookmark refused = CallersMark("refused");
    refused.valid = false;
    try {
      write(table_, refused);
      ADD_FAILURE() << "a record whose IsValid() is false was written";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::kInvalidRecord);
    }
    tarnwick_test::ClearSyslog();

    CallersBookmark rewritten = CallersMark("rewritten");
    rewritten.written_keyword = "written by soci_ToBase";
    ASSERT_TRUE(write(table_, rewritten)) << table_.LastError();
    EXPECT_EQ(rewritten.to_base, 1);

    CallersBookmark partial = CallersMark("partial");
    partial.fields = {"uid", "name", "criteria"};
    ASSERT_TRUE(write(table_, partial)) << table_.LastError();

    EXPECT_EQ(Rows(db_, "SELECT name, keyword FROM bookmark ORDER BY id"),
              (std::vector<tarnwick_test::Row>{{"rewritten", "written by soci_ToBase"},
                                               {"partial", std::nullopt}}));
  }
}

TEST_F(BookmarkTest, ADerivedRecordIsReadIntoItselfByItsOwnConversion) {
  ASSERT_TRUE(table_.AddEntry(Mark(7, "n", "k", Parse("[1]"))));
  CallersBookmark rec = CallersMark("before");
  ASSERT_TRUE(table_.SelectOne(rec, Condition::Equal("uid", 7u))) << table_.LastError();
  EXPECT_EQ(rec.from_base, 1);
  EXPECT_EQ(rec.GetName(), "n");
  // No row: the conversion is not called and the record keeps its fields.
  ASSERT_TRUE(table_.SelectOne(rec, Condition::Equal("uid", 8u))) << table_.LastError();
  EXPECT_EQ(rec.from_base, 1);
  // A row that the builder refuses (an id beyond 32 bits) reaches no field.
  Exec(db_, "UPDATE bookmark SET id = 4294967297");
  EXPECT_FALSE(table_.SelectOne(rec, Condition::Equal("uid", 7u)));
  EXPECT_THAT(table_.LastError(), HasSubstr("Value outside of allowed range"));
  EXPECT_EQ(rec.from_base, 1);
}

TEST_F(BookmarkTest, CriteriaTextOfAnyShapeIsReadOrRefused) {
  struct Case {
    std::string stored;  // SQL expression of the column's value
    const char* read;    // the criteria read, as JSON; nullptr: refused with 1100
  };
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string nested = std::string(1000, '[') + std::string(1000, ']');  // the most read
  const std::vector<Case> cases = {
      {"'" + deep + "'", nullptr},
      {"'" + nested + "'", nested.c_str()},
      {"'1e400'", nullptr},
      {"'123456789012345678901234567890'", "1.2345678901234568e+29"},
      {"'{\"a\":[1,2'", nullptr},
      {"CAST(X'00FF7B0022' AS TEXT)", nullptr},
      {"X'FFFE00017B'", nullptr},  // a blob of bytes JsonCpp refuses
      {"'\"\\u0000\"'", "\"\\u0000\""},
      {"42", "42"},
      {"'  {\"a\" : null}  '", "{\"a\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.substr(0, 40));
    tarnwick_test::ResetDatabase(db_);
    tarnwick_test::ClearSyslog();
    Exec(db_, "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (7, 'n', 'k', " +
                  c.stored + ")");
    Json::Value out;
    try {
      ASSERT_TRUE(table_.GetEntry(7, out)) << table_.LastError();
      ASSERT_NE(c.read, nullptr) << "read " << tarnwick::db::json::ToString(out);
      EXPECT_EQ(out[0]["criteria"], Parse(c.read));
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::kInvalidRecord);
      EXPECT_EQ(c.read, nullptr);
      EXPECT_EQ(SyslogLines().size(), 1u);
      EXPECT_TRUE(out.isNull());
    }
  }
}

}  // namespace
