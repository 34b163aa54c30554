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
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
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

// The files SQLite keeps beside a database while it is in use.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// Opens `path` without creating it; `error` says why when it cannot.
// Through the library's file layer, which deletes only the file's own
// companions: a journal from elsewhere cannot make the tool delete another
// file. The defences that cost nothing are on: schema code may call only
// harmless functions, and ordinary SQL cannot write the schema itself.
File Open(const std::string& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, pelldbquery::FileLayerName());
  File file(raw, sqlite3_close);
  if (rc != SQLITE_OK) {
    error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return File(nullptr, sqlite3_close);
  }
  sqlite3_busy_timeout(raw, pelldbquery::Session::kBusyTimeoutMs);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  return file;
}

// Opens `path` for a command that only reads, so that the directory stays
// as it was found. A read-only connection cannot remove the -wal and -shm
// it makes on a WAL file; a read-write one removes them when it is the
// last to close. So: read-write, with writes refused (query_only), when
// nothing lies beside the file; read-only when something does, which
// leaves it as it is: the log of a program that holds the file, or a hot
// journal, which is then named rather than rolled back.
File OpenToRead(const std::string& path, std::string& error) {
  bool beside = false;
  struct stat st;
  for (const char* suffix : kCompanions)
    beside = beside || ::lstat((path + suffix).c_str(), &st) == 0;
  File file = Open(path, beside ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, error);
  if (file != nullptr) sqlite3_exec(file.get(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  return file;
}

// The super-journal that the rollback journal `journal` names, or "": the
// name stands at its end, before its length, checksum and the journal's
// magic number.
std::string SuperJournal(const std::string& journal) {
  std::ifstream in(journal, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  if (size < 16) return std::string();
  unsigned char tail[16];
  in.seekg(size - 16);
  if (!in.read(reinterpret_cast<char*>(tail), sizeof tail)) return std::string();
  static const unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  const std::uint32_t length = (std::uint32_t{tail[0]} << 24) | (std::uint32_t{tail[1]} << 16) |
                               (std::uint32_t{tail[2]} << 8) | tail[3];
  if (std::memcmp(tail + 8, kMagic, sizeof kMagic) != 0 || length == 0 || length > 4096 ||
      length > size - 16) {
    return std::string();
  }
  std::string name(length, '\0');
  in.seekg(size - 16 - static_cast<std::streamoff>(length));
  if (!in.read(name.data(), static_cast<std::streamsize>(length))) return std::string();
  return name.substr(0, name.find('\0'));
}

// What a hot journal beside the tool's database is, and what to do.
std::string HotJournalText() {
  const std::string journal = DatabasePath() + "-journal";
  const std::string super = SuperJournal(journal);
  std::string text = Printable(journal) +
                     " is a hot journal: a transaction that did not finish, which the next "
                     "program to open the file for writing rolls back; nothing was read";
  if (!super.empty()) {
    text += ". It names the super-journal " + Printable(super) +
            ", which the package never writes (it makes no transaction over several files): the "
            "journal may be forged, so move it away with the file's owner rather than let a "
            "program roll it back";
  }
  return text;
}

// The text of the last error of `file`, the tool's database; a journal
// that a read-only connection may not roll back is named as what it is.
std::string ErrorText(sqlite3* file) {
  if (sqlite3_extended_errcode(file) != SQLITE_READONLY_ROLLBACK) return sqlite3_errmsg(file);
  return HotJournalText();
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
                      " does not exist; create it first, or " +
                      (std::string(what) == "backup" ? "name a copy in a folder that exists"
                                                     : "name another file with --db or "
                                                       "TARNWICK_DB"),
                  kFailed);
  }
  // SQLite ties no log to its database: a new file where an old one was
  // moved away would replay the old one's log, and be damaged or hold the
  // old rows again.
  std::string left;
  for (const char* suffix : kCompanions) {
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
  Json::Value value(Json::objectValue);
  value["created"] = path;
  return Print(ctx, value, [](const Json::Value& v) {
    return "created " + Printable(v["created"].asString()) + '\n';
  });
}

// A consistent copy while other processes write: SQLite's online backup,
// all pages under one read transaction.
int Backup(const Context& ctx, const std::string& target) {
  RefuseWhatCannotBeOpened(DatabasePath());
  std::string error;
  const File source = OpenToRead(DatabasePath(), error);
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
        return rc == SQLITE_READONLY_ROLLBACK ? HotJournalText() : std::string(sqlite3_errstr(rc));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  if (exit != kOk) return exit;
  Json::Value value(Json::objectValue);
  value["backup"] = target;
  return Print(ctx, value, [](const Json::Value& v) {
    return "copied " + Printable(DatabasePath()) + " to " + Printable(v["backup"].asString()) +
           '\n';
  });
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
  Json::Value value(Json::objectValue);
  value["version"] = version;
  return Print(ctx, value, [](const Json::Value& v) {
    return "schema version " + std::to_string(v["version"].asInt()) + '\n';
  });
}

// A deleted account's history and bookmarks, in one transaction.
int Purge(const Context& ctx, unsigned int uid) {
  if (const int refused = RefuseToWrite(ctx, "user purge")) return refused;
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
  Json::Value value(Json::objectValue);
  value["uid"] = uid;
  value["searches"] = searches;
  value["bookmarks"] = marks;
  return Print(ctx, value, [](const Json::Value& v) {
    const int searches = v["searches"].asInt();
    const int marks = v["bookmarks"].asInt();
    return "removed " + std::to_string(searches) + (searches == 1 ? " search" : " searches") +
           " and " + std::to_string(marks) + (marks == 1 ? " bookmark" : " bookmarks") +
           " of user " + std::to_string(v["uid"].asUInt()) + '\n';
  });
}

// ------------------------------------------------------------------ check

struct Finding {
  // "open", "journal", "integrity", "schema", "version", "row", "ids",
  // "leftover" or "limit"
  std::string kind;
  std::string table;  // "" when the finding is about the whole file
  std::string why;
  std::optional<long long> id;  // rows only
  std::string uid;              // rows only, as stored ("NULL" for NULL)
  // The stored user id as a number, when it is an integer (--json prints
  // a number or null, never text).
  std::optional<long long> uid_number = std::nullopt;
};

// Thrown when check's time is up; its statements are then interrupted.
struct TimeUp {};

// Bounds every statement on `file` to `seconds` from now: SQLite calls
// back every few hundred steps of a statement, and one past the limit is
// interrupted (SQLITE_INTERRUPT, which Step turns into TimeUp).
class Deadline {
 public:
  Deadline(sqlite3* file, long long seconds)
      : file_(file), end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {
    sqlite3_progress_handler(file_, 100, &Deadline::Tick, this);
  }
  ~Deadline() { sqlite3_progress_handler(file_, 0, nullptr, nullptr); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // For work outside SQLite, such as reading criteria.
  void Check() const {
    if (std::chrono::steady_clock::now() > end_) throw TimeUp();
  }

 private:
  static int Tick(void* self) {
    return std::chrono::steady_clock::now() > static_cast<Deadline*>(self)->end_ ? 1 : 0;
  }
  sqlite3* file_;
  std::chrono::steady_clock::time_point end_;
};

// One step of a statement on the file check reads; nothing else interrupts
// those statements.
int Step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_INTERRUPT) throw TimeUp();
  return rc;
}

// `sql` with its runs of blanks as one space, for comparing definitions.
std::string Normalised(const std::string& sql) {
  std::string out;
  for (const char c : sql) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!blank) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A table as SQLite describes it: its kind, its columns and its indexes.
struct Column {
  std::string name, type, default_value;
  bool not_null = false;
  int key = 0;     // position in the primary key, 0 when not in it
  int hidden = 0;  // 2 and 3: a generated column
};
struct Index {
  std::string name;
  std::string key;  // "unique (uid, name)", "(uid, create_time) where ..."
};
struct Table {
  std::string kind;  // "table", "view", "virtual" or "shadow"
  bool without_rowid = false;
  bool strict = false;
  std::vector<Column> columns;
  std::vector<Index> indexes;
};
// Triggers and views, by name: what table they belong to and their SQL.
struct Code {
  std::string type, name, table, sql;
};
struct Schema {
  std::map<std::string, Table> tables;  // views too, by their name
  std::vector<Code> code;
};

std::string Describe(sqlite3* file, const std::string& index, bool unique, bool partial) {
  Statement parts =
      Prepare(file, "SELECT name FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {index});
  std::string columns;
  while (parts != nullptr && Step(parts.get()) == SQLITE_ROW) {
    const bool expression = sqlite3_column_type(parts.get(), 0) == SQLITE_NULL;
    columns += (columns.empty() ? "" : ", ") +
               (expression ? std::string("an expression") : Printable(Text(parts.get(), 0)));
  }
  return std::string(unique ? "unique " : "") + "(" + columns + ")" + (partial ? " partial" : "");
}

// The schema of `file`, as SQLite reads it; throws std::runtime_error with
// the file's error text when it cannot be read.
Schema ReadSchema(sqlite3* file) {
  Schema schema;
  auto fail = [file] { throw std::runtime_error(ErrorText(file)); };
  Statement tables = Prepare(file,
                             "SELECT name, type, wr, strict FROM pragma_table_list "
                             "WHERE schema = 'main' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  if (tables == nullptr) fail();
  int rc = SQLITE_ROW;
  while ((rc = Step(tables.get())) == SQLITE_ROW) {
    Table& table = schema.tables[Text(tables.get(), 0)];
    table.kind = Text(tables.get(), 1);
    table.without_rowid = sqlite3_column_int(tables.get(), 2) != 0;
    table.strict = sqlite3_column_int(tables.get(), 3) != 0;
  }
  if (rc != SQLITE_DONE) fail();
  for (auto& [name, table] : schema.tables) {
    // A view's or a virtual table's columns would compile or run its code.
    if (table.kind != "table") continue;
    Statement columns = Prepare(
        file, "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?)",
        {name});
    while (columns != nullptr && (rc = Step(columns.get())) == SQLITE_ROW) {
      table.columns.push_back({Text(columns.get(), 0), Text(columns.get(), 1),
                               Text(columns.get(), 3), sqlite3_column_int(columns.get(), 2) != 0,
                               sqlite3_column_int(columns.get(), 4),
                               sqlite3_column_int(columns.get(), 5)});
    }
    if (columns == nullptr || rc != SQLITE_DONE) fail();
    Statement indexes = Prepare(
        file, "SELECT name, \"unique\", partial FROM pragma_index_list(?) ORDER BY name", {name});
    while (indexes != nullptr && (rc = Step(indexes.get())) == SQLITE_ROW) {
      const std::string index = Text(indexes.get(), 0);
      table.indexes.push_back({index, Describe(file, index, sqlite3_column_int(indexes.get(), 1),
                                               sqlite3_column_int(indexes.get(), 2))});
    }
    if (indexes == nullptr || rc != SQLITE_DONE) fail();
  }
  Statement code = Prepare(file,
                           "SELECT type, name, tbl_name, sql FROM sqlite_schema "
                           "WHERE type IN ('trigger', 'view') ORDER BY type, name");
  if (code == nullptr) fail();
  while ((rc = Step(code.get())) == SQLITE_ROW) {
    schema.code.push_back({Text(code.get(), 0), Text(code.get(), 1), Text(code.get(), 2),
                           Normalised(Text(code.get(), 3))});
  }
  if (rc != SQLITE_DONE) fail();
  return schema;
}

// The triggers and views of `have` that `want` lacks (by name and SQL):
// code that runs when the tool reads or writes.
std::vector<Code> Foreign(const Schema& have, const Schema& want) {
  std::vector<Code> foreign;
  for (const Code& code : have.code) {
    const bool known = std::any_of(want.code.begin(), want.code.end(), [&](const Code& c) {
      return c.type == code.type && c.name == code.name && c.sql == code.sql;
    });
    if (!known) foreign.push_back(code);
  }
  return foreign;
}

std::string Named(const Code& code) {
  return code.type + " " + Printable(code.name) +
         (code.type == "trigger" ? " (on " + Printable(code.table) + ")" : "");
}

// The tables that are tables, columns by name, declared types, primary
// keys, indexes, triggers and views, each difference a finding. Returns
// the reference's tables that the file holds as tables, which alone are
// read.
std::vector<std::string> CheckSchema(const Schema& have, const Schema& want,
                                     std::vector<Finding>& findings) {
  std::vector<std::string> readable;
  auto schema = [&findings](const std::string& table, const std::string& why) {
    findings.push_back({"schema", table, why, {}, ""});
  };
  for (const auto& [name, ours] : want.tables) {
    const auto found = have.tables.find(name);
    if (found == have.tables.end()) {
      schema(name, "the table is missing");
      continue;
    }
    const Table& theirs = found->second;
    if (theirs.kind != "table") {
      schema(name, (theirs.kind == "view" ? "a view" : "a " + theirs.kind + " table") +
                       ", not a table: nothing is read through it");
      continue;
    }
    readable.push_back(name);
    if (theirs.without_rowid != ours.without_rowid) {
      schema(name, theirs.without_rowid ? "a table WITHOUT ROWID" : "a table with a rowid");
    }
    if (theirs.strict != ours.strict) {
      schema(name, theirs.strict ? "a STRICT table" : "not a STRICT table");
    }
    for (const Column& want_column : ours.columns) {
      const auto column = std::find_if(theirs.columns.begin(), theirs.columns.end(),
                                       [&](const Column& c) { return c.name == want_column.name; });
      const std::string what = "the column " + want_column.name;
      if (column == theirs.columns.end()) {
        schema(name, what + " is missing");
        continue;
      }
      if (column->type != want_column.type) {
        schema(name, what + " is declared '" + Printable(column->type) + "', not '" +
                         want_column.type + "'");
      }
      if (column->key != want_column.key) {
        schema(name, want_column.key != 0
                         ? what + " is not the primary key (" + want_column.type +
                               " PRIMARY KEY), so new rows get no id of their own"
                         : what + " is part of a primary key, which the reference makes it not");
      }
      if (column->not_null != want_column.not_null) {
        schema(name, what + (column->not_null ? " is NOT NULL" : " may be NULL"));
      }
      if (column->default_value != want_column.default_value) {
        schema(name, what + " defaults to " +
                         (column->default_value.empty() ? std::string("NULL")
                                                        : Printable(column->default_value)));
      }
      if (column->hidden != want_column.hidden) {
        schema(name, what + (column->hidden >= 2 ? " is generated" : " is hidden"));
      }
    }
    for (const Column& column : theirs.columns) {
      const bool known = std::any_of(ours.columns.begin(), ours.columns.end(),
                                     [&](const Column& c) { return c.name == column.name; });
      if (!known) schema(name, "the column " + Printable(column.name) + " is not in the reference");
    }
    // Indexes by what they index: their names are the file's own.
    auto holds = [](const std::vector<Index>& indexes, const std::string& key) {
      return std::any_of(indexes.begin(), indexes.end(),
                         [&](const Index& i) { return i.key == key; });
    };
    for (const Index& index : ours.indexes) {
      if (!holds(theirs.indexes, index.key)) {
        const bool unique = index.key.rfind("unique ", 0) == 0;
        schema(name, std::string(unique ? "no unique index on " : "no index on ") +
                         index.key.substr(unique ? 7 : 0));
      }
    }
    for (const Index& index : theirs.indexes) {
      if (!holds(ours.indexes, index.key)) {
        schema(name,
               "the index " + Printable(index.name) + " " + index.key + " is not in the reference");
      }
    }
  }
  for (const auto& [name, theirs] : have.tables) {
    // Views are named with the triggers below.
    const bool listed = theirs.kind == "shadow" || theirs.kind == "view";
    if (!listed && want.tables.count(name) == 0) {
      schema(name, "a " + (theirs.kind == "virtual" ? "virtual table" : theirs.kind) +
                       " that the reference lacks");
    }
  }
  auto same_name = [](const std::vector<Code>& codes, const Code& code) {
    return std::any_of(codes.begin(), codes.end(),
                       [&](const Code& c) { return c.type == code.type && c.name == code.name; });
  };
  for (const Code& code : Foreign(have, want)) {
    // A view in a table's place is named above.
    if (code.type == "view" && want.tables.count(code.name) != 0) continue;
    const std::string table = code.type == "view" ? code.name : code.table;
    if (same_name(want.code, code)) {
      schema(table, "the " + Named(code) + " differs from the reference's");
    } else {
      schema(table,
             "the " + Named(code) + " is not in the reference" +
                 (code.type == "trigger" ? ": it runs with every write that sets it off" : ""));
    }
  }
  for (const Code& code : Foreign(want, have)) {
    if (!same_name(have.code, code)) {
      schema(code.type == "view" ? code.name : code.table, "the " + Named(code) + " is missing");
    }
  }
  return readable;
}

void CheckVersion(sqlite3* file, int known, std::vector<Finding>& findings) {
  Statement version = Prepare(file, "SELECT version FROM config LIMIT 1");
  if (version == nullptr) {
    findings.push_back({"version", "config", ErrorText(file), {}, ""});
    return;
  }
  const int rc = Step(version.get());
  std::string why;
  if (rc == SQLITE_DONE) {
    why = "the table has no row: no schema version";
  } else if (rc != SQLITE_ROW) {
    why = ErrorText(file);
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
// ids, and criteria through the library's own reader. The columns are the
// reference's (id and uid first), those the file lacks left out. Returns
// the rows read.
long long CheckRows(sqlite3* file, const std::string& table, const Table& reference,
                    const Table& have, const Deadline& deadline, std::vector<Finding>& findings) {
  struct Read {
    std::string name;
    bool integer;  // read as a number; otherwise as text
  };
  std::vector<Read> columns;
  for (const Column& c : reference.columns) {
    const bool present = std::any_of(have.columns.begin(), have.columns.end(),
                                     [&](const Column& h) { return h.name == c.name; });
    // id and uid are read whatever the file holds (check's schema findings
    // name what is missing).
    if (present || c.name == db::column::kID || c.name == db::column::kUID) {
      columns.push_back({c.name, c.type.find("INT") != std::string::npos});
    }
  }
  const int n = static_cast<int>(columns.size());
  if (n < 2 || columns[0].name != db::column::kID || columns[1].name != db::column::kUID) {
    throw std::runtime_error("the reference schema's " + table + " does not begin with id, uid");
  }
  int criteria_column = -1;
  std::string sql = "SELECT ";
  for (int i = 0; i < n; ++i) {
    sql += std::string(i > 0 ? ", " : "") + columns[i].name;
    if (columns[i].name == db::column::kCriteria) criteria_column = i;
  }
  sql += " FROM " + table;
  Statement rows = Prepare(file, sql.c_str());
  if (rows == nullptr) {
    findings.push_back({"row", table, ErrorText(file), {}, ""});
    return 0;
  }
  long long count = 0;
  long long largest = 0;
  int rc = SQLITE_ROW;
  while ((rc = Step(rows.get())) == SQLITE_ROW) {
    deadline.Check();
    ++count;
    const long long id = sqlite3_column_int64(rows.get(), 0);
    largest = std::max(largest, id);
    const bool null_uid = sqlite3_column_type(rows.get(), 1) == SQLITE_NULL;
    const std::string uid = null_uid ? "NULL" : Printable(Text(rows.get(), 1));
    const std::optional<long long> uid_number =
        sqlite3_column_type(rows.get(), 1) == SQLITE_INTEGER
            ? std::optional<long long>(sqlite3_column_int64(rows.get(), 1))
            : std::nullopt;
    auto report = [&](const std::string& why) {
      findings.push_back({"row", table, why, id, uid, uid_number});
    };
    if (id < INT32_MIN || id > INT32_MAX) report("the id is beyond a 32-bit integer");
    const long long user = sqlite3_column_int64(rows.get(), 1);
    if (sqlite3_column_type(rows.get(), 1) != SQLITE_INTEGER || user < 1 || user > 4294967295LL) {
      report("the user id is not a number from 1 to 4294967295");
    }
    for (int i = 2; i < n; ++i) {
      const int type = sqlite3_column_type(rows.get(), i);
      const std::string& name = columns[i].name;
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
      } else if (Depth(criteria) > kMaxCriteriaDepth) {
        report("the criteria nest " + std::to_string(Depth(criteria)) +
               " levels deep; an export writes at most " + std::to_string(kMaxCriteriaDepth));
      }
    }
  }
  if (rc != SQLITE_DONE) findings.push_back({"row", table, ErrorText(file), {}, ""});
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

// Everything check reads, within `seconds`.
void CheckFile(sqlite3* file, long long seconds, int& known, std::vector<Finding>& findings,
               std::map<std::string, long long>& counts) {
  const Deadline deadline(file, seconds);
  Statement integrity = Prepare(file, "PRAGMA integrity_check");
  int rc = integrity == nullptr ? SQLITE_ERROR : SQLITE_ROW;
  while (integrity != nullptr && (rc = Step(integrity.get())) == SQLITE_ROW) {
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
    const bool journal = sqlite3_extended_errcode(file) == SQLITE_READONLY_ROLLBACK;
    findings.push_back({journal ? "journal" : "integrity", "", ErrorText(file), {}, ""});
    return;
  }
  const File reference = Reference();
  known = SchemaVersion(reference.get());
  const Schema want = ReadSchema(reference.get());
  const Schema have = ReadSchema(file);
  const std::vector<std::string> readable = CheckSchema(have, want, findings);
  auto has = [&](const char* table) {
    return std::find(readable.begin(), readable.end(), table) != readable.end();
  };
  if (has(db::ConfigTable::kTableName)) CheckVersion(file, known, findings);
  for (const char* table : {db::SearchHistoryTable::kTableName, db::BookmarkTable::kTableName}) {
    if (has(table)) {
      counts[table] =
          CheckRows(file, table, want.tables.at(table), have.tables.at(table), deadline, findings);
    }
  }
}

int Check(const Context& ctx, long long seconds) {
  const std::string path = DatabasePath();
  std::vector<Finding> findings;
  std::map<std::string, long long> counts;
  int known = 0;  // the schema version this build knows, once the file could be read
  RefuseWhatCannotBeOpened(path);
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
  std::string error;
  const File file = OpenToRead(path, error);
  if (file == nullptr) {
    findings.push_back({"open", "", error, {}, ""});
  } else {
    try {
      CheckFile(file.get(), seconds, known, findings, counts);
    } catch (const TimeUp&) {
      counts.clear();
      findings.push_back({"limit",
                          "",
                          "check stopped after " + std::to_string(seconds) +
                              " s (--time-limit): the file was not read to its end",
                          {},
                          ""});
    } catch (const std::runtime_error& e) {
      findings.push_back({"schema", "", e.what(), {}, ""});
    }
  }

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
  // The stored user id as text, which the JSON gives only as a number.
  auto text = [&findings, &path, known](const Json::Value& v) {
    std::string out;
    const Json::Value& listed = v["findings"];
    for (Json::ArrayIndex i = 0; i < listed.size(); ++i) {
      const Json::Value& f = listed[i];
      out += f["kind"].asString() + ": ";
      if (f.isMember("id")) {
        out += f["table"].asString() + " id " + std::to_string(f["id"].asInt64()) + ", user " +
               findings[i].uid + ": ";
      } else if (f.isMember("table")) {
        out += Printable(f["table"].asString()) + ": ";
      }
      out += f["why"].asString() + '\n';
    }
    if (listed.empty()) {
      out += Printable(path) + ": sound: integrity, schema, schema version " +
             std::to_string(known) + ", every row readable (";
      const char* separator = "";
      for (const std::string& table : v["rows"].getMemberNames()) {
        out += separator + std::to_string(v["rows"][table].asInt64()) + " in " + table;
        separator = ", ";
      }
      out += ")\n";
    } else {
      out += Printable(path) + ": " + std::to_string(listed.size()) +
             (listed.size() == 1 ? " finding" : " findings") + '\n';
    }
    return out;
  };
  const int printed = Print(ctx, value, text);
  return printed != kOk ? printed : findings.empty() ? kOk : kFailed;
}

}  // namespace

int ReferenceSchemaVersion() { return SchemaVersion(Reference().get()); }

int RefuseToWrite(const Context& ctx, const char* what) {
  db::ConfigTable config;
  const int version = config.GetVersion();
  const int known = ReferenceSchemaVersion();
  if (version > known) {
    return Report(ctx,
                  std::string(what) + " refused: " + Printable(DatabasePath()) +
                      " has schema version " + std::to_string(version) + ", newer than the " +
                      std::to_string(known) +
                      " this build knows, and writing could break it; use a tarnwickdb that "
                      "knows version " +
                      std::to_string(version) + " (reading commands still work)",
                  kFailed);
  }
  if (ctx.trust_schema) return kOk;
  // A file from elsewhere may carry triggers that the tool's writes would
  // set off (deleting other users' rows, writing rows of their own), and
  // views they would read.
  std::string error;
  const File file = OpenToRead(DatabasePath(), error);
  if (file == nullptr) return Failed(ctx, what, error);
  std::vector<Code> foreign;
  try {
    const File reference = Reference();
    foreign = Foreign(ReadSchema(file.get()), ReadSchema(reference.get()));
  } catch (const std::runtime_error& e) {
    return Failed(ctx, what, e.what());
  }
  if (foreign.empty()) return kOk;
  std::string names;
  for (const Code& code : foreign) names += (names.empty() ? "" : ", ") + Named(code);
  return Report(ctx,
                std::string(what) + " refused: " + Printable(DatabasePath()) + " holds " + names +
                    ", which the reference schema lacks and which would run with the tool's "
                    "writes; `tarnwickdb check` lists every difference, and --trust-schema "
                    "writes anyway",
                kFailed);
}

void AddSupportCommands(CLI::App& app, Context& ctx) {
  struct Args {
    std::string uid;
    std::string file;
    std::string time_limit = std::to_string(kCheckSeconds);
  };
  auto args = std::make_shared<Args>();
  app.add_subcommand("init", "Create the database from the reference schema")->callback([&ctx] {
    ctx.command = [&ctx] { return Init(ctx); };
  });
  app.add_subcommand("version", "Print the schema version (exit 1 if unknown)")->callback([&ctx] {
    ctx.command = [&ctx] { return Version(ctx); };
  });
  CLI::App* check = app.add_subcommand("check", "Check integrity, schema, version and every row");
  check
      ->add_option("--time-limit", args->time_limit,
                   "Stop reading after this many seconds (exit 1, saying so)")
      ->check(kSecondsCheck)
      ->capture_default_str();
  check->callback([&ctx, args] {
    ctx.command = [&ctx, args] { return Check(ctx, Number(args->time_limit)); };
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
  MayTrustSchema(
      ForUser(user, "purge", "Remove the user's history and bookmarks at once", args->uid), ctx)
      ->callback(
          [&ctx, args] { ctx.command = [&ctx, args] { return Purge(ctx, Uid(args->uid)); }; });
}

}  // namespace tarnwick_tool
