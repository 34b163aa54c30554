/*
 * Gives each test a directory and an SQLite database of its own, runs other programs for the
 * tests, and replaces syslog and time. A listener added by InstallTestEnvironment prepares
 * directory, database, clock and log before a test and clears up after it. The SQL helpers open a
 * new connection per call, whereas StatementTrace and InterruptCount act on the handle of the
 * default session. The C functions at the end add to SyslogLines and read g_clock, which belong to
 * the whole process, so what one test leaves there must be reset before the next.
 */
#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "db/session.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tarnwick_test {
namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

Connection Open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Owned before the result is checked, because a failed open usually still hands back a handle
  // that has to be closed.
  Connection db(raw);
  if (rc != SQLITE_OK) ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errstr(rc);
  // Waits up to 5 seconds for a lock held by another connection, such as the session under test,
  // before reporting it as busy.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

// A file that can't be read gives an empty string, which ResetDatabase checks for.
std::string SchemaText() {
  std::ifstream in(TARNWICK_SCHEMA_PATH);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

namespace {

std::string g_process_dir;  // the process's private directory
std::string g_test_dir;     // the running test's, inside it
// Names the tests' directories and tells RunInFreshProcess whether an earlier test has run here.
// It is never set back, so a repeated test gets a new directory.
int g_tests_started = 0;    // in this process, the running one included

// Holds the full name of the test a child process was started for, so that the test runs its body
// there instead of starting another child.
constexpr const char* kFreshProcessVariable = "TARNWICK_TEST_FRESH_PROCESS";

// Gives each test the start described in support.h, and takes its
// directory away again after it.
class TestEnvironment : public ::testing::EmptyTestEventListener {
  // The order matters: DefaultDb is built from g_test_dir, and the directory must exist before a
  // database can be made in it. If it can't be made, the test is marked as failed and the rest is
  // left out.
  void OnTestStart(const ::testing::TestInfo&) override {
    g_test_dir = g_process_dir + "/" + std::to_string(++g_tests_started);
    std::error_code error;
    std::filesystem::create_directory(g_test_dir, error);
    if (error || ::chdir(g_test_dir.c_str()) != 0) {
      ADD_FAILURE() << "cannot make the test's directory " << g_test_dir;
      return;
    }
    const std::string db = DefaultDb();
    ::setenv("TARNWICK_DB", db.c_str(), 1);
    ClearSyslog();
    SetClock(std::nullopt);
    ResetDatabase(db);
    // The default path can be chosen only while the default session was
    // never opened; once it was, its file is this test's from now on, on a
    // connection of its own.
    try {
      tarnwick::db::DBSession::SetDefaultPath(db);
    } catch (const std::logic_error&) {
      pelldbquery::Session& session = tarnwick::db::DBSession::Instance().session_;
      session = pelldbquery::Session::SQLite(db);
      if (!session.Good()) ADD_FAILURE() << "cannot open " << db << ": " << session.GetError();
    }
    errno = 0;  // as a new process starts
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    SetClock(std::nullopt);
    // Nothing of this test's stays open in its directory.
    try {
      // Asks whether the default session was opened: if the path can still be set, there is no
      // connection to close. The exception means that there is one.
      tarnwick::db::DBSession::SetDefaultPath(DefaultDb());
    } catch (const std::logic_error&) {
      tarnwick::db::DBSession::Instance().session_.Disconnect();
    }
    // The process must leave the directory before it is removed, or it would be left with a
    // working directory that no longer exists.
    if (::chdir(g_process_dir.c_str()) != 0) std::perror(g_process_dir.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(g_test_dir, ignored);
  }
};

std::string SelfPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

}  // namespace

std::string TestDir() { return g_test_dir; }

// The answer changes with each test, so it must not be kept from one to the next.
std::string DefaultDb() { return g_test_dir + "/tarnwick-test.db"; }

// Call once, before the tests run. TestDir gives the process's directory until the first test
// starts. The listener list takes ownership of the listener.
void InstallTestEnvironment(const std::string& process_dir) {
  g_process_dir = process_dir;
  g_test_dir = process_dir;
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestEnvironment);
}

// An empty result tells the caller to run the test's body here; `done` says that a child has run
// it already. Call it only inside a running test, as there is no current test info otherwise.
FreshRun RunInFreshProcess() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* mark = std::getenv(kFreshProcessVariable);
  if (mark != nullptr && name == mark) return {};
  // The first test of a process is in a new one already (as under ctest).
  if (g_tests_started == 1) return {};

  FreshRun run;
  run.done = true;
  // The flags override GTEST_ variables the child inherits, such as one asking for repeats. Colour
  // is off because its escape codes would break up the summary lines searched for below.
  const int exit = Wait(
      Spawn(SelfPath(),
            {"--gtest_filter=" + name, "--gtest_repeat=1", "--gtest_shuffle=0", "--gtest_color=no"},
            "fresh-process.out", "fresh-process.err", "",
            {std::string(kFreshProcessVariable) + "=" + name}));
  const std::string out = ReadFile("fresh-process.out");
  const std::string err = ReadFile("fresh-process.err");
  // Exit code 0 alone doesn't prove that the test passed: gtest also gives it for a skipped test
  // and, by default, for a filter that matches nothing. Hence the summary must count one test.
  if (exit == 0 && out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    run.skipped = true;
    run.why = "skipped in its own process:\n" + out;
  } else if (exit != 0 || out.find("[  PASSED  ] 1 test.") == std::string::npos) {
    ADD_FAILURE() << name << " failed in its own process (exit " << exit << "):\n" << out << err;
  }
  return run;
}

