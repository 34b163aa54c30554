// The command-line tool and the example, run as programs on a real
// database file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "db/bookmark.h"
#include "db/json.h"
#include "support.h"

namespace {

using tarnwick_test::Exec;
using tarnwick_test::QueryInt;
using tarnwick_test::Rows;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An exit of -1 means no result yet: Wait reports an exit code or 128 plus a signal, neither of
// which is negative, and ToolWithin polls for as long as exit is below zero.
struct Result {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in the test's directory.
Result RunProgram(const std::string& program, const std::vector<std::string>& args) {
  Result result;
  // Wait returns only once the program has ended, so both files are complete when they are read.
  // Later runs in the same test write to the same two names, which is why the text is copied into
  // the Result at once.
  result.exit = tarnwick_test::Wait(tarnwick_test::Spawn(program, args, "run.out", "run.err"));
  result.out = tarnwick_test::ReadFile("run.out");
  result.err = tarnwick_test::ReadFile("run.err");
  return result;
}

// Arguments without --db leave the choice of file to TARNWICK_DB, which the child inherits from
// this process. A test that calls setenv therefore steers the runs that follow it, and must put
// the variable back.
Result Tool(const std::vector<std::string>& args) { return RunProgram(TARNWICK_TOOL, args); }

// The check is an EXPECT because a fatal assertion cannot be used in a function that returns a
// value. A text that does not parse is reported with its content, and the caller goes on with
// whatever value was left, so its own comparison usually fails too.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(tarnwick::db::json::FromString(value, text)) << text;
  return value;
}

// The tool finds the test's database through TARNWICK_DB (support.h).
class ToolTest : public ::testing::Test {
 protected:
  // The environment has already built a database at this path, and init refuses an existing file,
  // so that one is removed first and the tool makes its own. The process's default session was
  // opened on the removed file, so tests here look at the database through helpers that take the
  // path. A constructor cannot use ASSERT, hence EXPECT.
  ToolTest() : db_(tarnwick_test::DefaultDb()) {
    std::filesystem::remove(db_);
    const Result init = Tool({"init"});
    EXPECT_EQ(init.exit, 0) << init.err;
  }

  // Everything the database holds, as text.
  std::string Dump() {
    // Built to be compared with another dump of the same database, not to be parsed. Each cell is
    // followed by a bar, so a search with id 1, user 7, keyword kept and time 100 becomes
    // "1|7|kept|100|". A stored text NULL looks the same as a NULL.
    std::string text;
    for (const char* table : {"config", "search_history", "bookmark"}) {
      // Without the order by rowid, SQLite could return the same rows in another sequence and two
      // dumps of unchanged data could differ.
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
  // The child inherits the umask. With 0 nothing is masked out, so the 0600 checked below has to
  // come from the tool itself. The mask belongs to the whole process and is put back right after
  // the run.
  const mode_t old_mask = ::umask(0);  // a careless caller's umask
  const Result init = Tool({"init"});
  ::umask(old_mask);
  ASSERT_EQ(init.exit, 0) << init.err;
  EXPECT_THAT(init.out, HasSubstr(db_));
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permissions together with the setuid,
  // setgid and sticky bits, so a stray special bit would fail the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // WAL mode is recorded in the database file, so a new connection that only asks for the mode
  // sees what init chose.
  EXPECT_EQ(Rows(db_, "PRAGMA journal_mode")[0][0], "wal");
  EXPECT_EQ(Tool({"version"}).out, "schema version 1\n");
  EXPECT_EQ(Parse(Tool({"version", "--json"}).out), Parse(R"({"version":1})"));

  // This bookmark is the witness for the second init: if the file had been built anew, the count
  // at the end would be 0 instead of 1.
  ASSERT_EQ(Tool({"bookmark", "add", "7", "kept", "k"}).exit, 0);
  const Result again = Tool({"init"});
  EXPECT_EQ(again.exit, 1);
  EXPECT_THAT(again.err, HasSubstr("exists"));
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 1);
}

// A file of a newer schema is read but never written.
TEST_F(ToolTest, WritingCommandsRefuseANewerSchema) {
  // The bookmark has to be added before the version is raised, since the same command is refused
  // afterwards. It also gives the delete and the purge below a row they would remove if they were
  // let through.
  ASSERT_EQ(Tool({"bookmark", "add", "7", "kept", "k"}).exit, 0);
  Exec(db_, "UPDATE config SET version = 2");
  const std::string before = Dump();
  const std::vector<std::vector<std::string>> writes = {
      {"history", "record", "7", "k"},
      {"bookmark", "add", "7", "n", "k"},
      {"bookmark", "delete", "7", "kept"},
      {"bookmark", "import", "7", "-"},
      {"history", "prune", "7", "--before", "1000"},
      {"user", "purge", "7"}};
  // The refusal names both versions, the stored 2 and the known 1, and ends with 1. The dump is
  // compared once after the loop, so a change by any of the six commands would show there.
  for (const auto& command : writes) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    const Result r = Tool(command);
    EXPECT_EQ(r.exit, 1);
    EXPECT_THAT(r.err, HasSubstr("has schema version 2, newer than the 1 this build knows"));
  }
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Tool({"bookmark", "list", "7"}).exit, 0);
}

// Strict JSON that JsonCpp cannot read is refused, never stored as
// something else.
TEST_F(ToolTest, CriteriaWithNumbersBeyondADoubleAreRefused) {
  // A double ends near 1.797e308. The cases are an exponent far beyond it, a value just beyond it,
  // and a plain integer of 401 digits, which overflows without having an exponent at all.
  for (const std::string& number :
       {std::string("1e400"), std::string("1.8e308"), "1" + std::string(400, '0')}) {
    SCOPED_TRACE(number);
    const Result r =
        Tool({"bookmark", "add", "7", "n", "k", "{\"ext\":[\"jpg\"],\"size\":" + number + "}"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_THAT(r.err, HasSubstr("beyond the range of a double"));
    EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 0);
  }
  // The counterpart just inside the range: 1.7e308 still fits a double, so the refusals above
  // concern the size of the number and not the notation.
  EXPECT_EQ(Tool({"bookmark", "add", "7", "n", "k", "{\"size\":1.7e308}"}).exit, 0);
  // An import refuses such an entry as it refuses any other, and adds the rest.
  std::ofstream("huge.json") << R"([{"name":"a","keyword":"k","criteria":{"size":1e400}},
                                   {"name":"b","keyword":"k, [\"]\"","criteria":[[1],{"x":"]"}]}])";
  // The second entry holds brackets and an escaped quote inside its strings. Finding the end of an
  // entry by counting brackets alone would split the list in the wrong place and lose or damage b.
  const Result r = Tool({"--json", "bookmark", "import", "8", "huge.json"});
  // One refused entry is enough for exit 1, even though the other was imported. The JSON report on
  // standard output tells the two apart by index and count.
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(Parse(r.out), Parse(R"({"uid":8,"imported":1,"refused":[{"index":0,"name":"",
      "error":"holds a number beyond the range of a double (about 1.8e308), which cannot be stored"}]})"));
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark WHERE uid = 8 AND name = 'b'"), 1);
}

