// The command-line tool and the example, run as programs on a real
// database file.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db/json.h"
#include "support.h"

namespace {

using tarnwick_test::Exec;
using tarnwick_test::QueryInt;
using tarnwick_test::Rows;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Result {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in the test's directory.
Result RunProgram(const std::string& program, const std::vector<std::string>& args) {
  Result result;
  result.exit = tarnwick_test::Wait(tarnwick_test::Spawn(program, args, "run.out", "run.err"));
  result.out = tarnwick_test::ReadFile("run.out");
  result.err = tarnwick_test::ReadFile("run.err");
  return result;
}

Result Tool(const std::vector<std::string>& args) { return RunProgram(TARNWICK_TOOL, args); }

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(tarnwick::db::json::FromString(value, text)) << text;
  return value;
}

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() : db_(tarnwick_test::DefaultDb()) {
    std::filesystem::remove(db_);
    const Result init = Tool({"init"});
    EXPECT_EQ(init.exit, 0) << init.err;
  }

  // Everything the database holds, as text.
  std::string Dump() {
    std::string text;
    for (const char* table : {"config", "search_history", "bookmark"}) {
      for (const auto& row : Rows(db_, std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
        for (const auto& cell : row) text += (cell ? *cell : "NULL") + "|";
        text += "\n";
      }
    }
    return text;
  }

  const std::string db_;
};

TEST_F(ToolTest, InitMakesAPrivateDatabaseAndNeverReplacesOne) {
  std::filesystem::remove(db_);
  const mode_t old_mask = ::umask(0);  // a careless caller's umask
  const Result init = Tool({"init"});
  ::umask(old_mask);
  ASSERT_EQ(init.exit, 0) << init.err;
  EXPECT_THAT(init.out, HasSubstr(db_));
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Rows(db_, "PRAGMA journal_mode")[0][0], "wal");
  EXPECT_EQ(Tool({"version"}).out, "schema version 1\n");
  EXPECT_EQ(Parse(Tool({"version", "--json"}).out), Parse(R"({"version":1})"));

  ASSERT_EQ(Tool({"bookmark", "add", "7", "kept", "k"}).exit, 0);
  const Result again = Tool({"init"});
  EXPECT_EQ(again.exit, 1);
  EXPECT_THAT(again.err, HasSubstr("exists"));
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 1);
}

TEST_F(ToolTest, InitKilledAtAnySyncLeavesNoDatabaseOrAWholeOne) {
#ifdef TARNWICK_TEST_EMULATOR
  GTEST_SKIP() << "a library preloaded into the emulator would be the host's";
#endif
  auto complete = [this] {
    return Rows(db_,
                "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                "ORDER BY name)")[0][0] ==
               std::optional<std::string>(
                   "bookmark bookmark_uid_name config search_history "
                   "search_history_uid_keyword search_history_uid_time") &&
           QueryInt(db_, "SELECT version FROM config") == 1 &&
           *Rows(db_, "PRAGMA integrity_check")[0][0] == "ok";
  };
  int kills = 0;
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE("killed at sync " + std::to_string(n));
    std::filesystem::remove(db_);
    ::setenv("LD_PRELOAD", TARNWICK_KILL_AT_SYNC, 1);
    ::setenv("TARNWICK_KILL_AT_SYNC", std::to_string(n).c_str(), 1);
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    const Result r = Tool({"init"});
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("TARNWICK_KILL_AT_SYNC");
    if (r.exit == 0) break;  // past its last sync
    ASSERT_EQ(r.exit, 128 + SIGKILL) << r.err;
    ++kills;
    if (std::filesystem::exists(db_)) {
      EXPECT_TRUE(complete());
    } else {
      // A later init succeeds whatever the crash left beside the file.
      EXPECT_EQ(Tool({"init"}).exit, 0);
    }
    EXPECT_TRUE(complete());
  }
  EXPECT_GE(kills, 2) << "init syncs the file and its folder";
  EXPECT_TRUE(complete());
}