// `sql` may hold several statements. Unless it opens a transaction each commits by itself, so
// those before a failing one stay done.
void Exec(const std::string& path, const std::string& sql) {
  Connection db = Open(path);
  char* error = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed: " << (error ? error : "?") << "\n" << sql;
  }
  sqlite3_free(error);
}

// For SQL that may fail: returns the error's text, or an empty string on success, and doesn't fail
// the test.
std::string TryExec(const std::string& path, const std::string& sql) {
  Connection db = Open(path);
  // Takes back the wait set by Open, so a lock held elsewhere is reported at once.
  sqlite3_busy_timeout(db.get(), 0);
  char* error = nullptr;
  const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
  const std::string text = rc == SQLITE_OK ? "" : error ? error : sqlite3_errstr(rc);
  sqlite3_free(error);
  return text;
}

void ResetDatabase(const std::string& path) {
  // Read once per process, at the first call.
  static const std::string schema = SchemaText();
  ASSERT_FALSE(schema.empty()) << "cannot read " << TARNWICK_SCHEMA_PATH;
  std::string drop;
  for (const Row& row :
       Rows(path, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
    // Indexes and triggers need no DROP, since they go with their table. The query leaves out
    // SQLite's own sqlite_ tables, which can't be dropped.
    if (*row[0] == "table") drop += "DROP TABLE IF EXISTS \"" + *row[1] + "\";";
  }
  Exec(path, drop + schema);
}

// Runs the first statement in `sql` only. Values come back as text, and NULL as an empty optional,
// which keeps it apart from an empty string.
std::vector<Row> Rows(const std::string& path, const std::string& sql) {
  Connection db = Open(path);
  sqlite3_stmt* raw = nullptr;
  std::vector<Row> rows;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed: " << sqlite3_errmsg(db.get()) << "\n" << sql;
    return rows;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      if (sqlite3_column_type(raw, i) == SQLITE_NULL) {
        row.emplace_back();
      } else {
        // The blob must be fetched before its size, as fetching may convert the value: the integer
        // 42 becomes "42" with a size of 2. A value of no length gives a null pointer, hence the
        // "". The size keeps NUL bytes within a value.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(raw, i));
        row.emplace_back(std::string(text ? text : "", sqlite3_column_bytes(raw, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A missing row or a NULL fails the test and gives -1. Text that doesn't begin with a number makes
// stoll throw.
long long QueryInt(const std::string& path, const std::string& sql) {
  const std::vector<Row> rows = Rows(path, sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) {
    ADD_FAILURE() << "no value from " << sql;
    return -1;
  }
  return std::stoll(*rows[0][0]);
}

// Bound to the connection the default session has now, so it must be destroyed before that session
// is reconnected or closed. SQLite keeps one trace per connection: a second one made meanwhile
// replaces the first.
StatementTrace::StatementTrace(std::function<void(const std::string& sql)> before)
    : db_(SqliteHandle(tarnwick::db::DBSession::Instance().session_)), before_(std::move(before)) {
  sqlite3_trace_v2(
      static_cast<sqlite3*>(db_), SQLITE_TRACE_STMT,
      [](unsigned, void* self, void*, void* sql) {
        auto* trace = static_cast<StatementTrace*>(self);
        // Copied, as the text belongs to SQLite. The hook runs as the statement begins, before it
        // yields a row, which is what lets InterruptCount stop it.
        trace->sql_.emplace_back(static_cast<const char*>(sql));
        if (trace->before_) trace->before_(trace->sql_.back());
        return 0;
      },
      this);
}

StatementTrace::~StatementTrace() {
  sqlite3_trace_v2(static_cast<sqlite3*>(db_), 0, nullptr, nullptr);
}

// Meant as the hook of a StatementTrace. With n = 2 the first count passes, the second is
// interrupted and later ones pass again. The counter is shared because copying a std::function
// copies the lambda, and each copy would otherwise count for itself.
std::function<void(const std::string& sql)> InterruptCount(int n) {
  auto counts = std::make_shared<int>(0);
  return [n, counts](const std::string& sql) {
    if (sql.rfind("SELECT COUNT(*)", 0) == 0 && ++*counts == n) {
      sqlite3_interrupt(
          static_cast<sqlite3*>(SqliteHandle(tarnwick::db::DBSession::Instance().session_)));
    }
  };
}

// Gives the statements since the last call and forgets them. The narrow forms are tested first, as
// plain "SELECT" would match them too. A statement of no known kind is returned as its full text.
std::vector<std::string> StatementTrace::Take() {
  std::vector<std::string> kinds;
  for (const std::string& sql : sql_) {
    auto starts = [&sql](const char* prefix) { return sql.rfind(prefix, 0) == 0; };
    if (starts("SELECT COUNT(*)")) {
      kinds.push_back("count");
    } else if (starts("SELECT *") && sql.find("ORDER BY create_time DESC") != std::string::npos) {
      kinds.push_back("latest");
    } else if (starts("SELECT *") && sql.find("ORDER BY create_time ASC") != std::string::npos) {
      kinds.push_back("oldest");
    } else if (starts("SELECT")) {
      kinds.push_back("select");
    } else if (starts("INSERT")) {
      kinds.push_back("insert");
    } else if (starts("UPDATE")) {
      kinds.push_back("update");
    } else if (starts("DELETE")) {
      kinds.push_back("delete");
    } else {
      kinds.push_back(sql);
    }
  }
  sql_.clear();
  return kinds;
}

namespace {

int SpawnWords(std::vector<std::string> words, const std::string& out, const std::string& err,
               const std::string& dir, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The test's environment, with `env` in place of a variable it names.
  std::vector<std::string> variables(env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string variable = *e;
    // The name keeps its "=", so that an entry for "TZ=" doesn't replace "TZDIR=".
    const std::string name = variable.substr(0, variable.find('=') + 1);
    bool replaced = false;
    for (const std::string& v : env) replaced = replaced || v.rfind(name, 0) == 0;
    if (!replaced) variables.push_back(variable);
  }
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, since a later push_back could move the
  // strings they point into.
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added, so relative output paths are resolved in the
  // caller's directory, before the child changes to `dir`.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  // A failure comes back as the return value. The pid is then -1, which Wait accepts and answers
  // with -1.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& out,
          const std::string& err, const std::string& dir, const std::vector<std::string>& env) {
  std::vector<std::string> words;
#ifdef TARNWICK_TEST_EMULATOR
  std::stringstream emulator(TARNWICK_TEST_EMULATOR);
  // Split at "|" and not at spaces, so "a|b c" gives the words "a" and "b c". The program follows
  // as an argument of the emulator.
  for (std::string word; std::getline(emulator, word, '|');) words.push_back(word);
#endif
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return SpawnWords(std::move(words), out, err, dir, env);
}

int SpawnShell(const std::vector<std::string>& args, const std::string& out,
               const std::string& err) {
  return Spawn(TARNWICK_TEST_SQLITE3_SHELL, args, out, err);
}

// A child ended by a signal gives 128 plus its number, as in a shell: 134 for SIGABRT, which is 6.
// Wait for a pid once, since a second call finds no child and gives -1.
int Wait(int pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A missing file reads the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Capture adds lines under a lock that readers of this list don't hold, so read it when the test's
// threads have ended.
std::vector<LogLine>& SyslogLines() {
  static std::vector<LogLine> lines;
  return lines;
}

namespace {
// Empty means the real time.
std::optional<long long> g_clock;
}  // namespace

void SetClock(std::optional<long long> now) { g_clock = now; }

}  // namespace tarnwick_test

// The library's calls to syslog and time land here: this executable's
// definitions come before the C library's in symbol lookup.
namespace {

void Capture(int priority, const char* format, va_list args) {
  // Saved first, because the string work below may change errno, and %m has to describe the
  // caller's error.
  const int saved_errno = errno;
  std::string fmt;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'm') {
      fmt += std::strerror(saved_errno);
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      // The pair is copied whole, so "%%m" stays a percent sign followed by an m and isn't taken
      // for %m.
      fmt += "%%";
      ++p;
    } else {
      fmt += *p;
    }
  }
  // A longer message is cut to 4095 characters.
  char buffer[4096];
  std::vsnprintf(buffer, sizeof buffer, fmt.c_str(), args);
  {
    // Threads of a test may break rules at the same moment.
    static std::mutex lines_mutex;
    const std::lock_guard<std::mutex> lock(lines_mutex);
    tarnwick_test::SyslogLines().push_back({priority, buffer});
  }
  // Like the real syslog, leave errno to the caller's check.
  errno = saved_errno;
}

}  // namespace

extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Capture(priority, format, args);
  va_end(args);
}

// With _FORTIFY_SOURCE, glibc's header turns calls to syslog into calls to this function, so a
// library built that way is caught only here.
extern "C" void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Capture(priority, format, args);
  va_end(args);
}

extern "C" time_t time(time_t* out) noexcept {
  struct timespec ts;
  // Read through clock_gettime, as calling time here would call this function again. Code that
  // uses clock_gettime itself isn't affected by SetClock.
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t now =
      tarnwick_test::g_clock ? static_cast<time_t>(*tarnwick_test::g_clock) : ts.tv_sec;
  if (out != nullptr) *out = now;
  return now;
}