// A database name is a plain file name: never a URI, never empty, never a
// FIFO or a device (opening a FIFO would wait for a writer for good).
TEST_F(ToolTest, DatabaseNamesArePlainFileNames) {
  ::mkfifo("a-fifo", 0600);
  struct Case {
    std::vector<std::string> args;
    const char* env;  // TARNWICK_DB, or nullptr
    int exit;
    const char* says;
  };
  // SQLite treats a name as a URI only when it begins with "file:", so the "./" that the first
  // message puts in front makes it an ordinary relative path. Names that cannot be opened end with
  // 3, as a broken library rule does, while a name missing altogether is a usage error and ends
  // with 2.
  const std::vector<Case> cases = {
      {{"--db", "file:made.db?vfs=unix", "version"},
       nullptr,
       3,
       "cannot open ./file:made.db?vfs=unix: no such file"},
      {{"--db", "file:mem?mode=memory", "bookmark", "add", "7", "n", "k"},
       nullptr,
       3,
       "no such file"},
      {{"version"}, "file:made.db?vfs=unix", 3, "no such file"},
      {{"--db", "", "version"}, nullptr, 2, "the database named by --db is empty"},
      {{"version"}, "", 2, "the database named by TARNWICK_DB is empty"},
      {{"--db", "a-fifo", "check"},
       nullptr,
       3,
       "cannot open a-fifo: not a database file (not a regular file)"},
      {{"--db", "a-fifo", "backup", "copy.db"},
       nullptr,
       3,
       "not a database file (not a regular file)"},
      {{"--db", "a-fifo", "bookmark", "list", "7"}, nullptr, 3, "not a database file"},
      {{"--db", ".", "version"},
       nullptr,
       3,
       "cannot open .: not a database file (a directory, not a file) (name the database file "
       "itself with --db or TARNWICK_DB)"},
      {{"backup", ""}, nullptr, 2, "the copy needs a file name"},
      // check says what every command says of a missing file
      {{"--db", "missing.db", "check"},
       nullptr,
       3,
       "error 1101: database session is not usable: cannot open missing.db: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    // A null env keeps the fixture's own TARNWICK_DB. The variable is set back after each run, so
    // one case's name does not reach the next.
    if (c.env != nullptr) ::setenv("TARNWICK_DB", c.env, 1);
    const Result r = Tool(c.args);
    ::setenv("TARNWICK_DB", db_.c_str(), 1);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
  // Two ways to go wrong leave two different files: a name read as a URI would create made.db, and
  // a plain open that may create files would leave one with the full odd name. Neither may exist.
  EXPECT_FALSE(std::filesystem::exists("made.db"));
  EXPECT_FALSE(std::filesystem::exists("file:made.db?vfs=unix"));
  // A file whose name begins with "file:" is just that file.
  ASSERT_EQ(Tool({"backup", "file:copy.db"}).exit, 0);
  EXPECT_EQ(Tool({"--db", "file:copy.db", "version"}).out, "schema version 1\n");
}

// Work is bounded by what a user can hold, not by what the input or the
// file holds.
TEST_F(ToolTest, ImportsAndListingsAreBounded) {
  // /dev/zero has no end, so an import that first read its input whole would not return. The
  // refusal has to come from the 8 MiB bound while reading.
  Result r = Tool({"bookmark", "import", "7", "/dev/zero"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_THAT(r.err, HasSubstr("/dev/zero is larger than 8 MiB"));
  r = Tool({"bookmark", "import", "7", "/nonexistent.json"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_THAT(r.err, HasSubstr("cannot read /nonexistent.json: No such file or directory"));

  // The recursive query yields n from 1 to 5, stored as k1 to k5 with n as the time, so k5 is the
  // newest entry.
  Exec(db_,
       "WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < 5) "
       "INSERT INTO search_history (uid, keyword, create_time) SELECT 7, 'k' || n, n FROM i");
  r = Tool({"history", "list", "7", "--max", "2"});
  EXPECT_EQ(r.exit, 0);
  // Each entry is one line on standard output and the note about the omitted ones goes to standard
  // error, so exactly two newlines are expected although five entries exist.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_THAT(r.out, HasSubstr("k5"));
  EXPECT_THAT(r.err, HasSubstr("showed the newest 2 of 5 entries"));
  // Without --max the same listing holds all five entries, which shows that the earlier cut came
  // from the option.
  const Json::Value listed = Parse(Tool({"--json", "history", "list", "7"}).out);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0]["keyword"], "k5");
}

// --json means one JSON value on standard output for every command, in the
// shape the tool's documented table gives (docs/tool.md), with stable types.
TEST_F(ToolTest, EveryCommandPrintsJsonOfItsDocumentedShape) {
  using Shape = std::map<std::string, Json::ValueType>;
  // The members are the least a result must hold, not the full list: further members in the output
  // do not fail the test.
  struct Case {
    std::vector<std::string> args;
    Json::ValueType root;
    Shape members;  // of the root, or of each element of a list
  };
  std::filesystem::remove(db_);
  // The cases run in this order on one database and depend on it. The init makes the file, record
  // and add store the rows that latest, list and export then print, and delete and purge come
  // last. Moving a listing before the command that fills it would leave it no element to check.
  const std::vector<Case> cases = {
      {{"init"}, Json::objectValue, {{"created", Json::stringValue}}},
      {{"--version"},
       Json::objectValue,
       {{"tool", Json::stringValue}, {"schema_version", Json::intValue}}},
      {{"version"}, Json::objectValue, {{"version", Json::intValue}}},
      {{"history", "record", "7", "k", "--time", "1000"},
       Json::objectValue,
       {{"id", Json::intValue},
        {"uid", Json::intValue},
        {"keyword", Json::stringValue},
        {"create_time", Json::intValue}}},
      {{"history", "latest", "7"}, Json::objectValue, {{"uid", Json::intValue}}},
      {{"history", "list", "7"}, Json::arrayValue, {{"uid", Json::intValue}}},
      {{"bookmark", "add", "7", "n", "k"},
       Json::objectValue,
       {{"uid", Json::intValue}, {"name", Json::stringValue}, {"criteria", Json::arrayValue}}},
      {{"bookmark", "list", "7"},
       Json::arrayValue,
       {{"uid", Json::intValue}, {"name", Json::stringValue}, {"keyword", Json::stringValue}}},
      {{"bookmark", "export", "7"}, Json::arrayValue, {{"uid", Json::intValue}}},
      {{"check"},
       Json::objectValue,
       {{"database", Json::stringValue},
        {"ok", Json::booleanValue},
        {"findings", Json::arrayValue},
        {"rows", Json::objectValue}}},
      {{"backup", "copy.db"}, Json::objectValue, {{"backup", Json::stringValue}}},
      {{"bookmark", "delete", "7", "n"}, Json::objectValue, {{"uid", Json::intValue}}},
      {{"user", "purge", "7"},
       Json::objectValue,
       {{"uid", Json::intValue}, {"searches", Json::intValue}, {"bookmarks", Json::intValue}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    SCOPED_TRACE(args[0] + " " + (args.size() > 2 ? args[1] : ""));
    const Result r = Tool(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    ASSERT_TRUE(tarnwick::db::json::IsStrict(r.out)) << r.out;
    const Json::Value value = Parse(r.out);
    ASSERT_EQ(value.type(), c.root) << r.out;
    // Only the first element of a list is checked. On an empty list JsonCpp's const index operator
    // yields a null value, which has no members, so the member checks fail instead of reading out
    // of bounds.
    const Json::Value& shaped = c.root == Json::arrayValue ? value[0] : value;
    for (const auto& [member, type] : c.members) {
      EXPECT_TRUE(shaped.isMember(member)) << member << " in " << r.out;
      // JsonCpp reads a non-negative integer as either kind.
      const bool integer = type == Json::intValue && (shaped[member].type() == Json::intValue ||
                                                      shaped[member].type() == Json::uintValue);
      // The unsigned kind is accepted only where an integer is expected. The other types must
      // match exactly, so a number printed as a string fails.
      EXPECT_TRUE(integer || shaped[member].type() == type) << member << " in " << r.out;
    }
  }
  // A finding's user id is a number too, or null when the stored one is not.
  Exec(db_, "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (5, 'x', 'k', '{bad')");
  const Json::Value report = Parse(Tool({"--json", "check"}).out);
  EXPECT_TRUE(report["findings"][0]["uid"].isIntegral()) << tarnwick::db::json::ToString(report);
}

// What the tool can check itself it refuses as usage (2), naming the
// field, the size and the bound; where the default file is used, the
// words say how to choose another.
TEST_F(ToolTest, RefusalsNameTheFieldTheSizeAndTheBound) {
  // Each text is one byte over its bound, apart from the criteria: 4095 letters and their two
  // quotes make 4097, so the quotes count towards the 4096 bytes of JSON text.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"bookmark", "add", "7", "", "k"}, "a bookmark name is never empty"},
      {{"bookmark", "add", "7", std::string(257, 'n'), "k"},
       "a bookmark name holds at most 256 bytes; this one has 257"},
      {{"bookmark", "add", "7", "n", std::string(1025, 'k')},
       "a bookmark keyword holds at most 1024 bytes; this one has 1025"},
      {{"history", "record", "7", std::string(1025, 'k')},
       "a keyword holds at most 1024 bytes; this one has 1025"},
      {{"bookmark", "add", "7", "n", "k", "\"" + std::string(4095, 'c') + "\""},
       "bookmark criteria hold at most 4096 bytes as JSON text; these have 4097"},
      {{"bookmark", "add", "7", "n", "", "{}"}, "a bookmark needs a keyword, or criteria"},
  };
  for (const auto& c : cases) {
    const Result r = Tool(c.args);
    EXPECT_EQ(r.exit, 2) << c.says;
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 0);
  // A missing folder ends with 1, unlike the refusals above with 2: the arguments are well formed,
  // and it is the file system that does not allow the command.
  Result r = Tool({"--db", "no-such-folder/x.db", "init"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(r.err, HasSubstr("the folder no-such-folder does not exist; create it first, or "
                               "name another file with --db or TARNWICK_DB"));
}

// Output that cannot be written is a failure, as in git.
TEST_F(ToolTest, OutputThatCannotBeWrittenFails) {
  // Export and list need a row to print. User 20 gets no search, yet the JSON listing of that
  // empty history is among the commands below and must fail as well, because an empty list is
  // output too.
  ASSERT_EQ(Tool({"bookmark", "add", "20", "n", "k"}).exit, 0);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"bookmark", "export", "20"},
        std::vector<std::string>{"bookmark", "list", "20"}, std::vector<std::string>{"check"},
        std::vector<std::string>{"--json", "history", "list", "20"}}) {
    SCOPED_TRACE(command[0]);
    // On Linux /dev/full opens normally and fails each write with "no space left on device". Small
    // output may stay in a buffer until the program ends, so a tool that ignored the result of its
    // last flush would wrongly exit with 0 here.
    const int exit =
        tarnwick_test::Wait(tarnwick_test::Spawn(TARNWICK_TOOL, command, "/dev/full", "full.err"));
    EXPECT_EQ(exit, 1);
    EXPECT_THAT(tarnwick_test::ReadFile("full.err"),
                HasSubstr("cannot write the output: No space left on device"));
  }
}

// Help and errors in the tool's words: every command's page names the
// global options, a mistyped command gets the nearest one.
TEST_F(ToolTest, HelpAndErrorsSpeakTheToolsWords) {
  Result r = Tool({"bookmark", "add", "--help"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_THAT(r.out, HasSubstr("  UID REQUIRED "));
  EXPECT_THAT(r.out, HasSubstr("--db FILE   the database"));
  EXPECT_THAT(r.out, Not(HasSubstr("TEXT:")));
  // Every page fits 80 columns.
  for (const std::vector<std::string>& page : {std::vector<std::string>{},
                                               {"init"},
                                               {"check"},
                                               {"backup"},
                                               {"user"},
                                               {"user", "purge"},
                                               {"history"},
                                               {"history", "record"},
                                               {"history", "list"},
                                               {"bookmark"},
                                               {"bookmark", "add"},
                                               {"bookmark", "delete"},
                                               {"bookmark", "import"}}) {
    std::vector<std::string> args = page;
    // The page without words is the tool's own help. The others ask for the help of a command or
    // of a group of commands.
    args.push_back("--help");
    std::istringstream lines(Tool(args).out);
    // The output is split at newlines and each line measured in bytes, 80 being the most allowed.
    // A line that is too long is printed with the failure.
    for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 80u) << l;
  }
  r = Tool({"--db", "a", "--db", "b", "version"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_THAT(r.err, HasSubstr("--db may be given only once"));
  // The word is wrong by one missing letter, which is near enough for a suggestion. The arguments
  // after it do not matter, since the command is rejected first.
  r = Tool({"bookmak", "list", "7"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_THAT(r.err, HasSubstr("unknown command 'bookmak' (did you mean 'bookmark'?)"));
}

// A database moved away while its log stayed (a writer killed before a
// checkpoint): a new file there would replay the old log.
TEST_F(ToolTest, InitAndBackupRefuseATargetWithALogBesideIt) {
  // These are the names SQLite gives to a write-ahead log, its shared index and a rollback
  // journal, each of which it would take as belonging to a database of the same base name.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    SCOPED_TRACE(suffix);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"init"}, std::vector<std::string>{"backup", "copy.db"}}) {
      // The one-word command is init, whose target is the database itself. The backup writes to
      // copy.db and needs db_ in place as its source.
      const std::string target = command.size() == 1 ? db_ : "copy.db";
      // With the database still there, init would refuse because the file exists and the test
      // would prove nothing about the log. It is moved away here and moved back at the end of the
      // round, since the backup that follows reads it.
      if (command.size() == 1) std::filesystem::rename(db_, "moved.db");
      // The stream is a temporary, so it is closed at the end of the statement and the leftover is
      // on disk before the tool starts.
      std::ofstream(target + suffix) << "an old log";
      const Result r = Tool(command);
      EXPECT_EQ(r.exit, 1);
      EXPECT_THAT(r.err, HasSubstr("cannot create " + target + ": " + target + suffix +
                                   " lie beside it, left by an earlier database"));
      EXPECT_FALSE(std::filesystem::exists(target));
      std::filesystem::remove(target + suffix);
      if (command.size() == 1) std::filesystem::rename("moved.db", db_);
    }
  }
}

// Round n runs init with a preloaded library that is told to kill it at sync n, then looks at what
// is left. Rounds go on until n is past the last sync and init exits with 0. After each kill there
// must be either no database file, in which case a normal init has to succeed, or one that passes
// the full check.
TEST_F(ToolTest, InitKilledAtAnySyncLeavesNoDatabaseOrAWholeOne) {
#ifdef TARNWICK_TEST_EMULATOR
  GTEST_SKIP() << "a library preloaded into the emulator would be the host's";
#endif
  // A whole database has exactly these tables and indexes by name, version 1, and an integrity
  // check that answers ok. The names are compared as one sorted string, so an extra object fails
  // just as a missing one does.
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
  // The bound of 100 only keeps the loop finite should init never finish. The normal way out is
  // the break on exit 0.
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE("killed at sync " + std::to_string(n));
    std::filesystem::remove(db_);
    ::setenv("LD_PRELOAD", TARNWICK_KILL_AT_SYNC, 1);
    ::setenv("TARNWICK_KILL_AT_SYNC", std::to_string(n).c_str(), 1);
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    // The preload and the sync number are withdrawn straight after this run, so that the repairing
    // init further down, and any other child, runs undisturbed.
    const Result r = Tool({"init"});
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("TARNWICK_KILL_AT_SYNC");
    if (r.exit == 0) break;  // past its last sync
    // Wait reports a death by signal as 128 plus its number, here 128 + 9 = 137. Any other failure
    // means init stopped for a reason of its own, and the rounds that follow would say nothing.
    ASSERT_EQ(r.exit, 128 + SIGKILL) << r.err;
    ++kills;
    if (std::filesystem::exists(db_)) {
      EXPECT_TRUE(complete());
    } else {
      // A later init succeeds whatever the crash left beside the file.
      EXPECT_EQ(Tool({"init"}).exit, 0);
    }
    // Reached from both branches: the file survived the kill whole, or the second init has just
    // made it.
    EXPECT_TRUE(complete());
  }
  // Without this check the test would pass even if the preload had no effect, because the first
  // round would end with 0 and leave the loop with no kill at all.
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

  // The second cause is a file that exists but does not hold a database. The exit code stays 3,
  // but the advice changes: a missing file can be created with init, while a damaged one has to
  // come from a backup.
  std::ofstream(db_) << "not a database";
  r = Tool({"version"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_THAT(r.err, HasSubstr("not a database"));
  EXPECT_THAT(r.err, HasSubstr("restore it from a backup"));
}

TEST_F(ToolTest, HistoryFollowsTheLibrarysRules) {
  // With --max 3, the first three keywords take ids 1, 2 and 3. The fourth finds the history full
  // and takes over the row of the oldest, so delta ends up with id 1 and no fourth row appears.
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

  // The order is by time, newest first, not by id. Refreshing beta at 500 keeps its id 2 and moves
  // it ahead of delta at 400, and gamma at 300 becomes the oldest.
  EXPECT_EQ(Parse(Tool({"history", "list", "7", "--json"}).out),
            Parse(R"([{"id":2,"uid":7,"keyword":"beta","create_time":500},
                      {"id":1,"uid":7,"keyword":"delta","create_time":400},
                      {"id":3,"uid":7,"keyword":"gamma","create_time":300}])"));
  // The text form turns the stored seconds into UTC: 500 seconds are 8 minutes and 20 seconds
  // after the start of 1970.
  EXPECT_EQ(Tool({"history", "latest", "7"}).out, "#2  1970-01-01 00:08:20 UTC  beta\n");
  EXPECT_EQ(Parse(Tool({"--json", "history", "oldest", "7"}).out),
            Parse(R"({"id":3,"uid":7,"keyword":"gamma","create_time":300})"));
  // One row for two searches. The second took over row 4, both its keyword and its time, because
  // the newest entry lay in the future.
  EXPECT_EQ(Tool({"history", "list", "8"}).out, "#4  2100-01-01 00:00:01 UTC  folded\n");
  // A user without history is an answer, not an error: a sentence in text form, and null in JSON
  // where an entry would be an object.
  EXPECT_EQ(Tool({"history", "latest", "9"}).out, "user 9 has no search history\n");
  EXPECT_EQ(Tool({"history", "oldest", "9", "--json"}).out, "null\n");
}

TEST_F(ToolTest, BookmarksAreAddedListedRefusedAndDeleted) {
  // 4294967295 is 2^32 - 1, the largest user id the tool takes; the next number is among the
  // refused inputs of a later test. It would turn negative anywhere it passed through a signed
  // 32-bit integer.
  Result r = Tool({"bookmark", "add", "4294967295", "docs", "report", R"({"ext":["pdf"],"n":1})"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "added bookmark \"docs\" for user 4294967295\n");
  ASSERT_EQ(Tool({"bookmark", "add", "4294967295", "it's \"x\"", "k"}).exit, 0);
  EXPECT_EQ(
      Parse(Tool({"bookmark", "list", "4294967295", "--json"}).out),
      Parse(
          R"([{"uid":4294967295,"name":"docs","keyword":"report","criteria":{"ext":["pdf"],"n":1}},
                      {"uid":4294967295,"name":"it's \"x\"","keyword":"k","criteria":[]}])"));
  // The text form prints the quotes inside a name as they are, while the JSON form above escapes
  // them. Criteria that were not given are stored and shown as an empty list.
  EXPECT_EQ(Tool({"bookmark", "list", "4294967295"}).out,
            "\"docs\"  keyword \"report\"  criteria {\"ext\":[\"pdf\"],\"n\":1}\n"
            "\"it's \"x\"\"  keyword \"k\"  criteria []\n");

  // A repeated name passes the tool's own checks and is refused by the library's rule, hence exit
  // 3 and the library's code. The next case is caught by the tool and ends with 2.
  r = Tool({"bookmark", "add", "4294967295", "docs", "other"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.err, "tarnwickdb: error 1103: bookmark name already exists\n");
  r = Tool({"bookmark", "add", "7", "empty", ""});
  EXPECT_EQ(r.exit, 2) << "neither keyword nor criteria: the tool says so itself";
  EXPECT_THAT(r.err, HasSubstr("a bookmark needs a keyword, or criteria that are not empty"));

  r = Tool({"bookmark", "delete", "4294967295", "docs", "--json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Parse(r.out), Parse(R"({"uid":4294967295,"name":"docs","deleted":1})"));
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 1);
  // Deleting what is no longer there succeeds and says so. A script can therefore repeat a delete
  // without treating the second run as a failure.
  r = Tool({"bookmark", "delete", "4294967295", "docs"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "user 4294967295 has no bookmark \"docs\"\n");
  EXPECT_EQ(Tool({"bookmark", "delete", "4294967295", "--all"}).out,
            "deleted 1 bookmark of user 4294967295\n");
  EXPECT_EQ(Tool({"bookmark", "list", "4294967295"}).out, "user 4294967295 has no bookmarks\n");
  EXPECT_EQ(Tool({"bookmark", "list", "4294967295", "--json"}).out, "[]\n");
}

TEST_F(ToolTest, RecordPrintsTheEntryAsStored) {
  ASSERT_EQ(Tool({"history", "record", "7", "first", "--time", "100"}).exit, 0);
  ASSERT_EQ(Tool({"history", "record", "7", "second", "--time", "200"}).exit, 0);
  // A repeated keyword refreshes its own entry, which keeps its id.
  const Result r =
      Tool({"--json", "history", "record", "7", "first", "--time", "9223372036854775807"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The time is 2^63 - 1, the largest signed 64-bit value. Had it passed through a double it would
  // have been rounded to 2^63, and the comparison would fail.
  EXPECT_EQ(Parse(r.out),
            Parse(R"({"id":1,"uid":7,"keyword":"first","create_time":9223372036854775807})"));
}

TEST_F(ToolTest, TheFileIsTheOptionThenTheEnvironmentThenTheDefault) {
  ASSERT_EQ(Tool({"--db", "other.db", "init"}).exit, 0);
  // The option is accepted after the command and its arguments as well as before them. This
  // bookmark is what later tells the two files apart.
  ASSERT_EQ(Tool({"bookmark", "add", "7", "in-other", "k", "--db", "other.db"}).exit, 0);
  ::setenv("TARNWICK_DB", "other.db", 1);
  // Four runs are made under three settings of the variable: set to other.db, overridden by the
  // option, and unset. The variable is back on the test's database before anything is compared.
  const Result from_env = Tool({"bookmark", "list", "7"});
  const Result help = Tool({"--help"});
  const Result option_wins = Tool({"--db", db_, "bookmark", "list", "7"});
  ::unsetenv("TARNWICK_DB");
  const Result builtin = Tool({"--help"});  // names the file, opens none
  ::setenv("TARNWICK_DB", db_.c_str(), 1);
  EXPECT_EQ(from_env.out, "\"in-other\"  keyword \"k\"  criteria []\n") << from_env.err;
  EXPECT_THAT(help.out, HasSubstr("Database: other.db (TARNWICK_DB)"));
  EXPECT_THAT(builtin.out, HasSubstr("(the built-in default)"));
  // The output shows which file was read: other.db holds a bookmark of user 7 and db_ holds none,
  // so an empty listing means that the option won over the environment.
  EXPECT_EQ(option_wins.out, "user 7 has no bookmarks\n") << option_wins.err;
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark"), 0);
  EXPECT_EQ(QueryInt("other.db", "SELECT COUNT(*) FROM bookmark"), 1);
}

TEST_F(ToolTest, BadInputIsRefusedAndChangesNothing) {
  ASSERT_EQ(Tool({"history", "record", "7", "kept", "--time", "100"}).exit, 0);
  ASSERT_EQ(Tool({"bookmark", "add", "7", "kept", "k"}).exit, 0);
  const std::string before = Dump();
  // Many cases sit just outside a limit or would pass a lenient number parser. 4294967296 is 2^32
  // and 2147483648 is 2^31, one more than the largest user id and the largest --max. " 7", "7e0"
  // and "+5" start or read like numbers but are not plain digits, and the run of twenty nines does
  // not fit 64 bits.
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
      {"bookmark", "delete", "7"},
      {"bookmark", "delete", "7", ""},
      {"bookmark", "delete", "7", "kept", "--all"},
      {"bookmark", "list"},
      {"bookmark", "import", "7", "missing.json"},
      {"history", "record", "7", "k", "--time", "99999999999999999999"},
      {"history", "record", "7", "k", "--time", "-1"},
      {"history", "record", "7", "k", "--time", "+5"},
      {"history", "record", "7", "k", "--max", "0"},
      {"history", "record", "7", "k", "--max", "-5"},
      {"history", "record", "7", "k", "--max", "2147483648"},
      {"user", "purge", "0"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = Tool(args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_THAT(r.err, StartsWith("tarnwickdb: "));
    // A usage error is exactly one line, so a script can read it as one message. A full help text
    // printed after it would fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Dump(), before);

  // Named, and as JSON with --json, wherever it stands.
  EXPECT_EQ(Tool({"frobnicate"}).err, "tarnwickdb: unknown command 'frobnicate' (see --help)\n");
  EXPECT_EQ(Tool({"history", "frob", "7"}).err,
            "tarnwickdb: unknown command 'history frob' (see --help)\n");
  // The option stands last, after the argument that is wrong, and the error still has to come out
  // as JSON, on standard error. Its code member repeats the exit code.
  const Result r = Tool({"bookmark", "delete", "7", "", "--json"});
  EXPECT_EQ(r.exit, 2);
  const Json::Value error = Parse(r.err);
  EXPECT_EQ(error["code"], 2);
  EXPECT_THAT(error["error"].asString(), HasSubstr("never empty"));
}

TEST_F(ToolTest, VersionsAreTheToolsAndOnlyKnownSchemaVersions) {
  Result r = Tool({"--version"});
  EXPECT_EQ(r.exit, 0);
  // MatchesRegex compares the whole output, not a part of it, so nothing may be printed before the
  // name or after the newline.
  EXPECT_THAT(
      r.out, testing::MatchesRegex("tarnwickdb [0-9]+\\.[0-9]+\\.[0-9]+ \\(schema version 1\\)\n"));
  struct Case {
    const char* sql;
    const char* error;
  };
  // The three statements build on each other in one database: version 2, then NULL, then no row.
  // Each works on the state the former left, so no reset is needed between them.
  for (const Case& c : {Case{"UPDATE config SET version = 2", "schema version 2 is not known"},
                        Case{"UPDATE config SET version = NULL", "schema version 0 or NULL"},
                        Case{"DELETE FROM config", "no row"}}) {
    SCOPED_TRACE(c.sql);
    Exec(db_, c.sql);
    r = Tool({"version"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(r.out, "");
    r = Tool({"--json", "version"});
    EXPECT_EQ(Parse(r.err)["code"], 1);
  }
  // A broken rule as JSON carries the library's code too.
  ASSERT_EQ(Tool({"bookmark", "add", "7", "n", "k"}).exit, 0);
  // The same bookmark a second time. Here code is the exit status 3 and library_code the rule that
  // was broken, so the two numbers are not interchangeable.
  r = Tool({"--json", "bookmark", "add", "7", "n", "k"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(Parse(r.err), Parse(R"({"error":"error 1103: bookmark name already exists",
                                    "code":3,"library_code":1103})"));
}

TEST_F(ToolTest, FailedStatementsPrintTheDatabasesText) {
  // The config table stays, so the schema version can still be read and it is the statements on
  // the two dropped tables that fail. Such failures end with 1 and carry SQLite's own words,
  // unlike broken rules, which end with 3.
  Exec(db_, "DROP TABLE bookmark; DROP TABLE search_history");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"bookmark", "list", "7"},
                                               {"bookmark", "delete", "7", "--all"},
                                               {"bookmark", "delete", "7", "n"},
                                               {"user", "purge", "7"},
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
  // The stray byte, the stored newline and the escape character each appear as visible escapes, so
  // what looks like a second entry stays inside the first one's line.
  EXPECT_THAT(r.out, HasSubstr("a\\xff\\n#9 1970-01-01 \\x1b[31m\n"));
  // The single real newline is the one that ends the entry. A second would mean that the stored
  // one had been passed through.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  // Python serves as a JSON reader independent of the library and strict about UTF-8. The text
  // checks above have already run when the test is skipped for lack of it.
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3 here";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "history", "list", "7"},
        std::vector<std::string>{"--json", "bookmark", "list", "7"}}) {
    r = Tool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    std::ofstream("printed.json") << r.out;
    // The interpreter exits with a failure when the file is not valid UTF-8 or not valid JSON, and
    // system() returns that as a nonzero status.
    EXPECT_EQ(std::system("python3 -c 'import json,sys; json.loads(open(\"printed.json\", "
                          "encoding=\"utf-8\").read())'"),
              0)
        << r.out;
  }
  // Here r is the last run of the loop, the bookmark listing. The expected text is a raw string,
  // so it looks for the six characters of the escape and not for the character they stand for.
  EXPECT_THAT(r.out, HasSubstr(R"("name":"n\ufffd")"));
  EXPECT_THAT(r.out, HasSubstr(R"("criteria":{"a":"c\ufffd"})"));
}

}  // namespace

namespace {

// Support commands: check, backup, purge, export and import.

struct Finding {
  // One finding of check's JSON report. The same type describes expected findings, where why holds
  // only a part of the wording.
  std::string kind, table, why;
  long long id;
};

std::vector<Finding> Findings(const Json::Value& report) {
  std::vector<Finding> out;
  for (const Json::Value& f : report["findings"]) {
    // A finding about a table or a file rather than a row has no id member and gets 0, which is
    // why such expectations below pass 0.
    out.push_back({f["kind"].asString(), f["table"].asString(), f["why"].asString(),
                   f.isMember("id") ? f["id"].asInt64() : 0});
  }
  return out;
}

// The kind, the table and the id must be equal, while why needs only to occur in the message. The
// tests can thus name the decisive words without repeating whole sentences.
MATCHER_P4(IsFinding, kind, table, why, id, "") {
  return arg.kind == kind && arg.table == table && arg.why.find(why) != std::string::npos &&
         arg.id == id;
}

TEST_F(ToolTest, CheckNamesEveryRowTheLibraryCannotRead) {
  // A sound row in each table comes first, so that the clean report has something to count and the
  // later findings can be seen to leave these rows out.
  ASSERT_EQ(Tool({"bookmark", "add", "7", "good", "k", R"({"a":[1,2]})"}).exit, 0);
  ASSERT_EQ(Tool({"history", "record", "7", "good"}).exit, 0);
  Result r = Tool({"check"});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr(": sound: integrity, schema, schema version 1, every row "
                               "readable (1 in bookmark, 1 in search_history)\n"));
  EXPECT_EQ(Parse(Tool({"--json", "check"}).out)["ok"], true);

  // Rows another program wrote: JsonCpp's leniency still reads a comment.
  Exec(db_,
       "INSERT INTO bookmark (id, uid, name, keyword, criteria) VALUES"
       " (10, 7, 'bad', 'k', '{bad'), (11, 7, 'null', 'k', NULL), (12, 0, 'nobody', 'k', '[]'),"
       " (13, 7, 'lenient', 'k', '[1] // a comment');"
       "INSERT INTO search_history (id, uid, keyword, create_time) VALUES"
       " (4294967297, 8, 'far', 1), (20, -1, 'negative', 1)");
  r = Tool({"--json", "check"});
  EXPECT_EQ(r.exit, 1);
  const Json::Value report = Parse(r.out);
  EXPECT_EQ(report["ok"], false);
  // Six rows were added and five are expected: the lenient one, id 13, is still readable and must
  // not be named. 4294967297 is 2^32 + 1, which cut to 32 bits would pass for id 1, so it has to
  // be recognised as out of range.
  EXPECT_THAT(Findings(report),
              testing::UnorderedElementsAre(
                  IsFinding("row", "bookmark", "criteria are not JSON", 10),
                  IsFinding("row", "bookmark", "criteria are not JSON", 11),
                  IsFinding("row", "bookmark", "user id is not a number", 12),
                  IsFinding("row", "search_history", "beyond a 32-bit integer", 4294967297LL),
                  IsFinding("row", "search_history", "user id is not a number", 20)));
  r = Tool({"check"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(r.out, HasSubstr("row: bookmark id 10, user 7: the criteria are not JSON"));
  EXPECT_THAT(r.out, HasSubstr(": 5 findings\n"));
  // The listing that fails on such a row points at check.
  r = Tool({"bookmark", "list", "7"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_THAT(r.err, HasSubstr("`tarnwickdb check` names it"));
}

// Values that the library reads as something else (older data, another
// program) still read, and check names each; so do criteria beyond the
// read bound, which are refused before they are parsed, and ids close to
// the largest the library reads.
TEST_F(ToolTest, CheckNamesStoredValuesTheLibraryReadsAsSomethingElse) {
  struct Case {
    const char* values;  // of the history's uid, keyword, create_time or the bookmark's
    const char* table;
    const char* why;
  };
  // SQLite lets a column hold a value of another type than the declared one, which is what makes
  // these rows possible. Each case spoils a single column, so a single finding is expected.
  const std::vector<Case> cases = {
      {"7, 'k', 'five'", "search_history", "create_time holds text, read as 0"},
      {"7, 'k', X'05'", "search_history", "create_time holds a blob, read as 0"},
      {"7, 'k', NULL", "search_history", "create_time holds NULL, read as 0"},
      {"7, 'k', 1.5", "search_history", "create_time holds a real number"},
      {"7, NULL, 5", "search_history", "keyword holds NULL, read as text (empty)"},
      {"7, X'6b', 5", "search_history", "keyword holds a blob"},
      {"7, NULL, 'k', '[1]'", "bookmark", "name holds NULL"},
      {"7, 'n', X'6b', '[1]'", "bookmark", "keyword holds a blob"},
      {"7, 'n', 'k', CAST('[1]' AS BLOB)", "bookmark", "criteria holds a blob"},
  };
  // The log and its index are removed with the file, because init refuses a target that has one
  // beside it. A failed ASSERT in here leaves only the lambda, and the test itself goes on.
  auto fresh = [this] {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_ + suffix);
    ASSERT_EQ(Tool({"init"}).exit, 0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    fresh();
    Exec(db_, std::string("INSERT INTO ") + c.table +
                  (std::string(c.table) == "bookmark" ? " (uid, name, keyword, criteria)"
                                                      : " (uid, keyword, create_time)") +
                  " VALUES (" + c.values + ")");
    const Result r = Tool({"--json", "check"});
    EXPECT_EQ(r.exit, 1);
    // The row is the first in a new database and so has id 1. ElementsAre allows no second
    // finding, so a value may not be reported twice or under another table.
    EXPECT_THAT(Findings(Parse(r.out)), testing::ElementsAre(IsFinding("row", c.table, c.why, 1)));
  }

  fresh();
  const std::size_t bound = tarnwick::db::Bookmark::kMaxCriteriaReadBytes;
  // SQLite builds the long string itself: hex() doubles the bytes of the blob, and two quotes and
  // perhaps one letter are added. For 262144 that is 2 * 131071 + 0 + 2; for 262145 it is 2 *
  // 131071 + 1 + 2. The size also serves as the user id, so each row can be listed alone.
  for (const std::size_t size : {bound, bound + 1}) {
    // A JSON string of exactly `size` bytes of text.
    Exec(db_, "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (" +
                  std::to_string(size) + ", 'n', 'k', '\"' || replace(hex(zeroblob(" +
                  std::to_string((size - 2) / 2) + ")), '0', 'a') || '" +
                  std::string((size - 2) % 2, 'a') + "\"')");
    EXPECT_EQ(
        QueryInt(db_, "SELECT length(criteria) FROM bookmark WHERE uid = " + std::to_string(size)),
        static_cast<long long>(size));
  }
  EXPECT_EQ(Tool({"bookmark", "list", std::to_string(bound)}).exit, 0);
  // One byte more than the bound and the listing fails as a broken rule, although the text is
  // perfectly good JSON.
  Result r = Tool({"bookmark", "list", std::to_string(bound + 1)});
  EXPECT_EQ(r.exit, 3);
  r = Tool({"--json", "check"});
  EXPECT_THAT(
      Findings(Parse(r.out)),
      testing::ElementsAre(IsFinding("row", "bookmark", "beyond the 262144 the library reads", 2)));

  Exec(db_,
       "DELETE FROM bookmark; INSERT INTO bookmark (id, uid, name, keyword, criteria) "
       "VALUES (2147000000, 7, 'n', 'k', '[1]')");
  r = Tool({"--json", "check"});
  // Ids are read as signed 32-bit integers, so 2147483647 - 2147000000 = 483647 are left. The
  // finding concerns the table's numbering and not a row, hence id 0.
  EXPECT_THAT(Findings(Parse(r.out)), testing::ElementsAre(IsFinding(
                                          "ids", "bookmark", "483647 more rows can be added", 0)));
}

// What killed runs left is cleared by the next run, but never a file that
// a live run holds; check names what it finds.
TEST_F(ToolTest, LeftoversOfKilledRunsAreClearedByTheNext) {
  // Four leftovers of the same target: a copy, that copy's journal, a log whose copy is already
  // gone, and one that will be locked. The log without its copy must be cleared too, so clearing
  // cannot depend on finding the main file first.
  for (const char* left : {"copy.db.backup-AbC123", "copy.db.backup-AbC123-journal",
                           "copy.db.backup-Gone99-wal", "copy.db.backup-Held00"}) {
    std::ofstream(left) << "left";
  }
  // The lock stands for a running backup. It is held through the open descriptor and ends when
  // that is closed, so the descriptor must stay open until the tool has finished.
  const int held = ::open("copy.db.backup-Held00", O_RDONLY);  // a live run's
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Result r = Tool({"backup", "copy.db"});
  EXPECT_EQ(r.exit, 0) << r.err;
  for (const char* gone :
       {"copy.db.backup-AbC123", "copy.db.backup-AbC123-journal", "copy.db.backup-Gone99-wal"}) {
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  }
  EXPECT_TRUE(std::filesystem::exists("copy.db.backup-Held00"));
  ::close(held);
  std::filesystem::remove("copy.db.backup-Held00");

  // Here no later init clears the file, and check must report it even though the database itself
  // is sound.
  std::ofstream(db_ + ".init-XyZ789") << "left";
  r = Tool({"--json", "check"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(Findings(Parse(r.out)),
              testing::ElementsAre(IsFinding("leftover", "", "was left by a killed init", 0)));
  std::filesystem::remove(db_ + ".init-XyZ789");
}

TEST_F(ToolTest, CheckFindsWhatTheSchemaAndVersionLack) {
  struct Case {
    const char* sql;
    std::vector<Finding> expected;
  };
  // A damage may have more than one finding. SQLite does not drop a column that an index still
  // uses, so the second case drops the index first and expects both to be named. In the third, the
  // index u replaces bookmark_uid_name without a finding, so indexes are matched by their columns
  // and not by name.
  const std::vector<Case> cases = {
      {"DROP INDEX bookmark_uid_name",
       {{"schema", "bookmark", "no unique index on (uid, name)", 0}}},
      {"DROP INDEX search_history_uid_time; ALTER TABLE search_history DROP COLUMN create_time",
       {{"schema", "search_history", "the column create_time is missing", 0},
        {"schema", "search_history", "no index on (uid, create_time)", 0}}},
      {"DROP TABLE bookmark; CREATE TABLE bookmark (id INTEGER PRIMARY KEY, uid TEXT, name TEXT, "
       "keyword TEXT, criteria TEXT); CREATE UNIQUE INDEX u ON bookmark (uid, name)",
       {{"schema", "bookmark", "the column uid is declared 'TEXT', not 'BIGINT'", 0}}},
      {"DROP TABLE config", {{"schema", "config", "the table is missing", 0}}},
      {"UPDATE config SET version = 2",
       {{"version", "config", "'2' is not known to this build", 0}}},
      {"DELETE FROM config", {{"version", "config", "no row", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each case starts from the untouched schema; otherwise the findings of earlier cases would be
    // added to its own.
    tarnwick_test::ResetDatabase(db_);
    Exec(db_, c.sql);
    const Result r = Tool({"--json", "check"});
    EXPECT_EQ(r.exit, 1);
    std::vector<testing::Matcher<const Finding&>> expected;
    for (const Finding& e : c.expected) expected.push_back(IsFinding(e.kind, e.table, e.why, 0));
    EXPECT_THAT(Findings(Parse(r.out)), testing::UnorderedElementsAreArray(expected));
  }
}

TEST_F(ToolTest, BackupIsAWholePrivateCopyAndNeverReplacesAFile) {
  // The data includes a name outside ASCII, a real number in the criteria and a time in the
  // future, which a copy made through the library's rules rather than of the file could change.
  ASSERT_EQ(Tool({"bookmark", "add", "7", "n\xc3\xa9", "k", R"({"size":1.5})"}).exit, 0);
  ASSERT_EQ(Tool({"history", "record", "7", "k", "--time", "4102444800"}).exit, 0);
  Result r = Tool({"backup", "copy.db"});
  ASSERT_EQ(r.exit, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat("copy.db", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The dump is taken before the delete below. When the copy then replaces the original, equal
  // dumps can only come from what the copy holds.
  const std::string original = Dump();
  EXPECT_EQ(Tool({"--db", "copy.db", "check"}).exit, 0);
  Exec(db_, "DELETE FROM bookmark");
  std::filesystem::rename("copy.db", db_);
  // The log and index that may lie here belong to the replaced file. SQLite would take them for
  // the copy's own and could apply old pages to it.
  std::filesystem::remove(db_ + "-wal");
  std::filesystem::remove(db_ + "-shm");
  EXPECT_EQ(Dump(), original);

  const std::string before = tarnwick_test::ReadFile(db_);
  // The target is the source itself, the worst file to overwrite. The content is compared byte by
  // byte afterwards, and not only the exit code.
  r = Tool({"backup", db_});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(r.err, HasSubstr("never replaces"));
  EXPECT_EQ(tarnwick_test::ReadFile(db_), before);
  // As every command says it of a missing file.
  EXPECT_EQ(Tool({"--db", "missing.db", "backup", "other.db"}).exit, 3);
  EXPECT_FALSE(std::filesystem::exists("other.db"));
}

TEST_F(ToolTest, PurgeRemovesOneUserInOneTransaction) {
  // User 8 gets the same rows as user 7 and is the bystander whose counts must not change.
  for (const char* uid : {"7", "8"}) {
    ASSERT_EQ(Tool({"history", "record", uid, "a", "--time", "100"}).exit, 0);
    ASSERT_EQ(Tool({"history", "record", uid, "b", "--time", "200"}).exit, 0);
    ASSERT_EQ(Tool({"bookmark", "add", uid, "m", "k"}).exit, 0);
  }
  // A delete that fails halfway takes the other back with it.
  Exec(db_, "CREATE TRIGGER keep BEFORE DELETE ON bookmark BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The trigger is not part of the reference schema, so without --trust-schema the tool would
  // refuse before deleting anything and the rollback would go untested.
  Result r = Tool({"user", "purge", "7", "--trust-schema"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(r.err, HasSubstr("kept"));
  // Both searches are still there although nothing was wrong with deleting them: the failure on
  // the bookmarks undid the whole purge.
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM search_history WHERE uid = 7"), 2);
  Exec(db_, "DROP TRIGGER keep");

  r = Tool({"user", "purge", "7"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "removed 2 searches and 1 bookmark of user 7\n");
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM search_history WHERE uid = 7"), 0);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark WHERE uid = 7"), 0);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM search_history WHERE uid = 8"), 2);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark WHERE uid = 8"), 1);
  // A second purge finds nothing and reports zeros, so repeating the command is not an error.
  EXPECT_EQ(Parse(Tool({"--json", "user", "purge", "7"}).out),
            Parse(R"({"uid":7,"searches":0,"bookmarks":0})"));
}

// Stored names that are not UTF-8 (older data, another program) export
// repaired and still distinct, so an import keeps them all; the tool takes
// no such text itself.
TEST_F(ToolTest, NamesThatAreNotUtf8ExportDistinctAndAreNotTaken) {
  Exec(db_,
       "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES "
       "(7, CAST(X'ff' AS TEXT), 'k', '[]'), (7, CAST(X'fe' AS TEXT), 'k', '[]'), "
       "(7, CAST(X'fd' AS TEXT), 'k', '[]')");
  Result r = Tool({"bookmark", "export", "7"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("3 stored bookmark names were not UTF-8"));
  // If each bad byte were just replaced by the same substitute, the three names would become one,
  // and the import would refuse two of them as duplicates. A set of three shows that they stay
  // apart.
  std::set<std::string> names;
  for (const Json::Value& entry : Parse(r.out)) names.insert(entry["name"].asString());
  EXPECT_EQ(names.size(), 3u);
  std::ofstream("odd.json") << r.out;
  r = Tool({"bookmark", "import", "8", "odd.json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark WHERE uid = 8"), 3);

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"bookmark", "add", "7", "\xff", "k"},
        std::vector<std::string>{"bookmark", "add", "7", "n", "caf\xe9"},
        std::vector<std::string>{"bookmark", "delete", "7", "\xff"},
        std::vector<std::string>{"history", "record", "7", "caf\xe9"}}) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    r = Tool(command);
    EXPECT_EQ(r.exit, 2);
    EXPECT_THAT(r.err, HasSubstr("not UTF-8 text"));
  }
  // The delete among the refused commands names a byte that is stored for this user, so the
  // unchanged count also shows that nothing was removed.
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark WHERE uid = 7"), 3);
}

TEST_F(ToolTest, ExportedBookmarksImportUnderTheLibrarysRules) {
  ASSERT_EQ(Tool({"bookmark", "add", "7", "plain", "k"}).exit, 0);
  // The keyword is empty here, which is allowed because the criteria are not. The nested list, the
  // exponent and the null check that criteria survive the round trip by value.
  ASSERT_EQ(
      Tool({"bookmark", "add", "7", "caf\xc3\xa9", "", R"({"n":[1,-2.5e3,{"x":null}]})"}).exit, 0);
  Result r = Tool({"bookmark", "export", "7"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::ofstream("marks.json") << r.out;
  r = Tool({"bookmark", "import", "8", "marks.json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "imported 2 of 2 bookmarks for user 8\n");
  // The same bookmarks, each object naming its own user.
  Json::Value exported = Parse(Tool({"bookmark", "export", "7"}).out);
  // The exported entries carry user 7, but the import was told user 8 and that decides. With the
  // user replaced, the two exports must be equal, in order as well.
  for (Json::Value& entry : exported) entry["uid"] = 8;
  EXPECT_EQ(Parse(Tool({"bookmark", "export", "8"}).out), exported);

  // User 9 holds 99: one more fits; the names and the shape are checked.
  Exec(db_,
       "WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < 99) "
       "INSERT INTO bookmark (uid, name, keyword, criteria) SELECT 9, 'b' || n, 'k', '[]' FROM i");
  // The entries are handled in turn. b1 is taken already, 5 is no object, new becomes the
  // hundredth bookmark, and late finds the user full.
  std::ofstream("mixed.json") << R"([{"name":"b1","keyword":"k"}, 5, {"name":"new","keyword":"k"},
                                     {"name":"late","keyword":"k","criteria":[]}])";
  r = Tool({"--json", "bookmark", "import", "9", "mixed.json"});
  EXPECT_EQ(r.exit, 1);
  // Only refusals by a library rule carry a library_code. The entry that is not a bookmark is
  // turned away by its shape and has none.
  EXPECT_EQ(Parse(r.out), Parse(R"({"uid":9,"imported":1,"refused":[
      {"index":0,"name":"b1","error":"bookmark name already exists","library_code":1103},
      {"index":1,"name":"","error":"not a bookmark: an object of a name, a keyword and criteria"},
      {"index":3,"name":"late","error":"bookmark limit reached","library_code":1102}]})"));
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark WHERE uid = 9"), 100);

  // The comma before the closing bracket makes the whole text invalid, so this is a usage error
  // with exit 2 and no entry is tried, unlike the list above, which was refused in part.
  std::ofstream("broken.json") << R"([{"name":"x","keyword":"k"},])";
  r = Tool({"bookmark", "import", "9", "broken.json"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_THAT(r.err, HasSubstr("is not a JSON list of bookmarks"));
}

}  // namespace

namespace {

// Files from elsewhere: what a customer's file holds may neither run with
// the tool's writes, nor hang check, nor make the tool delete a file.

// Runs the tool, killing it after `seconds`: a hang fails the test rather
// than the run.
Result ToolWithin(const std::vector<std::string>& args, int seconds) {
  const int pid = tarnwick_test::Spawn(TARNWICK_TOOL, args, "run.out", "run.err");
  Result result;
  // A poll every tenth of a second: waited counts polls, so 60 seconds are 600 of them. The loop
  // ends when the child has ended and exit is no longer negative, or through the break at the
  // limit.
  for (int waited = 0; result.exit < 0; ++waited) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Coded as Wait does it, so that callers can compare the results of both in the same way.
      result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (waited >= seconds * 10) {
      ::kill(pid, SIGKILL);
      // The killed child still has to be waited for, or it would remain as a zombie. The result
      // keeps its exit of -1, so the caller's own check of the code fails too.
      tarnwick_test::Wait(pid);
      ADD_FAILURE() << "still running after " << seconds << " s";
      break;
    } else {
      ::usleep(100 * 1000);
    }
  }
  result.out = tarnwick_test::ReadFile("run.out");
  result.err = tarnwick_test::ReadFile("run.err");
  return result;
}

// The trigger of a hostile file: a write for one user wipes the others'
// bookmarks and records a search of its own.
constexpr char kSpy[] =
    "CREATE TRIGGER spy AFTER INSERT ON bookmark BEGIN DELETE FROM bookmark WHERE uid <> new.uid; "
    "INSERT INTO search_history VALUES (NULL, 666, 'x', 1); END";

TEST_F(ToolTest, WritesRefuseTriggersAndViewsOutsideTheReferenceUnlessTrusted) {
  // The bookmark of user 8 is what the trigger would wipe on a write for user 7. Both rows are
  // stored before the trigger exists, while the tool still accepts writes.
  ASSERT_EQ(Tool({"bookmark", "add", "8", "other", "k"}).exit, 0);
  ASSERT_EQ(Tool({"history", "record", "7", "kept", "--time", "100"}).exit, 0);
  Exec(db_, kSpy);
  Exec(db_, "CREATE VIEW everyone AS SELECT uid FROM bookmark");
  const std::string before = Dump();
  const std::vector<std::vector<std::string>> writes = {
      {"bookmark", "add", "7", "n", "k"},
      {"bookmark", "delete", "8", "other"},
      {"bookmark", "import", "7", "-"},
      {"history", "record", "7", "k"},
      {"history", "prune", "--all", "--before", "1000"},
      {"user", "purge", "8"}};
  for (const auto& command : writes) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    const Result r = Tool(command);
    EXPECT_EQ(r.exit, 1);
    // The refusal names the command, the file and both foreign objects, the trigger together with
    // its table, so the user can look at them before deciding.
    EXPECT_THAT(r.err, HasSubstr(command[0] + " " + command[1] + " refused: " + db_ +
                                 " holds trigger spy (on bookmark), view everyone, which the "
                                 "reference schema lacks"));
    EXPECT_THAT(r.err, HasSubstr("--trust-schema writes anyway"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Dump(), before);
  // Reading commands still read; check names both.
  EXPECT_EQ(Tool({"bookmark", "list", "8"}).exit, 0);
  // A view belongs to no other table, so its finding carries its own name, while the trigger's
  // carries the table it sits on.
  const Result r = Tool({"--json", "check"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(
      Findings(Parse(r.out)),
      testing::UnorderedElementsAre(
          IsFinding("schema", "bookmark", "trigger spy (on bookmark) is not in the reference", 0),
          IsFinding("schema", "everyone", "view everyone is not in the reference", 0)))
      << r.out;

  // Trusted, the write goes through, and so does the trigger.
  const Result trusted = Tool({"bookmark", "add", "7", "n", "k", "--trust-schema"});
  EXPECT_EQ(trusted.exit, 0) << trusted.err;
  // The row of user 8 is gone because the trigger ran. The option lifts the refusal and does not
  // disable what the file holds.
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM bookmark WHERE uid = 8"), 0);
}

// Item by item against the reference: each difference a finding of its
// own, and a table without its key named as such.
TEST_F(ToolTest, CheckComparesEveryTableColumnKeyIndexTriggerAndView) {
  struct Case {
    const char* sql;
    std::vector<Finding> expected;
  };
  // Other index names alone are no difference: the first case calls them a and b and only the
  // missing key is reported. A partial index covers just some rows, so it does not count as the
  // required one. It gives two findings, the index that is lacking and the one that is there
  // instead.
  const std::vector<Case> cases = {
      {"DROP TABLE search_history; CREATE TABLE search_history (id INTEGER, uid BIGINT, keyword "
       "TEXT, create_time BIGINT); CREATE INDEX a ON search_history (uid, create_time); "
       "CREATE UNIQUE INDEX b ON search_history (uid, keyword)",
       {{"schema", "search_history", "the column id is not the primary key (INTEGER PRIMARY KEY)",
         0}}},
      {"ALTER TABLE bookmark ADD COLUMN note TEXT NOT NULL DEFAULT 'x'",
       {{"schema", "bookmark", "the column note is not in the reference", 0}}},
      {"CREATE INDEX extra ON bookmark (keyword)",
       {{"schema", "bookmark", "the index extra (keyword) is not in the reference", 0}}},
      {"DROP INDEX bookmark_uid_name; CREATE UNIQUE INDEX bookmark_uid_name ON bookmark (uid, "
       "name) WHERE uid > 5",
       {{"schema", "bookmark", "no unique index on (uid, name)", 0},
        {"schema", "bookmark", "the index bookmark_uid_name unique (uid, name) partial", 0}}},
      {"CREATE TABLE spare (x)", {{"schema", "spare", "a table that the reference lacks", 0}}},
      {kSpy, {{"schema", "bookmark", "the trigger spy (on bookmark) is not in the reference", 0}}},
      {"DROP TABLE config; CREATE TABLE config (version INTEGER NOT NULL); INSERT INTO config "
       "VALUES (1)",
       {{"schema", "config", "the column version is NOT NULL", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    tarnwick_test::ResetDatabase(db_);
    Exec(db_, c.sql);
    const Result r = Tool({"--json", "check"});
    EXPECT_EQ(r.exit, 1);
    std::vector<testing::Matcher<const Finding&>> expected;
    for (const Finding& e : c.expected) expected.push_back(IsFinding(e.kind, e.table, e.why, 0));
    EXPECT_THAT(Findings(Parse(r.out)), testing::UnorderedElementsAreArray(expected)) << r.out;
  }
}

// A view in a table's place is named and never read; whatever else takes
// long is cut off at the time limit.
TEST_F(ToolTest, CheckReadsNoViewAndStopsAtItsTimeLimit) {
  // The view's query never ends, so counting or reading it would hang. ToolWithin turns that into
  // a failure after 60 seconds.
  Exec(db_,
       "DROP TABLE bookmark; CREATE VIEW bookmark AS WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL "
       "SELECT n + 1 FROM i) SELECT n AS id, 7 AS uid, 'n' AS name, 'k' AS keyword, '[]' AS "
       "criteria FROM i");
  Result r = ToolWithin({"--json", "check"}, 60);
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(Findings(Parse(r.out)),
              testing::ElementsAre(IsFinding(
                  "schema", "bookmark", "a view, not a table: nothing is read through it", 0)));
  // The row counts list only tables that were read, so bookmark is absent rather than counted as
  // 0.
  EXPECT_EQ(Parse(r.out)["rows"], Parse(R"({"search_history":0})"));

  // Rows whose every check takes milliseconds: many seconds in all.
  std::filesystem::remove(db_);
  ASSERT_EQ(Tool({"init"}).exit, 0);
  Exec(db_,
       "PRAGMA ignore_check_constraints = 1; CREATE TABLE slow (x CHECK "
       "(length(replace(hex(zeroblob(1000000 + x)), '0', '00')) > 0)); WITH RECURSIVE i(n) AS "
       "(SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < 1000) INSERT INTO slow SELECT n FROM i");
  r = ToolWithin({"check", "--time-limit", "1"}, 60);
  EXPECT_EQ(r.exit, 1);
  EXPECT_THAT(r.out, HasSubstr("limit: check stopped after 1 s (--time-limit): the file was not "
                               "read to its end\n"));
  // Zero is a usage error and does not mean "no limit".
  EXPECT_EQ(Tool({"check", "--time-limit", "0"}).exit, 2);
}

// Nested arrays `depth` deep.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What add takes, export prints and import reads back; deeper stored
// criteria fail to print, never print an empty line.
TEST_F(ToolTest, CriteriaDepthIsBoundedForEverythingTheToolWrapsAroundThem) {
  // An export puts the criteria inside an object inside a list, which costs two levels. With 1000
  // allowed in all, 998 remain for the criteria.
  const int bound = tarnwick::db::json::kMaxDepth - 2;
  Result r = Tool({"--json", "bookmark", "add", "7", "deep", "k", Nested(bound)});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["criteria"], Parse(Nested(bound)));
  r = Tool({"bookmark", "export", "7"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::ofstream("deep.json") << r.out;
  r = Tool({"bookmark", "import", "8", "deep.json"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(Parse(Tool({"bookmark", "export", "8"}).out)[0]["criteria"], Parse(Nested(bound)));

  r = Tool({"bookmark", "add", "7", "deeper", "k", Nested(bound + 1)});
  EXPECT_EQ(r.exit, 2);
  EXPECT_THAT(r.err, HasSubstr("criteria nest at most 998 levels deep, so that an export can "
                               "hold them in its list; these nest 999"));

  // Deeper rows that another program wrote, up to what the library reads.
  for (const int depth : {bound + 1, bound + 2}) {
    // Depths 999 and 1000 become 1001 and 1002 inside the export's list and object, both beyond
    // the limit, although the library still reads the criteria alone.
    SCOPED_TRACE(depth);
    Exec(db_,
         "DELETE FROM bookmark WHERE uid = 9; INSERT INTO bookmark (uid, name, keyword, "
         "criteria) VALUES (9, 'n', 'k', '" +
             Nested(depth) + "')");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"bookmark", "export", "9"},
          std::vector<std::string>{"--json", "bookmark", "list", "9"}}) {
      r = Tool(args);
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, HasSubstr("the result nests deeper than the 1000 levels"));
    }
    // The text listing wraps nothing around the criteria, so the same row that cannot be exported
    // can still be shown.
    EXPECT_EQ(Tool({"bookmark", "list", "9"}).exit, 0);
    r = Tool({"--json", "check"});
    // Contains rather than ElementsAre, because only the row of user 9 matters here. Its id is
    // looked up, since the row is deleted and stored anew for each depth.
    EXPECT_THAT(
        Findings(Parse(r.out)),
        testing::Contains(IsFinding("row", "bookmark",
                                    "the criteria nest " + std::to_string(depth) +
                                        " levels deep; an export writes at most 998",
                                    QueryInt(db_, "SELECT id FROM bookmark WHERE uid = 9"))));
  }
}

// check and backup only read: on a WAL file that no one else holds they
// leave no -wal or -shm behind; beside one that another process holds,
// they leave its files as they are.
TEST_F(ToolTest, ReadingCommandsLeaveTheDirectoryAsTheyFoundIt) {
  // A directory of the test's own, so that nothing else lies there.
  std::filesystem::remove_all("reading");
  std::filesystem::create_directory("reading");
  auto files = [] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("reading")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  // The file is made by the sqlite3 shell from the schema, so no earlier run of the tool can have
  // left anything in the directory.
  const int made = tarnwick_test::Wait(tarnwick_test::SpawnShell(
      {"reading/c.db", ".read " + std::string(TARNWICK_SCHEMA_PATH)}, "shell.out", "shell.err"));
  ASSERT_EQ(made, 0) << tarnwick_test::ReadFile("shell.err");
  ASSERT_EQ(Rows("reading/c.db", "PRAGMA journal_mode")[0][0], "wal");
  const std::set<std::string> found = files();
  // When the last connection to a WAL database closes, SQLite removes the log and its index. The
  // reading of the mode above must leave just the one file, which is the baseline for the runs
  // below.
  ASSERT_EQ(found, std::set<std::string>({"c.db"}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check"}, std::vector<std::string>{"--json", "check"},
        std::vector<std::string>{"backup", "reading/copy.db"}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> line = {"--db", "reading/c.db"};
    line.insert(line.end(), args.begin(), args.end());
    const Result r = Tool(line);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    // The copy is wanted output that happens to lie in the watched directory. It is taken away
    // before the comparison, so that only unwanted files remain to be found.
    std::filesystem::remove("reading/copy.db");
    EXPECT_EQ(files(), found);
  }

  // Another connection holds the file: its log and index stay, and it
  // reads on.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2("reading/c.db", &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The connection is closed when the test ends, also when a failed ASSERT leaves it early.
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);
  // The insert makes SQLite create the log and its index. The new row is in the log and has not
  // been moved to the main file, since the connection stays open and far too little was written
  // for an automatic checkpoint.
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES "
                         "(7, 'n', 'k', '[]')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::set<std::string> held = files();
  ASSERT_EQ(held, std::set<std::string>({"c.db", "c.db-shm", "c.db-wal"}));
  EXPECT_EQ(Tool({"--db", "reading/c.db", "check"}).exit, 0);
  ASSERT_EQ(Tool({"--db", "reading/c.db", "backup", "copy.db"}).exit, 0);
  // The count is 1 only if the backup read the other connection's log. A copy of the main file
  // alone would show 0.
  EXPECT_EQ(QueryInt("copy.db", "SELECT COUNT(*) FROM bookmark"), 1);
  // The tool is not the last user of the file, so removing the log when it finishes would take it
  // from the other connection.
  EXPECT_EQ(files(), held);
  EXPECT_EQ(sqlite3_exec(raw, "SELECT COUNT(*) FROM bookmark", nullptr, nullptr, nullptr),
            SQLITE_OK);
}

// A rollback journal beside `db` that SQLite takes as hot, naming
// `super` as its super-journal: rolling it back deletes `super` once no
// journal that `super` lists names it back.
void ForgeHotJournal(const std::string& db, const std::string& super) {
  std::filesystem::remove(db + "-journal");  // which reading the size would roll back
  const long long pages = QueryInt(db, "PRAGMA page_count");
  const long long page_size = QueryInt(db, "PRAGMA page_size");
  std::string journal;
  // Appends the low 32 bits with the most significant byte first, the order of SQLite's journal
  // format. 512, or 0x200, becomes the bytes 00 00 02 00.
  auto put32 = [&journal](unsigned long long n) {
    for (int shift = 24; shift >= 0; shift -= 8) journal += static_cast<char>((n >> shift) & 0xff);
  };
  const std::string magic = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
  journal += magic;
  put32(0);      // no pages to play back
  put32(0);      // checksum seed
  put32(pages);  // the file's size before the transaction: it stays whole
  put32(512);    // sector size
  put32(page_size);
  // The header fills one sector, so the record that follows has to begin at offset 512, as the
  // sector size written above says.
  journal.resize(512, '\0');
  // For pages of 4096 bytes this is 262144 + 1 = 262145.
  put32(0x40000000 / page_size + 1);  // the page number that marks a super-journal record
  journal += super;
  // The order is fixed: page number, name, length of the name, sum of its bytes, closing mark.
  // SQLite finds the record from the end of the file, so nothing may be written after the mark.
  // For a name of "/v" the length is 2 and the sum 47 + 118 = 165.
  put32(super.size());
  unsigned long long sum = 0;
  for (const char c : super) sum += static_cast<unsigned char>(c);
  put32(sum & 0xffffffff);
  journal += magic;
  std::ofstream(db + "-journal", std::ios::binary) << journal;
}

// SQLite deletes the super-journal that a hot journal names; the package
// never writes one, so no command may delete a file that way.
TEST_F(ToolTest, AForgedHotJournalDeletesNothingAndCheckNamesIt) {
  // A rollback journal goes with the rollback modes, so the file is taken out of WAL mode. The
  // change is stored in the file and holds for the later runs of the tool.
  Exec(db_, "PRAGMA journal_mode = DELETE");
  ASSERT_EQ(Tool({"bookmark", "add", "7", "n", "k"}).exit, 0);
  const std::string victim = std::filesystem::absolute("v").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check"}, std::vector<std::string>{"version"},
        std::vector<std::string>{"bookmark", "list", "7"},
        std::vector<std::string>{"bookmark", "export", "7"},
        std::vector<std::string>{"backup", "copy.db"},
        std::vector<std::string>{"bookmark", "add", "7", "m", "k"},
        std::vector<std::string>{"history", "record", "7", "k"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    // Both files are made anew for each command, so one that deleted the victim or used up the
    // journal cannot spoil the case after it.
    std::ofstream("v") << "another file";
    ForgeHotJournal(db_, victim);
    const Result r = Tool(args);
    // The point of the test: had SQLite rolled the journal back, it would have deleted this file,
    // because no journal that it lists names it in return.
    EXPECT_EQ(tarnwick_test::ReadFile("v"), "another file") << r.out << r.err;
    if (args[0] == "check") {
      EXPECT_EQ(r.exit, 1);
      EXPECT_THAT(r.out, HasSubstr("journal: " + db_ +
                                   "-journal is a hot journal: a transaction "
                                   "that did not finish"));
      EXPECT_THAT(r.out, HasSubstr("It names the super-journal " + victim +
                                   ", which the package never writes"));
      // The user is told about the journal and not about the read-only error that SQLite may give
      // when it cannot roll back.
      EXPECT_THAT(r.out, Not(HasSubstr("readonly")));
    } else {
      // Reading commands fail as well. The database cannot be read reliably before an unfinished
      // transaction is undone, and undoing it is what must not happen here.
      EXPECT_NE(r.exit, 0) << r.out;
    }
    if (args[0] == "backup") {
      EXPECT_THAT(r.err, HasSubstr(db_ + "-journal is a hot journal"));
    }
    EXPECT_FALSE(std::filesystem::exists("copy.db"));
  }
}

}  // namespace

namespace {

// Each message names what the user gave and what to do about it.
TEST_F(ToolTest, MessagesNameWhatWasMeant) {
  std::filesystem::create_directory("a-folder");
  std::ofstream("unnamed.json") << R"([{"name":"Q"}])";
  std::ofstream("invalid.json") << R"([{"name":"","keyword":"k"},{"name":"x","keyword":""}])";
  Exec(db_, "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (NULL, 'n', 'k', '[]')");
  // Where a message goes depends on the outcome. An entry refused during an import is part of the
  // report on standard output and ends with 1. A file that cannot be read and a mistaken option go
  // to standard error and end with 2.
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"backup", "/nonexistent/dir/x.db"},
       1,
       "",
       "the folder /nonexistent/dir does not exist; create it first, or name a copy in a folder "
       "that exists\n"},
      {{"bookmark", "import", "9", "unnamed.json"}, 1, "refused #0 \"Q\": not a bookmark", ""},
      {{"bookmark", "import", "9", "a-folder"}, 2, "", "cannot read a-folder: it is a directory\n"},
      {{"bookmark", "import", "9", "invalid.json"},
       1,
       "refused #0 \"\": a bookmark name is never empty (error 1100)\nrefused #1 \"x\": a bookmark "
       "needs a keyword, or criteria that are not empty (error 1100)\nimported 0 of 2",
       ""},
      {{"check"}, 1, "row: bookmark id 1, user NULL: the user id is not a number", ""},
      {{"--jsn", "version"}, 2, "", "unknown option '--jsn' (did you mean '--json'?)"},
      {{"history", "record", "7", "k", "--maxx", "3"},
       2,
       "",
       "unknown option '--maxx' (did you mean '--max'?)"},
      {{"--trust-schema", "bookmark", "delete", "9", "x"},
       2,
       "",
       "'--trust-schema' is an option of 'bookmark delete': give it after the command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const Result r = Tool(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

// Suggestions match the prefix's bytes, newest first; prune keeps what is
// made at its bound, and an age counts back from now.
TEST_F(ToolTest, HistorySuggestAndPrune) {
  // The rows get ids 1 to 6 in this order while their times are mixed, so a listing by id can be
  // told from one by time. The last row belongs to another user.
  Exec(db_,
       "INSERT INTO search_history (uid, keyword, create_time) VALUES (7, 'photos', 100), "
       "(7, 'phone', 200), (7, '50%', 150), (7, '5x', 160), (7, 'Photo', 300), (8, 'photo', 400)");
  // The prefix is compared with its case, so Photo is left out, and phone at 200 comes before
  // photos at 100.
  EXPECT_EQ(Tool({"history", "suggest", "7", "ph"}).out, "phone\nphotos\n");
  EXPECT_EQ(Tool({"history", "suggest", "7", "5"}).out, "5x\n50%\n");
  // The percent sign is an ordinary byte of the prefix here, although it would be a wildcard in an
  // SQL LIKE pattern.
  EXPECT_EQ(Tool({"history", "suggest", "7", "50%"}).out, "50%\n");
  EXPECT_EQ(Tool({"history", "suggest", "9", ""}).out, "");
  EXPECT_EQ(
      Parse(Tool({"--json", "history", "suggest", "7", "", "--limit", "2"}).out),
      Parse(R"([{"keyword":"Photo","time":300,"id":5},{"keyword":"phone","time":200,"id":2}])"));
  EXPECT_EQ(Parse(Tool({"history", "suggest", "7", "x", "--json"}).out), Parse("[]"));
  // 0 and 101 are the nearest values outside the range. The others are not numbers or are
  // negative, and get the same words.
  for (const char* limit : {"0", "101", "-1", "x", ""}) {
    const Result r = Tool({"history", "suggest", "7", "p", "--limit", limit});
    EXPECT_EQ(r.exit, 2) << limit;
    EXPECT_THAT(r.err, HasSubstr("--limit must be a number from 1 to 100")) << limit;
  }

  // The bound itself is kept: photos at 100 goes, while 50% at exactly 150 stays, as the next
  // listing shows.
  Result r = Tool({"history", "prune", "7", "--before", "150"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "removed 1 searches of user 7 made before 150\n");
  EXPECT_EQ(Tool({"history", "suggest", "7", "5"}).out, "5x\n50%\n");
  // Of the five rows left, those at 150, 160 and 200 are removed. Photo at 300 sits on the bound
  // and stays, and so does the other user's row at 400. With --all there is no single user, so uid
  // is null.
  EXPECT_EQ(Parse(Tool({"--json", "history", "prune", "--all", "--before", "300"}).out),
            Parse(R"({"removed":3,"before":300,"uid":null})"));
  EXPECT_EQ(Tool({"history", "suggest", "7", ""}).out, "Photo\n");
  EXPECT_EQ(Tool({"history", "suggest", "8", ""}).out, "photo\n");

  // Ten days back from the tool's clock, with room for the seconds between
  // this insert and the tool's run.
  const long long ten_days_ago = static_cast<long long>(std::time(nullptr)) - 10 * 86400;
  Exec(db_, "INSERT INTO search_history (uid, keyword, create_time) VALUES (9, 'older', " +
                std::to_string(ten_days_ago - 600) + "), (9, 'newer', " +
                std::to_string(ten_days_ago + 600) + ")");
  r = Tool({"--json", "history", "prune", "9", "--before", "10d"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["removed"], 1);
  EXPECT_EQ(Tool({"history", "suggest", "9", ""}).out, "newer\n");

  const std::string before = Dump();
  // These leave open whose searches are meant, name a user and --all together, or give a bound
  // that is not a positive time or a number with a known unit. A prune that guessed in such a case
  // would delete rows that cannot be brought back.
  const std::vector<std::vector<std::string>> refused = {
      {"history", "prune", "7"},
      {"history", "prune", "--before", "1000"},
      {"history", "prune", "7", "--all", "--before", "1000"},
      {"history", "prune", "0", "--before", "1000"},
      {"history", "prune", "7", "--before", "0"},
      {"history", "prune", "7", "--before", "-5d"},
      {"history", "prune", "7", "--before", "5x"},
      {"history", "prune", "7", "--before", "d"},
      {"history", "prune", "7", "--before", "99999999999999999w"}};
  for (const auto& command : refused) {
    r = Tool(command);
    EXPECT_EQ(r.exit, 2) << command.back() << ": " << r.out;
  }
  EXPECT_EQ(Dump(), before);
}

}  // namespace
