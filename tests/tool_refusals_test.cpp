// What the tool refuses, run as a program: a database that is no file, and
// listings that cannot read every row they would print.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"

namespace {

using ::testing::HasSubstr;

struct Result {
  int exit = -1;
  std::string out;
  std::string err;
};

Result Tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  Result r;
  r.exit = tarnwick_test::Wait(
      tarnwick_test::Spawn(TARNWICK_TOOL, args, "tool.out", "tool.err", "", env));
  r.out = tarnwick_test::ReadFile("tool.out");
  r.err = tarnwick_test::ReadFile("tool.err");
  return r;
}

// A character device like /dev/null. Root makes one of its own in the test's
// directory, so that a tool that wrongly wrote to it or replaced it could
// harm nothing else; anyone else cannot replace /dev/null itself.
std::string NullDevice() {
  if (::mknod("null-device", S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
    return tarnwick_test::TestDir() + "/null-device";
  }
  return "/dev/null";
}

bool IsCharacterDevice(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

TEST(ToolDatabase, ADeviceIsNoDatabaseForAnyCommand) {
  const std::string device = NullDevice();
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* says;
  };
  const char* const not_a_file = "not a database file (not a regular file)";
  const std::vector<Case> cases = {
      {{"version"}, 3, not_a_file},
      {{"check"}, 3, not_a_file},
      {{"backup", "copy.db"}, 3, not_a_file},
      {{"history", "record", "7", "k"}, 3, not_a_file},
      {{"history", "list", "7"}, 3, not_a_file},
      {{"bookmark", "add", "7", "n", "k"}, 3, not_a_file},
      {{"bookmark", "list", "7"}, 3, not_a_file},
      {{"bookmark", "export", "7"}, 3, not_a_file},
      {{"user", "purge", "7"}, 3, not_a_file},
      {{"init"}, 1, "never replaces a file"},
  };
  for (const Case& c : cases) {
    // Named by the option and by the environment alike.
    for (const bool by_option : {true, false}) {
      SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") +
                   (by_option ? " --db" : " TARNWICK_DB"));
      std::vector<std::string> args = c.args;
      if (by_option) args.insert(args.begin(), {"--db", device});
      const Result r = Tool(args, by_option ? std::vector<std::string>{}
                                            : std::vector<std::string>{"TARNWICK_DB=" + device});
      EXPECT_EQ(r.exit, c.exit) << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.says));
      EXPECT_EQ(r.out, "");
    }
  }
  // Nor is it a copy's target or a list to import.
  Result r = Tool({"backup", device});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("never replaces a file"));
  r = Tool({"bookmark", "import", "7", device});
  EXPECT_EQ(r.exit, 2) << r.err;
  EXPECT_EQ(tarnwick_test::QueryInt(tarnwick_test::DefaultDb(), "SELECT COUNT(*) FROM bookmark"),
            0);
  EXPECT_TRUE(IsCharacterDevice(device));
}

// A row that cannot be read in the middle of a listing makes the listing
// fail: the rows before it are not the user's whole list.
TEST(ToolListing, AnUnreadableRowMidwayFailsTheWholeListing) {
  const std::string db = tarnwick_test::DefaultDb();
  // Newest first: a readable row, one whose id the library cannot read,
  // and a readable one again.
  tarnwick_test::Exec(db,
                      "INSERT INTO search_history (id, uid, keyword, create_time) VALUES "
                      "(1, 7, 'newest', 300), (4294967297, 7, 'unreadable', 200), "
                      "(2, 7, 'oldest', 100)");
  // Bookmarks in id order: one whose criteria are no JSON between two
  // good ones.
  tarnwick_test::Exec(db,
                      "INSERT INTO bookmark (id, uid, name, keyword, criteria) VALUES "
                      "(1, 7, 'first', 'k', '[]'), (2, 7, 'broken', 'k', '{'), "
                      "(3, 7, 'last', 'k', '[]')");
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"history", "list", "7"}, 1, "Value outside of allowed range"},
      {{"--json", "history", "list", "7"}, 1, "Value outside of allowed range"},
      {{"bookmark", "list", "7"}, 3, "error 1100"},
      {{"--json", "bookmark", "list", "7"}, 3, "error 1100"},
      {{"bookmark", "export", "7"}, 3, "error 1100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const Result r = Tool(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
}

}  // namespace
