// Test helpers: databases built from the reference schema, read back
// through SQLite's own C API (independent of the library), and the system
// calls the library makes (syslog, time) captured or controlled.
//
// Every test starts as if its process were new (main.cpp): it runs in a
// directory of its own, which is its working directory, holding its own
// database (DefaultDb()), freshly built from the schema. The library's
// default session is on that file: a session an earlier test of the same
// process opened is replaced by one on it, with no statement kept from
// before. Programs the test starts find the same file through TARNWICK_DB.
// The log capture is empty, the clock is the real one and errno is 0.
// What cannot be replaced in a running process (a default session that was
// never opened, the second accessor's session, the class-wide flag, the
// exit) a test gets by running itself in a new process:
// TARNWICK_TEST_IN_FRESH_PROCESS. So each test passes alone, in any order,
// and repeated.
#ifndef TARNWICK_TESTS_SUPPORT_H_
#define TARNWICK_TESTS_SUPPORT_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/soci.h"
#include "records.h"

namespace tarnwick_test {

// The running test's own directory (its working directory), absolute.
std::string TestDir();
// The running test's database file, absolute; the library's default
// session is on it.
std::string DefaultDb();

// Sets up every test of the process as described above; main() calls it
// once, from the process's private directory.
void InstallTestEnvironment(const std::string& process_dir);

// Unless the current test is the first of its process, runs it again in a
// new process of this program, with nothing else before it, reports that
// run's outcome as the test's, and returns done; in that new process (and
// for a first test) returns not done, and the test goes on. Use it through the macro, first
// thing in a TEST (not a fixture that builds table objects).
struct FreshRun {
  bool done = false;     // the test ran elsewhere: stop here
  bool skipped = false;  // and skipped there, for `why`
  std::string why;
};
FreshRun RunInFreshProcess();
#define TARNWICK_TEST_IN_FRESH_PROCESS()                                              \
  do {                                                                                \
    const ::tarnwick_test::FreshRun fresh_run = ::tarnwick_test::RunInFreshProcess(); \
    if (fresh_run.skipped) GTEST_SKIP() << fresh_run.why;                             \
    if (fresh_run.done) return;                                                       \
  } while (0)

// Matches a callable that throws tarnwick::Error with `code`:
//   EXPECT_THAT([&] { table.AddEntry(rec); }, ThrowsError(1102));
inline auto ThrowsError(int code) {
  return ::testing::Throws<tarnwick::Error>(
      ::testing::Property("code", &tarnwick::Error::code, ::testing::Eq(code)));
}

// Makes `path` a database built from the reference schema and nothing
// else; an existing database there is emptied in place, so sessions that
// have it open stay valid.
void ResetDatabase(const std::string& path);

// Runs `sql` (one or more statements) on `path`; fails the test on error.
void Exec(const std::string& path, const std::string& sql);

// Runs `sql` on `path` without waiting for a lock: "" when it succeeded,
// otherwise the database's text.
std::string TryExec(const std::string& path, const std::string& sql);

// One row of a query: each column as text, std::nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;
std::vector<Row> Rows(const std::string& path, const std::string& sql);
// The first column of the first row as an integer.
long long QueryInt(const std::string& path, const std::string& sql);

// Every call the library made to syslog since the last Clear().
struct LogLine {
  int priority;
  std::string text;  // formatted, %m expanded
};
std::vector<LogLine>& SyslogLines();
inline void ClearSyslog() { SyslogLines().clear(); }

// Records the SQL text of every statement that the library's default
// session runs while the trace lives. `before`, when given, runs as each
// statement starts, before it touches the database: a test can act there
// as another process would between two of the library's statements.
class StatementTrace {
 public:
  explicit StatementTrace(std::function<void(const std::string& sql)> before = nullptr);
  ~StatementTrace();
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  // The statements recorded so far, each as "count", "latest", "oldest",
  // "select", "insert", "update", "delete" or its SQL text, and clears them.
  std::vector<std::string> Take();

 private:
  void* db_;
  std::function<void(const std::string& sql)> before_;
  std::vector<std::string> sql_;
};

// For a StatementTrace: interrupts the `n`th "SELECT COUNT(*)" the library
// runs (from 1), so that count fails as a statement does.
std::function<void(const std::string& sql)> InterruptCount(int n);

// Starts `program` with `args` in `dir` (the current directory when empty),
// its standard output and error written to the files `out` and `err`
// (relative to the current directory, not to `dir`), with the variables of
// `env` ("NAME=value") added to the test's environment.
// Returns its pid, or -1 when it cannot start.
int Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& out,
          const std::string& err, const std::string& dir = "",
          const std::vector<std::string>& env = {});
// The same for Debian's sqlite3 shell, built for the machine the tests run
// on: under the emulator, the target's build, since the log's shared index
// is in native byte order and cannot be shared with a shell of the other.
int SpawnShell(const std::vector<std::string>& args, const std::string& out,
               const std::string& err);
// Waits for `pid`: its exit code, or 128 + the signal that ended it.
int Wait(int pid);
std::string ReadFile(const std::string& path);

// The SQLite connection under a query-builder session (soci_handle.cpp).
}  // namespace tarnwick_test
namespace pelldbquery {
class Session;
}  // namespace pelldbquery
namespace tarnwick_test {
void* SqliteHandle(const pelldbquery::Session& session);

// Values filled by hand (a record's soci_ToBase called directly). SOCI frees
// what soci::values::set() made only once a statement has taken it, so the
// values are handed to one on a scratch database when they go.
void ReleaseValues(soci::values& v);  // soci_handle.cpp
class HandFilledValues {
 public:
  HandFilledValues() = default;
  HandFilledValues(const HandFilledValues&) = delete;
  HandFilledValues& operator=(const HandFilledValues&) = delete;
  ~HandFilledValues() { ReleaseValues(values); }
  soci::values values;
};

// The value time() returns to the library; std::nullopt for the real clock.
void SetClock(std::optional<long long> now);

// A test on its database. The database is ready and the default session
// on it when the fixture's members are built, so a fixture may hold table
// objects.
class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() : db_(DefaultDb()) {}

  const std::string db_;
};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_H_
