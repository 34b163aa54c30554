// What the tarnwickdb tool's command groups share: exit codes, output in
// text or JSON, checks of arguments, and the registration of each group.
#ifndef TARNWICK_TOOLS_TOOL_H_
#define TARNWICK_TOOLS_TOOL_H_

#include <json/value.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "db/json.h"

namespace tarnwick_tool {

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kBrokenRule = 3 };

extern const char kSchema[];  // schema.cpp, generated from the reference schema

// The parse's outcome: how to print, and the command to run after it.
struct Context {
  bool json = false;
  // A writing command may write a file whose schema holds triggers or
  // views that the reference lacks (--trust-schema).
  bool trust_schema = false;
  std::function<int()> command;
};

// Command groups, each in its own source file.
void AddSupportCommands(CLI::App& app, Context& ctx);   // init, version, check, backup, user
void AddHistoryCommands(CLI::App& app, Context& ctx);   // history
void AddBookmarkCommands(CLI::App& app, Context& ctx);  // bookmark

// ------------------------------------------------------------------ output

// A command's result: `value` as one JSON value with --json (through the
// library's writer: valid UTF-8 whatever bytes are stored), otherwise
// `text` made from it. kOk, or kFailed with a report when the value nests
// too deep to be written: never an empty line for a result.
int Print(const Context& ctx, const Json::Value& value,
          const std::function<std::string(const Json::Value&)>& text);

// Criteria nest at most this deep: what the tool wraps around them (an
// export's list and each bookmark's object) takes two of the levels that
// JSON text may hold, so what add takes, export prints and import reads.
constexpr int kCriteriaWrapping = 2;
constexpr int kMaxCriteriaDepth = tarnwick::db::json::kMaxDepth - kCriteriaWrapping;
// The depth of `value` as the library's writer counts it (a value inside N
// containers is at depth N + 1).
int Depth(const Json::Value& value);

// Stored text for a terminal: control characters, bytes that are not
// UTF-8 and backslashes as C escapes, so a keyword can neither forge a
// line nor reach the terminal as an escape sequence.
std::string Printable(const std::string& text);

// Reports an error on standard error: "tarnwickdb: TEXT" or, with --json,
// {"error": TEXT, "code": EXIT} (and "library_code" for tarnwick::Error).
// Returns `exit`.
int Report(const Context& ctx, const std::string& text, Exit exit, int library_code = 0);
// "WHAT failed: ERROR", as kFailed.
int Failed(const Context& ctx, const std::string& what, const std::string& error);

// ------------------------------------------------------------------- input

// Validators that name what was wrong; checked options and arguments are
// then read with the functions beside them.
extern const CLI::Validator kUidCheck;      // 1 to 4294967295
extern const CLI::Validator kTimeCheck;     // 1 to 2^63-1 seconds
extern const CLI::Validator kMaxCheck;      // 1 to 2^31-1
extern const CLI::Validator kSecondsCheck;  // 1 to 86400
// check's time limit unless --time-limit says otherwise, in seconds.
constexpr long long kCheckSeconds = 300;
extern const CLI::Validator kJsonCheck;  // strict RFC 8259 text, UTF-8
extern const CLI::Validator kUtf8Check;  // UTF-8 text (names, keywords)
// At most `max` bytes (and at least one unless `may_be_empty`); the
// refusal names `field`, the value's size and the bound.
CLI::Validator SizeCheck(const std::string& field, std::size_t max, bool may_be_empty);
unsigned int Uid(const std::string& text);
// `path` as a plain file name for SQLite: "file:..." (a URI to SQLite) and
// ":memory:" get "./" in front.
std::string PlainPath(const std::string& path);
long long Number(const std::string& text);

// Adds the UID argument that every per-user command takes.
CLI::App* ForUser(CLI::App* parent, const char* name, const char* what, std::string& uid);
// Adds --trust-schema to the writing command `cmd`.
CLI::App* MayTrustSchema(CLI::App* cmd, Context& ctx);

// The path the library's default session opens (after --db and TARNWICK_DB).
std::string DatabasePath();
// The schema version of the reference schema this build carries.
int ReferenceSchemaVersion();
// kOk, or a report (kFailed) why the writing command `what` must not
// change the file: its schema is newer than this build's, or (unless
// --trust-schema) it holds triggers or views that the reference lacks,
// which the writes would run.
int RefuseToWrite(const Context& ctx, const char* what);

}  // namespace tarnwick_tool

#endif  // TARNWICK_TOOLS_TOOL_H_
