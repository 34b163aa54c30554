// tarnwickdb: inspects and repairs the per-user state in the library's
// default database, through the library's own table classes.
//
// Exit codes: 0 success; 1 an operation failed (the table's error text is
// printed); 2 bad usage or input (nothing is changed); 3 a broken rule
// (tarnwick::Error, with its code).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "db/bookmark.h"
#include "db/config.h"
#include "db/json.h"
#include "db/search_history.h"

namespace tarnwick_tool {

// Passed to sqlite3_exec as one script, so the array must end in a NUL byte.
extern const char kSchema[];  // schema.cpp, generated

namespace {

namespace db = tarnwick::db;

// Unscoped on purpose of use: the commands return plain int, and these values convert to it
// without a cast, all the way out through Run to main.
enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kBrokenRule = 3 };

// Plain text for people, or one JSON value per command.
struct Output {
  bool json = false;
};

// Through the library's writer: valid UTF-8 JSON whatever bytes are
// stored.
void PrintJson(const Json::Value& value) { std::cout << db::json::ToString(value) << '\n'; }

// Stored text for a terminal: control characters, bytes that are not
// UTF-8 and backslashes as C escapes, so a keyword can neither forge a
// line nor reach the terminal as an escape sequence.
std::string Printable(const std::string& text) {
  // The input is walked one character at a time. ASCII bytes go through the switch below, while
  // bytes from 0x80 up are first tested as a whole UTF-8 character. For example, a newline becomes
  // the two characters \n, and the byte 0xFF becomes \xff.
  std::string out;
  auto escape = [&out](unsigned char c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A valid character stays whole, unless it is a C1 control (U+0080 to
      // U+009F), which some terminals take as an escape sequence.
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      const std::string piece = text.substr(i, length);
      // Near the end of the text substr can return fewer bytes than the lead byte announces, hence
      // the size test. ValidUtf8 must then give the piece back unchanged. A stray continuation
      // byte such as 0xA9 gets length 2 above but fails here.
      const bool valid = piece.size() == length && db::json::ValidUtf8(piece) == piece;
      const bool c1 = valid && c == 0xC2 && static_cast<unsigned char>(piece[1]) <= 0x9F;
      if (valid && !c1) {
        out += piece;
      } else {
        // A C1 control is escaped as both of its bytes, so C2 9B prints as \xc2\x9b. For an
        // invalid sequence just the first byte is escaped.
        for (std::size_t k = 0; k < (c1 ? 2 : 1); ++k)
          escape(static_cast<unsigned char>(text[i + k]));
      }
      // After an invalid byte the scan moves on by one, not by the announced length, so a good
      // character right behind a broken lead byte is still recognised.
      i += valid ? length : 1;
      continue;
    }
    ++i;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Doubling the backslash keeps the output unambiguous: a stored backslash followed by n
      // prints as \\n, while a stored newline prints as \n.
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escape(c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// What to do about a database file that cannot be opened.
const char* OpenHint(pelldbquery::Session::Failure failure) {
  using Failure = pelldbquery::Session::Failure;
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a new Failure value is added. The two cases without advice of their own fall out to the
  // general hint.
  switch (failure) {
    case Failure::kMissing: return "`tarnwickdb init` creates it";
    case Failure::kNotADatabase:
      return "it is not a database: restore it from a backup, or move it away and run "
             "`tarnwickdb init`";
    case Failure::kLocked: return "another process holds it locked; try again once it is done";
    case Failure::kPermission: return "run as a user who may read and write it and its folder";
    case Failure::kNone:
    case Failure::kOther: break;
  }
  return "see the system log";
}

// Returns the exit code so that a command can report and leave in one statement. An empty error
// drops the colon and leaves just "WHAT failed".
int Failed(const std::string& what, const std::string& error) {
  std::cerr << "tarnwickdb: " << what << " failed" << (error.empty() ? "" : ": " + error) << '\n';
  return kFailed;
}

// ------------------------------------------------------------------ input

// A user id: decimal digits only, 1 to 4294967295.
std::string CheckUid(const std::string& text) {
  // from_chars takes no leading space or plus sign, and no minus for an unsigned type, so " 5",
  // "+5" and "-5" are refused. "12a" stops before the end and is refused too, and a number too
  // large for the type sets error. Leading zeros pass: "007" is user 7.
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value == 0 || value > 4294967295ULL) {
    return "user id must be a number from 1 to 4294967295, not '" + text + "'";
  }
  // An empty string tells CLI11 that the value is accepted; other text is the refusal.
  return std::string();
}

// Converts without checking, so it relies on CheckUid having accepted the text during the parse.
// The upper bound there is 2^32 - 1, which is why the cast drops nothing. Text with no digits
// would give 0 here.
unsigned int Uid(const std::string& text) {
  unsigned long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return static_cast<unsigned int>(value);
}

// Input from outside is held to strict JSON, stricter than stored rows.
std::string CheckCriteria(const std::string& text) {
  return db::json::IsStrict(text) ? std::string() : "criteria are not JSON: " + Printable(text);
}

// ------------------------------------------------------------------- init

// Flushes `path` (a file or a folder) to the disk.
bool Sync(const std::string& path) {
  // Read-only access is enough for fsync and is the way a folder can be opened at all; opening one
  // for writing fails.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Creates the database from the reference schema, for its owner only. It
// is built under a temporary name in the same folder and linked into place
// only when complete, so a crash at any moment leaves no database or a
// whole one; link() never replaces an existing file.
int Init(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "a.db" has an empty parent path, and the folder to flush is then the
  // current one.
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  auto cannot = [&](int error) {
    std::cerr << "tarnwickdb: cannot create " << path << ": " << std::strerror(error)
              << (error == EEXIST ? " (init never replaces a database)" : "") << '\n';
    return kFailed;
  };
  struct stat st;
  // lstat does not follow links, so even a symbolic link whose target is gone counts as existing.
  // This check gives an early answer before any work; link() below settles the matter if the name
  // appears in between.
  if (::lstat(path.c_str(), &st) == 0) return cannot(EEXIST);

  // mkstemp overwrites the six X characters in place, so `temporary` holds the real name just
  // after that call. Keeping it in the same folder matters because link() cannot cross file
  // systems.
  std::string temporary = path + ".init-XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // mode 0600
  if (fd < 0) return cannot(errno);
  ::close(fd);
  // Declared once the file exists, and ahead of the database handle, so on an error the handle
  // closes before the name is removed. After a successful link the file has two names, and this
  // drops the temporary one while the data stays under `path`.
  struct Remove {  // the temporary name goes on every path
    const std::string& name;
    ~Remove() { ::unlink(name.c_str()); }
  } remove{temporary};

  {
    sqlite3* raw = nullptr;
    // The flags leave out SQLITE_OPEN_CREATE because mkstemp has already made the file; SQLite
    // treats an empty file as an empty database.
    const int opened = sqlite3_open_v2(temporary.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // sqlite3_open_v2 usually hands out a handle even when it fails, and that handle must be
    // closed too. The owner is therefore set up before the result is examined.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle(raw, sqlite3_close);
    char* message = nullptr;
    if (opened != SQLITE_OK ||
        sqlite3_exec(raw, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
      // The text is copied into a string before sqlite3_free releases it. When the open itself
      // failed there is no message, and the handle's own error text is used.
      const std::string error = message != nullptr ? message : sqlite3_errmsg(raw);
      sqlite3_free(message);
      return Failed("init", error);
    }
  }  // closing checkpoints the log into the file and removes it
  // The contents are flushed before the final name exists. In the other order, a crash could leave
  // `path` pointing at a file whose data had not reached the disk.
  if (!Sync(temporary)) return cannot(errno);
  if (::link(temporary.c_str(), path.c_str()) != 0) return cannot(errno);
  // The new name is an entry in the folder, so the folder needs its own flush for the name to
  // survive a crash.
  if (!Sync(folder)) return cannot(errno);
  std::cout << "created " << path << '\n';
  return kOk;
}

// -------------------------------------------------------------- commands

int Version(const Output& out) {
  db::ConfigTable config;
  const int version = config.GetVersion();
  // Version 0 alone does not mean failure: it counts as one just when the table also has an error
  // text. Otherwise 0 is printed like other versions.
  if (version == 0 && !config.LastError().empty()) return Failed("version", config.LastError());
  if (out.json) {
    Json::Value value(Json::objectValue);
    value["version"] = version;
    PrintJson(value);
  } else {
    std::cout << "schema version " << version << '\n';
  }
  return kOk;
}

// The keyword goes in raw, without Printable, because the JSON writer does its own escaping;
// applying both would change the data. The time is cast to jsoncpp's 64-bit type so that seconds
// past 2^31 - 1 stay whole.
Json::Value EntryJson(const db::SearchHistory& rec) {
  Json::Value value(Json::objectValue);
  value["id"] = rec.id_;
  value["uid"] = rec.uid_;
  value["keyword"] = rec.keyword_;
  value["create_time"] = static_cast<Json::Int64>(rec.create_time_);
  return value;
}

// With id 7, time 86400 and keyword cats the line is "#7  1970-01-02 00:00:00 UTC  cats". If
// gmtime_r cannot express the time, for instance because the year overflows an int, the date stays
// "?".
std::string EntryText(const db::SearchHistory& rec) {
  char when[32] = "?";
  const std::time_t t = static_cast<std::time_t>(rec.create_time_);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return "#" + std::to_string(rec.id_) + "  " + when + "  " + Printable(rec.keyword_);
}

int HistoryRecord(const Output& out, unsigned int uid, const std::string& keyword, int max,
                  long long time) {
  db::SearchHistory rec;
  rec.uid_ = uid;
  rec.keyword_ = keyword;
  rec.create_time_ = time;
  // Checked before the table object is made, so bad input ends with the usage code and nothing is
  // written.
  if (!rec.IsValid()) {
    std::cerr << "tarnwickdb: a search needs a keyword and a time other than 0\n";
    return kUsage;
  }
  db::SearchHistoryTable table;
  if (!table.UpdateWithTime(rec, max)) return Failed("history record", table.LastError());
  if (out.json) {
    PrintJson(EntryJson(rec));
  } else {
    std::cout << "recorded \"" << Printable(keyword) << "\" for user " << uid << '\n';
  }
  return kOk;
}

int HistoryEdge(const Output& out, unsigned int uid, bool latest) {
  db::SearchHistoryTable table;
  db::SearchHistory rec;
  const bool ok = latest ? table.GetLastestRecord(rec, uid) : table.GetOldestRecord(rec, uid);
  if (!ok) return Failed(latest ? "history latest" : "history oldest", table.LastError());
  // The record starts out without a user, and 0 is not an id that CheckUid accepts, so a uid_
  // still at 0 after a successful call means no row was found. That is not an error: JSON output
  // is null and the exit code is 0.
  const bool found = rec.uid_ != 0;
  if (out.json) {
    PrintJson(found ? EntryJson(rec) : Json::Value());
  } else if (found) {
    std::cout << EntryText(rec) << '\n';
  } else {
    std::cout << "user " << uid << " has no search history\n";
  }
  return kOk;
}

int HistoryList(const Output& out, unsigned int uid) {
  db::SearchHistoryTable table;
  std::vector<db::SearchHistory> entries;
  // The order is requested from the query itself, and both output forms keep it. With --json a
  // user without entries yields an empty array, unlike the null of HistoryEdge.
  db::SelectOption newest_first;
  newest_first.order_by = db::column::kCreateTime;
  newest_first.ascending = false;
  if (!table.Select(entries, pelldbquery::Condition::Equal(db::column::kUID, uid), newest_first)) {
    return Failed("history list", table.LastError());
  }
  if (out.json) {
    Json::Value list(Json::arrayValue);
    for (const db::SearchHistory& rec : entries) list.append(EntryJson(rec));
    PrintJson(list);
  } else if (entries.empty()) {
    std::cout << "user " << uid << " has no search history\n";
  } else {
    for (const db::SearchHistory& rec : entries) std::cout << EntryText(rec) << '\n';
  }
  return kOk;
}

int BookmarkAdd(const Output& out, unsigned int uid, const std::string& name,
                const std::string& keyword, const std::string& criteria_text) {
  // Starts as an empty array, which is what gets stored when no criteria are given. Text that is
  // given has passed CheckCriteria during the parse.
  Json::Value criteria(Json::arrayValue);
  if (!criteria_text.empty()) db::json::FromString(criteria, criteria_text);
  db::Bookmark rec;
  rec.SetUID(uid).SetName(name).SetKeyword(keyword).SetCriteria(criteria);
  db::BookmarkTable table;
  if (!table.AddEntry(rec)) return Failed("bookmark add", table.LastError());
  if (out.json) {
    Json::Value value(Json::objectValue);
    value["name"] = name;
    value["keyword"] = keyword;
    value["criteria"] = criteria;
    PrintJson(value);
  } else {
    std::cout << "added bookmark \"" << Printable(name) << "\" for user " << uid << '\n';
  }
  return kOk;
}

// Takes no Output because its result is JSON with or without --json.
int BookmarkList(unsigned int uid) {
  db::BookmarkTable table;
  Json::Value list(Json::arrayValue);
  if (!table.GetEntry(uid, list)) return Failed("bookmark list", table.LastError());
  PrintJson(list);
  return kOk;
}

int BookmarkDelete(const Output& out, unsigned int uid, const std::string& name) {
  db::BookmarkTable table;
  if (!table.DelEntry(uid, name)) return Failed("bookmark delete", table.LastError());
  if (out.json) {
    Json::Value value(Json::objectValue);
    value["uid"] = uid;
    // JSON null marks the case that the text output describes as every bookmark of the user.
    value["name"] = name.empty() ? Json::Value() : Json::Value(name);
    PrintJson(value);
  } else if (name.empty()) {
    std::cout << "deleted every bookmark of user " << uid << '\n';
  } else {
    std::cout << "deleted bookmark \"" << Printable(name) << "\" of user " << uid << '\n';
  }
  return kOk;
}

// ------------------------------------------------------------------ main

// The database file: --db, then TARNWICK_DB, then the library's default.
struct DbChoice {
  std::string path;
  // Points at a string literal, so it needs no owner.
  const char* source;
};

DbChoice ChooseDb(const std::string& option) {
  if (!option.empty()) return {option, "--db"};
  const char* env = std::getenv("TARNWICK_DB");
  // A variable that is set but empty counts as unset, and the choice moves on to the built-in
  // default.
  if (env != nullptr && *env != '\0') return {env, "TARNWICK_DB"};
  return {db::DBSession::DefaultPath(), "the built-in default"};
}

int Run(int argc, char** argv) {
  CLI::App app("Inspects and repairs the per-user state of the Tarnwick search package.",
               "tarnwickdb");
  std::string db_option;
  app.add_option("--db", db_option, "Database file (default: $TARNWICK_DB, else the built-in one)");
  // Given as a function so that the path is worked out when help is printed, not here, where
  // db_option is still empty.
  app.footer([&] {
    const DbChoice db = ChooseDb(db_option);
    return "Database: " + db.path + " (" + db.source +
           ")\nExit codes: 0 done; 1 an operation failed; 2 bad usage or input; 3 a broken "
           "rule (its code is printed).";
  });
  app.require_subcommand(1, 1);
  // Subcommands copy this setting when they are created, so it has to come before the
  // add_subcommand calls. In "history record 5 cats --json" the flag climbs from record through
  // history to the app.
  app.fallthrough();  // --json may follow the subcommand
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "tarnwickdb: " + std::string(e.what()) + " (see --help)\n";
  });
  Output out;
  app.add_flag("--json", out.json, "Print JSON instead of text");

  const CLI::Validator uid_check(CheckUid, "UID");
  const CLI::Validator criteria_check(CheckCriteria, "JSON");
  // These variables are shared by the subcommands. Exactly one command is accepted per run, so
  // history record and bookmark add can both bind `keyword` without clashing.
  std::string uid;
  std::string keyword;
  std::string name;
  std::string criteria;
  int max = 100;
  long long time = static_cast<long long>(std::time(nullptr));
  // The stored functions hold references to Run's locals, so they must be called before Run
  // returns.
  std::function<int()> command;  // chosen by the parse, run after it
  // Every command but init and version works on one user.
  auto for_user = [&](CLI::App* parent, const char* name, const char* what) {
    CLI::App* cmd = parent->add_subcommand(name, what);
    // UID is added first and positionals fill in the order they are added, so it precedes KEYWORD
    // or NAME in each command that uses this helper.
    cmd->add_option("UID", uid, "User id")->required()->check(uid_check);
    return cmd;
  };

  app.add_subcommand("init", "Create the database from the reference schema (mode 0600)")
      ->callback([&] { command = [&] { return Init(db::DBSession::DefaultPath()); }; });
  app.add_subcommand("version", "Print the schema version")->callback([&] {
    command = [&] { return Version(out); };
  });

  CLI::App* history = app.add_subcommand("history", "A user's search history");
  history->require_subcommand(1, 1);
  CLI::App* record = for_user(history, "record", "Record a search under the history's rules");
  record->add_option("KEYWORD", keyword, "Searched keyword")->required();
  record->add_option("--max", max, "Bound of the user's history")->capture_default_str();
  record->add_option("--time", time,
                     "Time of the search, in seconds since the epoch (default: now)");
  record->callback(
      [&] { command = [&] { return HistoryRecord(out, Uid(uid), keyword, max, time); }; });
  CLI::App* latest = for_user(history, "latest", "Print the user's newest entry");
  latest->callback([&] { command = [&] { return HistoryEdge(out, Uid(uid), true); }; });
  CLI::App* oldest = for_user(history, "oldest", "Print the user's oldest entry");
  oldest->callback([&] { command = [&] { return HistoryEdge(out, Uid(uid), false); }; });
  CLI::App* list = for_user(history, "list", "Print the user's entries, newest first");
  list->callback([&] { command = [&] { return HistoryList(out, Uid(uid)); }; });

  CLI::App* bookmark = app.add_subcommand("bookmark", "A user's bookmarks");
  bookmark->require_subcommand(1, 1);
  CLI::App* add = for_user(bookmark, "add", "Add a bookmark");
  add->add_option("NAME", name, "Bookmark name, unique per user")->required();
  add->add_option("KEYWORD", keyword, "Saved keyword")->required();
  add->add_option("CRITERIA_JSON", criteria, "Saved criteria as JSON (default: [])")
      ->check(criteria_check);
  add->callback(
      [&] { command = [&] { return BookmarkAdd(out, Uid(uid), name, keyword, criteria); }; });
  CLI::App* show = for_user(bookmark, "list", "Print the user's bookmarks as JSON");
  show->callback([&] { command = [&] { return BookmarkList(Uid(uid)); }; });
  CLI::App* remove = for_user(bookmark, "delete", "Delete one bookmark, or all without NAME");
  remove->add_option("NAME", name, "Bookmark name");
  remove->callback([&] { command = [&] { return BookmarkDelete(out, Uid(uid), name); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and errors print as CLI11 formats them; every error is usage.
    return app.exit(e) == 0 ? kOk : kUsage;
  }
  // Must come after the parse, which fills db_option, and before the command, because Init reads
  // DefaultPath when it runs and the table classes use the default database.
  db::DBSession::SetDefaultPath(ChooseDb(db_option).path);
  return command();
}

}  // namespace
}  // namespace tarnwick_tool

int main(int argc, char** argv) {
  try {
    return tarnwick_tool::Run(argc, argv);
  } catch (const tarnwick::Error& e) {
    std::cerr << "tarnwickdb: error " << static_cast<int>(e.code()) << ": " << e.what();
    // Just this code concerns opening the database, so LastFailure is consulted here and other
    // broken rules print without a hint.
    if (e.code() == tarnwick::Error::kSessionNotUsable) {
      std::cerr << " (" << tarnwick_tool::OpenHint(tarnwick::db::DBSession::LastFailure()) << ")";
    }
    std::cerr << '\n';
    return tarnwick_tool::kBrokenRule;
  } catch (const std::exception& e) {
    // A row the library cannot read, for one.
    std::cerr << "tarnwickdb: " << e.what() << '\n';
    return tarnwick_tool::kFailed;
  }
}