TEST_F(ToolTest, AFileThatCannotBeOpenedIsABrokenRuleWithItsCause) {
  std::filesystem::remove(db_);
  Result r = Tool({"version"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_THAT(r.err, StartsWith("tarnwickdb: error 1101: "));
  EXPECT_THAT(r.err, HasSubstr("no such file"));
  EXPECT_THAT(r.err, HasSubstr("`tarnwickdb init` creates it"));
  EXPECT_FALSE(std::filesystem::exists(db_)) << "opening never creates the file";

  std::ofstream(db_) << "not a database";
  r = Tool({"version"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_THAT(r.err, HasSubstr("not a database"));
  EXPECT_THAT(r.err, HasSubstr("restore it from a backup"));
}

TEST_F(ToolTest, HistoryFollowsTheLibrarysRules) {
  for (const auto& [keyword, time] : std::vector<std::pair<std::string, std::string>>{
           {"alpha", "100"}, {"beta", "200"}, {"gamma", "300"}, {"delta", "400"}}) {
    const Result r = Tool({"history", "record", "7", keyword, "--max", "3", "--time", time});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "recorded \"" + keyword + "\" for user 7\n");
  }
  // delta overwrote alpha, the oldest; a repeated keyword refreshes its own
  // entry; a newest entry in the future folds the next search into itself.
  ASSERT_EQ(Tool({"history", "record", "7", "beta", "--time", "500"}).exit, 0);
  ASSERT_EQ(Tool({"history", "record", "8", "soon", "--time", "4102444800"}).exit, 0);
  ASSERT_EQ(Tool({"history", "record", "8", "folded", "--time", "4102444801"}).exit, 0);

  EXPECT_EQ(Parse(Tool({"history", "list", "7", "--json"}).out),
            Parse(R"([{"id":2,"uid":7,"keyword":"beta","create_time":500},
                      {"id":1,"uid":7,"keyword":"delta","create_time":400},
                      {"id":3,"uid":7,"keyword":"gamma","create_time":300}])"));
  EXPECT_EQ(Tool({"history", "latest", "7"}).out, "#2  1970-01-01 00:08:20 UTC  beta\n");
  EXPECT_EQ(Parse(Tool({"--json", "history", "oldest", "7"}).out),
            Parse(R"({"id":3,"uid":7,"keyword":"gamma","create_time":300})"));
  EXPECT_EQ(Tool({"history", "list", "8"}).out, "#4  2100-01-01 00:00:01 UTC  folded\n");
  EXPECT_EQ(Tool({"history", "latest", "9"}).out, "user 9 has no search history\n");
  EXPECT_EQ(Tool({"history", "oldest", "9", "--json"}).out, "null\n");
}

TEST_F(ToolTest, BookmarksAreAddedListedRefusedAndDeleted) {
  Result r = Tool({"bookmark", "add", "4294967295", "docs", "report", R"({"ext":["pdf"],"n":1})"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "added bookmark \"docs\" for user 4294967295\n");
  ASSERT_EQ(Tool({"bookmark", "add", "4294967295", "it's \"x\"", "k"}).exit, 0);
  EXPECT_EQ(Parse(Tool({"bookmark", "list", "4294967295"}).out),
            Parse(R"([{"name":"docs","keyword":"report","criteria":{"ext":["pdf"],"n":1}},
                      {"name":"it's \"x\"","keyword":"k","criteria":[]}])"));

  r = Tool({"bookmark", "add", "4294967295", "docs", "other"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.err, "tarnwickdb: error 1103: bookmark name already exists\n");
  r = Tool({"bookmark", "add", "7", "empty", ""});
  EXPECT_EQ(r.exit, 3) << "neither keyword nor criteria";
  EXPECT_THAT(r.err, StartsWith("tarnwickdb: error 1100: "));

  r = Tool({"bookmark", "delete", "4294967295", "docs", "--json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Parse(r.out), Parse(R"({"uid":4294967295,"name":"docs"})"));
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 1);
  EXPECT_EQ(Tool({"bookmark", "delete", "4294967295"}).out,
            "deleted every bookmark of user 4294967295\n");
  EXPECT_EQ(Tool({"bookmark", "list", "4294967295"}).out, "[]\n");
}

TEST_F(ToolTest, BadInputIsRefusedAndChangesNothing) {
  ASSERT_EQ(Tool({"history", "record", "7", "kept", "--time", "100"}).exit, 0);
  ASSERT_EQ(Tool({"bookmark", "add", "7", "kept", "k"}).exit, 0);
  const std::string before = Dump();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"history"},
      {"history", "record", "abc", "k"},
      {"history", "record", "0", "k"},
      {"history", "record", "-1", "k"},
      {"history", "record", "4294967296", "k"},
      {"history", "record", " 7", "k"},
      {"history", "record", "7e0", "k"},
      {"history", "record", "7"},
      {"history", "record", "7", ""},
      {"history", "record", "7", "k", "--time", "0"},
      {"history", "record", "7", "k", "--max", "ten"},
      {"history", "latest", "99999999999999999999"},
      {"bookmark", "add", "7", "n", "k", "{bad"},
      {"bookmark", "add", "7", "n", "k", "[1] x"},
      {"bookmark", "add", "7", "n", "k", "[1]", "extra"},
      {"bookmark", "delete", "x", "kept"},
      {"bookmark", "list"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = Tool(args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_THAT(r.err, StartsWith("tarnwickdb: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Dump(), before);
}

TEST_F(ToolTest, FailedStatementsPrintTheDatabasesText) {
  Exec(db_, "DROP TABLE bookmark; DROP TABLE search_history");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"bookmark", "list", "7"},
                                               {"bookmark", "delete", "7"},
                                               {"bookmark", "add", "7", "n", "k"},
                                               {"history", "latest", "7"},
                                               {"history", "record", "7", "k"}}) {
    const Result r = Tool(args);
    EXPECT_EQ(r.exit, 1) << args[0] << " " << args[1];
    EXPECT_THAT(r.err, HasSubstr("no such table")) << args[0] << " " << args[1];
  }
}

TEST_F(ToolTest, HelpNamesTheDatabase) {
  const Result r = Tool({"--help"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_THAT(r.out, HasSubstr("Database: " + db_));
  EXPECT_THAT(Tool({"bookmark", "--help"}).out, HasSubstr("delete"));
}

TEST_F(ToolTest, ExampleRunsOnAFreshDatabase) {
  for (int round = 0; round < 2; ++round) {
    const Result r = RunProgram(TARNWICK_EXAMPLE, {});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("has 1 bookmark(s):\n  Holidays: holiday photos {"));
  }
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM search_history"), 1);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 0);
}

}  // namespace

namespace {

TEST_F(ToolTest, HostileStoredBytesPrintAsValidJsonAndEscapedText) {
  // Rows another program wrote: bytes that are not UTF-8, a newline that
  // would forge a line, an escape sequence for the terminal.
  Exec(db_,
       "INSERT INTO search_history (uid, keyword, create_time) VALUES (7, "
       "CAST(X'61FF0A233920313937302D30312D3031201B5B33316D' AS TEXT), 100);"
       "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (7, CAST(X'6EE9' AS TEXT), "
       "'k', CAST(X'7B2261223A2263E9227D' AS TEXT))");
  Result r = Tool({"history", "list", "7"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("a\\xff\\n#9 1970-01-01 \\x1b[31m\n"));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3 here";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "history", "list", "7"},
        std::vector<std::string>{"--json", "bookmark", "list", "7"}}) {
    r = Tool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    std::ofstream("printed.json") << r.out;
    EXPECT_EQ(std::system("python3 -c 'import json,sys; json.loads(open(\"printed.json\", "
                          "encoding=\"utf-8\").read())'"),
              0)
        << r.out;
  }
  EXPECT_THAT(r.out, HasSubstr(R"("name":"n\ufffd")"));
  EXPECT_THAT(r.out, HasSubstr(R"("criteria":{"a":"c\ufffd"})"));
}

}  // namespace
