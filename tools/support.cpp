// tarnwickdb init, version, check, backup and user purge: the commands
// that work on the database file as a whole. init, check and backup reach
// the file through SQLite directly, so they work on files the library's
// session refuses.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "db/bookmark.h"
#include "db/columns.h"
#include "db/config.h"
#include "db/json.h"
#include "db/search_history.h"
#include "tool.h"

namespace tarnwick_tool {

namespace {

namespace db = tarnwick::db;
using pelldbquery::Condition;

// ----------------------------------------------------------- SQLite files

using File = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Opens `path` without creating it; `error` says why when it cannot.
File Open(const std::string& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  File file(raw, sqlite3_close);
  if (rc != SQLITE_OK) {
    error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return File(nullptr, sqlite3_close);
  }
  sqlite3_busy_timeout(raw, pelldbquery::Session::kBusyTimeoutMs);
  return file;
}

// Prepares `sql` with `text` bound to its parameters in order; null when
// it cannot be prepared (the file's error text then says why).
Statement Prepare(sqlite3* file, const char* sql, const std::vector<std::string>& text = {}) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(file, sql, -1, &raw, nullptr);
  Statement statement(raw, sqlite3_finalize);
  for (std::size_t i = 0; raw != nullptr && i < text.size(); ++i) {
    sqlite3_bind_text(raw, static_cast<int>(i + 1), text[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  return statement;
}

std::string Text(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

// The reference schema, in memory: what this build expects of a file.
File Reference() {
  std::string error;
  File reference = Open(":memory:", SQLITE_OPEN_READWRITE, error);
  if (reference == nullptr ||
      sqlite3_exec(reference.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error("the built-in reference schema does not build");
  }
  return reference;
}

int SchemaVersion(sqlite3* reference) {
  const Statement version = Prepare(reference, "SELECT version FROM config");
  return sqlite3_step(version.get()) == SQLITE_ROW ? sqlite3_column_int(version.get(), 0) : 0;
}

// Flushes `path` (a file or a folder) to the disk.
bool Sync(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The files a killed init or backup of `path` leaves: its temporary names
// (`path`.`what`-XXXXXX) and their logs, in `folder`.
std::vector<std::string> Leftovers(const std::string& folder, const std::string& path,
                                   const std::string& what) {
  const std::string prefix = std::filesystem::path(path).filename().string() + "." + what + "-";
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 6) continue;
    const std::string rest = name.substr(prefix.size() + 6);
    if (rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal") {
      found.push_back(entry.path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Removes what killed runs left, but none that a live run holds: each run
// holds its temporary file locked (flock) until it is done.
void ClearLeftovers(const std::string& folder, const std::string& path, const std::string& what) {
  for (const std::string& file : Leftovers(folder, path, what)) {
    const bool temporary = file.size() >= 6 && file.find_last_of('-') == file.size() - 7;
    if (!temporary) continue;  // a log goes with its temporary file
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free) {
      for (const char* suffix : {"-wal", "-shm", "-journal", ""}) ::unlink((file + suffix).c_str());
    }
    ::close(fd);
  }
  // Logs whose temporary file is gone.
  for (const std::string& file : Leftovers(folder, path, what)) {
    const std::size_t dash = file.find_last_of('-');
    if (dash != file.size() - 7 && ::access(file.substr(0, dash).c_str(), F_OK) != 0) {
      ::unlink(file.c_str());
    }
  }
}

// Creates the database `path`, for its owner only: `build` writes it under
// a temporary name in the same folder, and it is linked into place only
// when complete, so a crash at any moment leaves no file or a whole one;
// link() never replaces an existing file. `build` returns "" or its error.
int CreateAside(const Context& ctx, const char* what, const std::string& path,
                const std::function<std::string(sqlite3* file)>& build) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  auto cannot = [&](int error) {
    return Report(ctx,
                  "cannot create " + Printable(path) + ": " + std::strerror(error) +
                      (error == EEXIST ? std::string(" (") + what + " never replaces a file)" : ""),
                  kFailed);
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return cannot(EEXIST);
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Report(ctx,
                  "cannot create " + Printable(path) + ": the folder " + Printable(folder) +
                      " does not exist; create it first, or name another file with --db or "
                      "TARNWICK_DB",
                  kFailed);
  }
  // SQLite ties no log to its database: a new file where an old one was
  // moved away would replay the old one's log, and be damaged or hold the
  // old rows again.
  std::string left;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (::lstat((path + suffix).c_str(), &st) == 0) {
      left += (left.empty() ? "" : ", ") + Printable(path + suffix);
    }
  }
  if (!left.empty()) {
    return Report(ctx,
                  "cannot create " + Printable(path) + ": " + left +
                      " lie beside it, left by an earlier database of that name, and SQLite "
                      "would replay them into the new one; move them away with that database "
                      "(or remove them if it is gone for good), then run " +
                      what + " again",
                  kFailed);
  }

  ClearLeftovers(folder, path, what);

  std::string temporary = path + "." + what + "-XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // mode 0600
  if (fd < 0) return cannot(errno);
  // Held while this run lives, so that another run leaves it alone. flock
  // is apart from SQLite's locks; the descriptor closes after SQLite's.
  ::flock(fd, LOCK_EX);
  struct Remove {  // the temporary name goes on every path
    const std::string& name;
    int fd;
    ~Remove() {
      for (const char* suffix : {"-wal", "-shm", "-journal", ""}) ::unlink((name + suffix).c_str());
      ::close(fd);
    }
  } remove{temporary, fd};

  {
    std::string error;
    const File file = Open(temporary, SQLITE_OPEN_READWRITE, error);
    if (file != nullptr) error = build(file.get());
    if (!error.empty()) return Failed(ctx, what, error);
  }  // closing checkpoints the log into the file and removes it
  if (!Sync(temporary)) return cannot(errno);
  if (::link(temporary.c_str(), path.c_str()) != 0) return cannot(errno);
  if (!Sync(folder)) return cannot(errno);
  return kOk;
}

// ------------------------------------------------------------- commands

// A file that is not there, or not a regular file, is reported as every
// command reports it: the session's 1101, with what to do. Opening a FIFO
// directly would wait for a writer for good.
void RefuseWhatCannotBeOpened(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) db::DBSession::Instance();
}

int Init(const Context& ctx) {
  const std::string path = DatabasePath();
  const int exit = CreateAside(ctx, "init", path, [](sqlite3* file) {
    char* message = nullptr;
    if (sqlite3_exec(file, kSchema, nullptr, nullptr, &message) == SQLITE_OK) return std::string();
    const std::string error = message != nullptr ? message : sqlite3_errmsg(file);
    sqlite3_free(message);
    return error;
  });
  if (exit != kOk) return exit;
  if (ctx.json) {
    Json::Value value(Json::objectValue);
    value["created"] = path;
    PrintJson(value);
  } else {
    std::cout << "created " << Printable(path) << '\n';
  }
  return exit;
}

// A consistent copy while other processes write: SQLite's online backup,
// all pages under one read transaction.
int Backup(const Context& ctx, const std::string& target) {
  RefuseWhatCannotBeOpened(DatabasePath());
  std::string error;
  const File source = Open(DatabasePath(), SQLITE_OPEN_READONLY, error);
  if (source == nullptr) return Failed(ctx, "backup", error);
  const int exit = CreateAside(ctx, "backup", target, [&](sqlite3* file) {
    const std::unique_ptr<sqlite3_backup, int (*)(sqlite3_backup*)> backup(
        sqlite3_backup_init(file, "main", source.get(), "main"), sqlite3_backup_finish);
    if (backup == nullptr) return std::string(sqlite3_errmsg(file));
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(pelldbquery::Session::kBusyTimeoutMs);
    for (;;) {
      const int rc = sqlite3_backup_step(backup.get(), -1);
      if (rc == SQLITE_DONE) return std::string();
      const bool busy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
      if (!busy || std::chrono::steady_clock::now() > give_up) {
        return std::string(sqlite3_errstr(rc));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  if (exit != kOk) return exit;
  if (ctx.json) {
    Json::Value value(Json::objectValue);
    value["backup"] = target;
    PrintJson(value);
  } else {
    std::cout << "copied " << Printable(DatabasePath()) << " to " << Printable(target) << '\n';
  }
  return kOk;
}

int Version(const Context& ctx) {
  db::ConfigTable config;
  const int version = config.GetVersion();
  if (version == 0 && !config.LastError().empty())
    return Failed(ctx, "version", config.LastError());
  const int rows = config.Count(Condition::Null());
  if (!config.LastError().empty()) return Failed(ctx, "version", config.LastError());
  const int known = ReferenceSchemaVersion();
  if (rows == 0) return Report(ctx, "the config table has no row: no schema version", kFailed);
  if (version != known) {
    return Report(ctx,
                  "schema version " +
                      (version == 0 ? std::string("0 or NULL") : std::to_string(version)) +
                      " is not known to this build, which knows " + std::to_string(known),
                  kFailed);
  }
  if (ctx.json) {
    Json::Value value(Json::objectValue);
    value["version"] = version;
    PrintJson(value);
  } else {
    std::cout << "schema version " << version << '\n';
  }
  return kOk;
}

// A deleted account's history and bookmarks, in one transaction.
int Purge(const Context& ctx, unsigned int uid) {
  if (const int refused = RefuseNewerSchema(ctx, "user purge")) return refused;
  db::SearchHistoryTable history;
  db::BookmarkTable bookmarks;
  const pelldbquery::Session& session = db::DBSession::Instance().session_;
  pelldbquery::Transaction transaction(session);
  if (!transaction.Begin()) return Failed(ctx, "user purge", transaction.GetError());
  const Condition user = Condition::Equal(db::column::kUID, uid);
  const int searches = history.Count(user);
  if (!history.LastError().empty()) return Failed(ctx, "user purge", history.LastError());
  const int marks = bookmarks.Count(user);
  if (!bookmarks.LastError().empty()) return Failed(ctx, "user purge", bookmarks.LastError());
  pelldbquery::DeleteQuery remove(session, db::SearchHistoryTable::kTableName);
  remove.Where(user);
  if (!remove.Execute()) return Failed(ctx, "user purge", remove.GetError());
  if (!bookmarks.DelEntry(uid, std::string())) {
    return Failed(ctx, "user purge", bookmarks.LastError());
  }
  if (!transaction.Commit()) return Failed(ctx, "user purge", transaction.GetError());
  if (ctx.json) {
    Json::Value value(Json::objectValue);
    value["uid"] = uid;
    value["searches"] = searches;
    value["bookmarks"] = marks;
    PrintJson(value);
  } else {
    std::cout << "removed " << searches << (searches == 1 ? " search" : " searches") << " and "
              << marks << (marks == 1 ? " bookmark" : " bookmarks") << " of user " << uid << '\n';
  }
  return kOk;
}

// ------------------------------------------------------------------ check

struct Finding {
  std::string kind;   // "open", "integrity", "schema", "version" or "row"
  std::string table;  // "" when the finding is about the whole file
  std::string why;
  std::optional<long long> id;  // rows only
  std::string uid;              // rows only, as stored
  // The stored user id as a number, when it is an integer (--json prints
  // a number or null, never text).
  std::optional<long long> uid_number = std::nullopt;
};

// What the file should have, table by table: columns with their declared
// types, and unique indexes by their columns.
struct TableShape {
  std::vector<std::pair<std::string, std::string>> columns;
  std::vector<std::string> unique;  // "uid, name"
};

TableShape Shape(sqlite3* file, const std::string& table) {
  TableShape shape;
  Statement columns = Prepare(file, "SELECT name, type FROM pragma_table_info(?)", {table});
  while (columns != nullptr && sqlite3_step(columns.get()) == SQLITE_ROW) {
    shape.columns.emplace_back(Text(columns.get(), 0), Text(columns.get(), 1));
  }
  Statement indexes =
      Prepare(file, "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1", {table});
  while (indexes != nullptr && sqlite3_step(indexes.get()) == SQLITE_ROW) {
    Statement parts = Prepare(file, "SELECT name FROM pragma_index_info(?) ORDER BY seqno",
                              {Text(indexes.get(), 0)});
    std::string key;
    while (parts != nullptr && sqlite3_step(parts.get()) == SQLITE_ROW) {
      key += (key.empty() ? "" : ", ") + Text(parts.get(), 0);
    }
    shape.unique.push_back(key);
  }
  return shape;
}

// The schema against the reference: every table, column and unique index
// the library relies on. Returns the tables that are there.
std::vector<std::string> CheckSchema(sqlite3* file, sqlite3* reference,
                                     std::vector<Finding>& findings) {
  std::vector<std::string> present;
  Statement tables = Prepare(reference, "SELECT name FROM sqlite_master WHERE type = 'table'");
  while (sqlite3_step(tables.get()) == SQLITE_ROW) {
    const std::string table = Text(tables.get(), 0);
    const TableShape want = Shape(reference, table);
    const TableShape have = Shape(file, table);
    if (have.columns.empty()) {
      findings.push_back({"schema", table, "the table is missing", {}, ""});
      continue;
    }
    present.push_back(table);
    const std::map<std::string, std::string> types(have.columns.begin(), have.columns.end());
    for (const auto& [column, type] : want.columns) {
      const auto found = types.find(column);
      if (found == types.end()) {
        findings.push_back({"schema", table, "the column " + column + " is missing", {}, ""});
      } else if (found->second != type) {
        findings.push_back({"schema",
                            table,
                            "the column " + column + " is declared '" + Printable(found->second) +
                                "', not '" + type + "'",
                            {},
                            ""});
      }
    }
    for (const std::string& key : want.unique) {
      if (std::find(have.unique.begin(), have.unique.end(), key) == have.unique.end()) {
        findings.push_back({"schema", table, "no unique index on (" + key + ")", {}, ""});
      }
    }
  }
  return present;
}

void CheckVersion(sqlite3* file, int known, std::vector<Finding>& findings) {
  Statement version = Prepare(file, "SELECT version FROM config LIMIT 1");
  if (version == nullptr) {
    findings.push_back({"version", "config", sqlite3_errmsg(file), {}, ""});
    return;
  }
  const int rc = sqlite3_step(version.get());
  std::string why;
  if (rc == SQLITE_DONE) {
    why = "the table has no row: no schema version";
  } else if (rc != SQLITE_ROW) {
    why = sqlite3_errmsg(file);
  } else if (sqlite3_column_type(version.get(), 0) == SQLITE_NULL) {
    why = "the schema version is NULL";
  } else if (sqlite3_column_type(version.get(), 0) != SQLITE_INTEGER ||
             sqlite3_column_int64(version.get(), 0) != known) {
    why = "schema version '" + Printable(Text(version.get(), 0)) +
          "' is not known to this build, which knows " + std::to_string(known);
  }
  if (!why.empty()) findings.push_back({"version", "config", why, {}, ""});
}

// Every row as the library reads it: ids it reads as 32-bit integers, user
// ids, and criteria through the library's own reader. Returns the rows read.
long long CheckRows(sqlite3* file, const std::string& table, std::vector<Finding>& findings) {
  const bool bookmarks = table == db::BookmarkTable::kTableName;
  // The columns the library reads, each as SQLite stores it: the library
  // reads them without complaint, but a value of another type reads as
  // something else, and those are named here.
  struct Column {
    const char* name;
    bool integer;  // read as a number; otherwise as text
  };
  static const Column kBookmark[] = {
      {"id", true}, {"uid", true}, {"name", false}, {"keyword", false}, {"criteria", false}};
  static const Column kHistory[] = {
      {"id", true}, {"uid", true}, {"keyword", false}, {"create_time", true}};
  // Those the table has (check's schema findings name the others); id and
  // uid come first.
  std::vector<Column> columns;
  {
    std::set<std::string> present;
    const Statement info = Prepare(file, ("PRAGMA table_info(" + table + ")").c_str());
    while (info != nullptr && sqlite3_step(info.get()) == SQLITE_ROW) {
      present.insert(Text(info.get(), 1));
    }
    for (const Column& c : bookmarks
                               ? std::vector<Column>(std::begin(kBookmark), std::end(kBookmark))
                               : std::vector<Column>(std::begin(kHistory), std::end(kHistory))) {
      if (present.count(c.name) != 0 || columns.size() < 2) columns.push_back(c);
    }
  }
  const int n = static_cast<int>(columns.size());
  int criteria_column = -1;
  std::string sql = "SELECT ";
  for (int i = 0; i < n; ++i) {
    sql += std::string(i > 0 ? ", " : "") + columns[i].name;
    if (std::string(columns[i].name) == "criteria") criteria_column = i;
  }
  sql += " FROM " + table;
  Statement rows = Prepare(file, sql.c_str());
  if (rows == nullptr) {
    findings.push_back({"row", table, sqlite3_errmsg(file), {}, ""});
    return 0;
  }
  long long count = 0;
  long long largest = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    ++count;
    const long long id = sqlite3_column_int64(rows.get(), 0);
    largest = std::max(largest, id);
    const std::string uid = Text(rows.get(), 1);
    const std::optional<long long> uid_number =
        sqlite3_column_type(rows.get(), 1) == SQLITE_INTEGER
            ? std::optional<long long>(sqlite3_column_int64(rows.get(), 1))
            : std::nullopt;
    auto report = [&](const std::string& why) {
      findings.push_back({"row", table, why, id, Printable(uid), uid_number});
    };
    if (id < INT32_MIN || id > INT32_MAX) report("the id is beyond a 32-bit integer");
    const long long user = sqlite3_column_int64(rows.get(), 1);
    if (sqlite3_column_type(rows.get(), 1) != SQLITE_INTEGER || user < 1 || user > 4294967295LL) {
      report("the user id is not a number from 1 to 4294967295");
    }
    for (int i = 2; i < n; ++i) {
      const int type = sqlite3_column_type(rows.get(), i);
      const std::string name = columns[i].name;
      if (columns[i].integer && type != SQLITE_INTEGER) {
        report(name + " holds " +
               (type == SQLITE_NULL    ? "NULL, read as 0"
                : type == SQLITE_FLOAT ? "a real number, read without its fraction"
                : type == SQLITE_BLOB  ? "a blob, read as 0"
                                       : "text, read as 0"));
      } else if (!columns[i].integer &&
                 (type == SQLITE_BLOB || (type == SQLITE_NULL && i != criteria_column))) {
        report(name + " holds " + (type == SQLITE_NULL ? "NULL" : "a blob") + ", read as text (" +
               (type == SQLITE_NULL ? "empty" : "its bytes") + ")");
      }
    }
    if (criteria_column >= 0) {
      // NULL criteria read as the empty text, which is not JSON.
      const int bytes = sqlite3_column_bytes(rows.get(), criteria_column);
      Json::Value criteria;
      if (static_cast<std::size_t>(bytes) > db::Bookmark::kMaxCriteriaReadBytes) {
        report("the criteria text is " + std::to_string(bytes) + " bytes, beyond the " +
               std::to_string(db::Bookmark::kMaxCriteriaReadBytes) + " the library reads");
      } else if (!db::json::FromString(criteria, Text(rows.get(), criteria_column))) {
        report("the criteria are not JSON the library can read");
      }
    }
  }
  if (rc != SQLITE_DONE) findings.push_back({"row", table, sqlite3_errmsg(file), {}, ""});
  // A new row gets the largest id plus one, and the library refuses one
  // beyond 32 bits: warn while there is still room to renumber.
  constexpr long long kRoom = 1 << 20;
  if (largest > db::kMaxRowId - kRoom && largest <= db::kMaxRowId) {
    findings.push_back({"ids",
                        table,
                        "the largest id is " + std::to_string(largest) + ": " +
                            std::to_string(db::kMaxRowId - largest) +
                            " more rows can be added before ids pass " +
                            std::to_string(db::kMaxRowId) + ", which the library cannot read",
                        {},
                        ""});
  }
  return count;
}

int Check(const Context& ctx) {
  const std::string path = DatabasePath();
  std::vector<Finding> findings;
  std::map<std::string, long long> counts;
  int known = 0;  // the schema version this build knows, once the file could be read
  RefuseWhatCannotBeOpened(path);
  std::string error;
  const File file = Open(path, SQLITE_OPEN_READONLY, error);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  for (const char* what : {"init", "backup"}) {
    for (const std::string& left : Leftovers(parent.empty() ? "." : parent.string(), path, what)) {
      findings.push_back({"leftover",
                          "",
                          Printable(left) + " was left by a killed " + what + "; the next " + what +
                              " of this file removes it",
                          {},
                          ""});
    }
  }
  if (file == nullptr) {
    findings.push_back({"open", "", error, {}, ""});
  } else {
    Statement integrity = Prepare(file.get(), "PRAGMA integrity_check");
    int rc = integrity == nullptr ? SQLITE_ERROR : SQLITE_ROW;
    while (integrity != nullptr && (rc = sqlite3_step(integrity.get())) == SQLITE_ROW) {
      // One finding per line of SQLite's report, without its headings.
      std::istringstream report(Text(integrity.get(), 0));
      for (std::string line; std::getline(report, line);) {
        if (line != "ok" && line.rfind("*** ", 0) != 0) {
          findings.push_back({"integrity", "", Printable(line), {}, ""});
        }
      }
    }
    if (rc != SQLITE_DONE) {
      // Nothing else can be read from a file that is not a database.
      findings.push_back({"integrity", "", sqlite3_errmsg(file.get()), {}, ""});
    } else {
      const File reference = Reference();
      known = SchemaVersion(reference.get());
      const std::vector<std::string> present = CheckSchema(file.get(), reference.get(), findings);
      auto has = [&](const char* table) {
        return std::find(present.begin(), present.end(), table) != present.end();
      };
      if (has(db::ConfigTable::kTableName)) CheckVersion(file.get(), known, findings);
      for (const char* table :
           {db::SearchHistoryTable::kTableName, db::BookmarkTable::kTableName}) {
        if (has(table)) counts[table] = CheckRows(file.get(), table, findings);
      }
    }
  }

  if (ctx.json) {
    Json::Value value(Json::objectValue);
    value["database"] = path;
    value["ok"] = findings.empty();
    Json::Value list(Json::arrayValue);
    for (const Finding& f : findings) {
      Json::Value item(Json::objectValue);
      item["kind"] = f.kind;
      if (!f.table.empty()) item["table"] = f.table;
      if (f.id) {
        item["id"] = static_cast<Json::Int64>(*f.id);
        item["uid"] =
            f.uid_number ? Json::Value(static_cast<Json::Int64>(*f.uid_number)) : Json::Value();
      }
      item["why"] = f.why;
      list.append(item);
    }
    value["findings"] = list;
    Json::Value rows(Json::objectValue);
    for (const auto& [table, n] : counts) rows[table] = static_cast<Json::Int64>(n);
    value["rows"] = rows;
    PrintJson(value);
  } else {
    for (const Finding& f : findings) {
      std::cout << f.kind << ": ";
      if (f.id) {
        std::cout << f.table << " id " << *f.id << ", user " << f.uid << ": ";
      } else if (!f.table.empty()) {
        std::cout << f.table << ": ";
      }
      std::cout << f.why << '\n';
    }
    if (findings.empty()) {
      std::cout << Printable(path) << ": sound: integrity, schema, schema version " << known
                << ", every row readable (";
      const char* separator = "";
      for (const auto& [table, n] : counts) {
        std::cout << separator << n << " in " << table;
        separator = ", ";
      }
      std::cout << ")\n";
    } else {
      std::cout << Printable(path) << ": " << findings.size()
                << (findings.size() == 1 ? " finding" : " findings") << '\n';
    }
  }
  return findings.empty() ? kOk : kFailed;
}

}  // namespace

int ReferenceSchemaVersion() { return SchemaVersion(Reference().get()); }

int RefuseNewerSchema(const Context& ctx, const char* what) {
  db::ConfigTable config;
  const int version = config.GetVersion();
  const int known = ReferenceSchemaVersion();
  if (version <= known) return kOk;
  return Report(ctx,
                std::string(what) + " refused: " + Printable(DatabasePath()) +
                    " has schema version " + std::to_string(version) + ", newer than the " +
                    std::to_string(known) +
                    " this build knows, and writing could break it; use a tarnwickdb that knows "
                    "version " +
                    std::to_string(version) + " (reading commands still work)",
                kFailed);
}

void AddSupportCommands(CLI::App& app, Context& ctx) {
  struct Args {
    std::string uid;
    std::string file;
  };
  auto args = std::make_shared<Args>();
  app.add_subcommand("init", "Create the database from the reference schema")->callback([&ctx] {
    ctx.command = [&ctx] { return Init(ctx); };
  });
  app.add_subcommand("version", "Print the schema version (exit 1 if unknown)")->callback([&ctx] {
    ctx.command = [&ctx] { return Version(ctx); };
  });
  app.add_subcommand("check", "Check integrity, schema, version and every row")->callback([&ctx] {
    ctx.command = [&ctx] { return Check(ctx); };
  });
  CLI::App* backup =
      app.add_subcommand("backup", "Copy the database consistently while others write");
  backup->add_option("FILE", args->file, "The copy to create")
      ->required()
      ->check(CLI::Validator(
          [](const std::string& file) { return file.empty() ? "the copy needs a file name" : ""; },
          ""));
  backup->callback(
      [&ctx, args] { ctx.command = [&ctx, args] { return Backup(ctx, PlainPath(args->file)); }; });

  CLI::App* user = app.add_subcommand("user", "A user's whole state");
  user->require_subcommand(1, 1);
  ForUser(user, "purge", "Remove the user's history and bookmarks at once", args->uid)
      ->callback(
          [&ctx, args] { ctx.command = [&ctx, args] { return Purge(ctx, Uid(args->uid)); }; });
}

}  // namespace tarnwick_tool
