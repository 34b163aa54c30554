// The schema version as callers read it.
#include "db/config.h"

#include "db/version.h"
#include "support.h"

namespace {

using tarnwick::db::Config;
using tarnwick::db::ConfigTable;
using tarnwick_test::Exec;

class ConfigTest : public tarnwick_test::DatabaseTest {};

// The header's constants are the build's version and the reference
// schema's.
TEST_F(ConfigTest, TheHeaderGivesTheLibrarysAndTheSchemasVersions) {
  EXPECT_STREQ(tarnwick::db::kVersion, TARNWICK_PROJECT_VERSION);
  EXPECT_EQ(std::to_string(tarnwick::db::kVersionMajor) + "." +
                std::to_string(tarnwick::db::kVersionMinor) + "." +
                std::to_string(tarnwick::db::kVersionPatch),
            TARNWICK_PROJECT_VERSION);
  EXPECT_EQ(ConfigTable().GetVersion(), tarnwick::db::kSchemaVersion);  // a fresh schema's
}

// An empty table and a NULL version both read as 0 with no error text, so 0 alone does not tell a
// caller that the read failed.
TEST_F(ConfigTest, GetVersionReadsTheStoredVersion) {
  struct Case {
    const char* rows;
    int version;
  };
  for (const Case& c : std::vector<Case>{{"(3)", 3}, {"", 0}, {"(NULL)", 0}, {"(-4)", -4}}) {
    // An empty `rows` leaves out the INSERT, so that case reads a table with no rows.
    Exec(db_, std::string("DELETE FROM config;") +
                  (*c.rows ? std::string("INSERT INTO config VALUES ") + c.rows : "") + ";");
    // A new object for each case, since error text outlasts later successful reads and would fail
    // the cases after it.
    ConfigTable table;
    EXPECT_EQ(table.GetVersion(), c.version) << c.rows;
    EXPECT_TRUE(table.LastError().empty()) << table.LastError();
  }
}

TEST_F(ConfigTest, AFailedReadGivesZeroAndKeepsItsText) {
  ConfigTable table;
  Exec(db_, "DROP TABLE config");
  EXPECT_EQ(table.GetVersion(), 0);
  const std::string failure = table.LastError();
  EXPECT_NE(failure.find("no such table"), std::string::npos) << failure;
  // Brings the dropped table back under the same object, whose next read succeeds yet leaves the
  // old error text in place.
  tarnwick_test::ResetDatabase(db_);
  EXPECT_EQ(table.GetVersion(), 1);
  EXPECT_EQ(table.LastError(), failure);
}

TEST_F(ConfigTest, ReadingAcceptsWhatWritingRefuses) {
  Exec(db_, "UPDATE config SET version = -1");
  Config rec;
  // The second check leaves `version_` at 0, so the -1 expected at the end can only have come from
  // the stored row.
  EXPECT_FALSE((rec.version_ = -1, rec.IsValid()));
  EXPECT_TRUE((rec.version_ = 0, rec.IsValid()));
  ConfigTable table;
  ASSERT_TRUE(table.SelectOne(rec, pelldbquery::Condition::Null()));
  EXPECT_EQ(rec.version_, -1);
}

}  // namespace
