// The generic statements of every table, on the configuration table: its
// record has one int column, which is all these statements need.
#include <gmock/gmock.h>

#include <typeinfo>

#include "db/config.h"
#include "support.h"

namespace {

using pelldbquery::Condition;
using tarnwick::Error;
using tarnwick::db::Config;
using tarnwick::db::ConfigTable;
using tarnwick::db::SelectOption;
using tarnwick_test::Exec;
using tarnwick_test::QueryInt;
using tarnwick_test::ThrowsError;

Config Version(int v) {
  Config c;
  c.version_ = v;
  return c;
}

std::vector<int> Versions(const std::vector<Config>& records) {
  std::vector<int> out;
  for (const Config& c : records) out.push_back(c.version_);
  return out;
}

class TableBaseTest : public tarnwick_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Seven rows, stored out of order; three hold version 3.
    Exec(db_, "DELETE FROM config; INSERT INTO config VALUES (5), (3), (1), (4), (2), (3), (3);");
  }
  ConfigTable table_;
};

TEST_F(TableBaseTest, CountsMatchingRows) {
  EXPECT_EQ(table_.Count(Condition::Equal("version", 3)), 3);
  EXPECT_EQ(table_.Count(Condition::Equal("version", 9)), 0);
  EXPECT_EQ(table_.Count(Condition::Null()), 7);
  EXPECT_TRUE(table_.LastError().empty());
}

TEST_F(TableBaseTest, FailedStatementsReturnZeroOrFalseAndKeepTheirText) {
  Exec(db_, "DROP TABLE config");
  std::vector<Config> out = {Version(1), Version(2)};
  Config rec = Version(42);
  EXPECT_EQ(table_.Count(Condition::Null()), 0);
  EXPECT_NE(table_.LastError().find("no such table"), std::string::npos) << table_.LastError();
  EXPECT_FALSE(table_.Select(out, Condition::Null()));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(table_.SelectOne(rec, Condition::Null()));
  EXPECT_EQ(rec.version_, 42);
  EXPECT_FALSE(table_.Insert(Version(1)));
  const std::string failure = table_.LastError();

  tarnwick_test::ResetDatabase(db_);
  EXPECT_EQ(table_.Count(Condition::Null()), 1);
  EXPECT_EQ(table_.LastError(), failure) << "a success never clears the last error";
}

TEST_F(TableBaseTest, SelectReplacesTheVectorWithTheMatchingRows) {
  std::vector<Config> out(5, Version(99));
  ASSERT_TRUE(table_.Select(out, Condition::Equal("version", 3)));
  EXPECT_EQ(Versions(out), (std::vector<int>{3, 3, 3}));
  ASSERT_TRUE(table_.Select(out, Condition::Equal("version", 9)));
  EXPECT_TRUE(out.empty());
}

TEST_F(TableBaseTest, SelectOptionsApplyOnlyWhenSet) {
  struct Case {
    SelectOption option;
    std::vector<int> versions;
  };
  const std::vector<Case> cases = {
      {{1, 2, "version", true}, {2, 3}},
      {{1, 2, "version", false}, {4, 3}},
      {{0, 3, "version", false}, {5, 4, 3}},
      {{5, 0, "version", true}, {4, 5}},
      {{-1, -4, "version", true}, {1, 2, 3, 3, 3, 4, 5}},
      {{0, 0, "", false}, {5, 3, 1, 4, 2, 3, 3}},  // no order: the stored order
  };
  for (const Case& c : cases) {
    std::vector<Config> out;
    ASSERT_TRUE(table_.Select(out, Condition::Null(), c.option)) << table_.LastError();
    EXPECT_EQ(Versions(out), c.versions)
        << "offset " << c.option.offset << " limit " << c.option.limit << " order '"
        << c.option.order_by << "' ascending " << c.option.ascending;
  }
}

TEST_F(TableBaseTest, SelectOneReadsAMatchOrLeavesTheRecord) {
  Config rec = Version(42);
  ASSERT_TRUE(table_.SelectOne(rec, Condition::Equal("version", 4)));
  EXPECT_EQ(rec.version_, 4);
  rec = Version(42);
  EXPECT_TRUE(table_.SelectOne(rec, Condition::Equal("version", 9)));
  EXPECT_EQ(rec.version_, 42);
}

TEST_F(TableBaseTest, InsertWritesAValidRecord) {
  ASSERT_TRUE(table_.Insert(Version(0))) << table_.LastError();
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM config WHERE version = 0"), 1);
}

TEST_F(TableBaseTest, InsertRefusesAnInvalidRecordBeforeItIsWritten) {
  try {
    table_.Insert(Version(-1));
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::kInvalidRecord);
    ASSERT_EQ(tarnwick_test::SyslogLines().size(), 1u);
    EXPECT_THAT(tarnwick_test::SyslogLines()[0].text,
                ::testing::MatchesRegex(
                    R"(src/include/db/record_base\.h:[0-9]+ \([0-9]+, [0-9]+\) )"
                    R"(Failed \[\(ind != i_ok \|\| !object\.IsValid\(\)\)\], reason: .*)"
                    R"(record is not valid( \[err: .*\])?)"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("record is not valid"));
  }
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM config"), 7);
}

// A conflict clause of the table's own drops a row without an error: the
// insert then stored nothing and must not report success.
TEST_F(TableBaseTest, AnInsertThatStoresNoRowIsAFailure) {
  Exec(db_,
       "DROP TABLE config; CREATE TABLE config (version INTEGER UNIQUE ON CONFLICT IGNORE);"
       "INSERT INTO config VALUES (3);");
  EXPECT_FALSE(table_.Insert(Version(3)));
  EXPECT_THAT(table_.LastError(), ::testing::HasSubstr("the insert into config stored no row"));
  EXPECT_TRUE(table_.Insert(Version(4))) << table_.LastError();
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM config"), 2);
}

// A record whose conversion reports a NULL indicator is refused without
// being asked whether it is valid.
struct NullIndicatorConfig : Config {
  mutable bool asked = false;
  bool IsValid() const override {
    asked = true;
    return true;
  }
  void soci_ToBase(soci::values& v, soci::indicator& ind) const override {
    Config::soci_ToBase(v, ind);
    ind = soci::i_null;
  }
};

TEST_F(TableBaseTest, InsertRefusesANullIndicatorWithoutAskingIsValid) {
  NullIndicatorConfig rec;
  pelldbquery::InsertQuery query(tarnwick::db::DBSession::Instance().session_, "config");
  query.SetInsertAll(rec.GetInsertFields()).Use(rec);
  EXPECT_THAT([&] { query.Execute(); }, ThrowsError(Error::kInvalidRecord));
  EXPECT_FALSE(rec.asked);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM config"), 7);
}

// The library's check runs where the conversion's would: after the
// statement is prepared. On a table that cannot be prepared, an invalid
// record fails as the statement, whichever path writes it.
TEST_F(TableBaseTest, AnInvalidRecordOnATableThatCannotBePreparedFailsAsTheStatement) {
  struct DerivedConfig : Config {};
  DerivedConfig derived;
  derived.version_ = -1;
  const Config library = Version(-1);
  tarnwick::db::TableBase<Config> missing("no_such_table");
  for (const Config* rec : {&library, static_cast<const Config*>(&derived)}) {
    EXPECT_FALSE(missing.Insert(*rec)) << typeid(*rec).name();
    EXPECT_THAT(missing.LastError(), ::testing::HasSubstr("no such table"));
  }
  EXPECT_TRUE(tarnwick_test::SyslogLines().empty());
}

// A record type of the caller's own whose conversion keeps state from row
// to row: each record it reads holds the versions of the rows before it.
struct RunningConfig : Config {
  std::vector<int> so_far;
  void soci_FromBase(const soci::values& v) override {
    Config::soci_FromBase(v);
    so_far.push_back(version_);
  }
};

TEST_F(TableBaseTest, SelectAppendsCopiesOfARecordReadThroughItsConversion) {
  tarnwick::db::TableBase<RunningConfig> table(ConfigTable::kTableName);
  std::vector<RunningConfig> out;
  ASSERT_TRUE(table.Select(out, Condition::Null(), {0, 3, "version", true})) << table.LastError();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].so_far, (std::vector<int>{1}));
  EXPECT_EQ(out[1].so_far, (std::vector<int>{1, 2}));
  EXPECT_EQ(out[2].so_far, (std::vector<int>{1, 2, 3}));
}

TEST_F(TableBaseTest, UpdatesAreNotChecked) {
  pelldbquery::UpdateQuery query(tarnwick::db::DBSession::Instance().session_, "config");
  query.Where(Condition::Equal("version", 5));
  Version(-1).BindUpdateField(query);
  ASSERT_TRUE(query.Execute()) << query.GetError();
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM config WHERE version = -1"), 1);
}

TEST_F(TableBaseTest, InsertFieldsAreTheSameThroughEitherInterface) {
  const Config rec;
  const pelldbquery::Insertable& insertable = rec;
  EXPECT_EQ(insertable.GetInsertFields(), rec.GetInsertFields());
  EXPECT_EQ(rec.GetInsertFields(), std::vector<std::string>{"version"});
}

}  // namespace

// Outside the unnamed namespace, so that the explicit instantiation below
// is the library's template as a caller's program instantiates it.
namespace callers_records {

using tarnwick::db::ConfigTable;

// A record type of the caller's own that can be copied but not assigned:
// all the table base asks of T is default and copy construction.
class Note final : public tarnwick::db::BaseRecord {
 public:
  Note() = default;
  Note(const Note&) = default;
  Note& operator=(const Note&) = delete;
  explicit Note(int version) : version_(version) {}

  void BindUpdateField(pelldbquery::UpdateQuery& query) const override {
    query.SetFactory<int>("version", version_);
  }
  std::vector<std::string> GetInsertFields() const override { return {"version"}; }
  bool IsValid() const override { return version_ >= 0; }
  void soci_FromBase(const soci::values& v) override { version_ = v.get<int>("version", 0); }
  void soci_ToBase(soci::values& v, soci::indicator& ind) const override {
    v.set("version", version_);
    ind = soci::i_ok;
  }
  int Version() const { return version_; }

 private:
  int version_ = 0;
};

TEST_F(TableBaseTest, ARecordTypeThatCannotBeAssignedWorksOnEveryOperation) {
  tarnwick::db::TableBase<Note> table(ConfigTable::kTableName);
  ASSERT_TRUE(table.Insert(Note(8))) << table.LastError();
  Note one(42);
  ASSERT_TRUE(table.SelectOne(one, Condition::Equal("version", 8))) << table.LastError();
  EXPECT_EQ(one.Version(), 8);
  std::vector<Note> out;
  ASSERT_TRUE(table.Select(out, Condition::Null(), {0, 2, "version", false})) << table.LastError();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Version(), 8);
  EXPECT_EQ(out[1].Version(), 5);
  EXPECT_EQ(table.Count(Condition::Null()), 8);
}

}  // namespace callers_records

// Every operation of the table base compiles for such a type.
template class tarnwick::db::TableBase<callers_records::Note>;
