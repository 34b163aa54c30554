// Every public operation of the library beside the same statements run
// through SOCI by hand, through SQLite's C API prepared per call, and by
// the floor (the least work over the same types, twice: floor and
// floor-aa), on the same data.
//
//   bench prefill ROWS             make template-ROWS.db (ROWS per table)
//   bench check [ROWS]             all five give the same results, run the
//                                  same statements and leave the same
//                                  tables; the floor reads, writes and lists
//                                  every generated row as the library does
//   bench callgrind IMPL ROWS N    N calls of each operation, collected by
//                                  callgrind only around the calls
//   bench wall ROWS [--journal=MODE] [benchmark flags]
//                                  Google Benchmark wall time
//   bench disk ROWS ROUNDS CALLS   the writes, in rounds of turns
//   bench memory                   a listing's memory at the bounds
//   bench suggest [ROWS...]        suggestions for a user of 200 searches
//                                  against the floor, at each table size
//
// Runs in its working directory: the library opens its default database
// there (a relative default path, as the ci preset sets).
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/writer.h>
#include <malloc.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "db/bookmark.h"
#include "db/config.h"
#include "db/json.h"
#include "db/search_history.h"

namespace tarnwick_bench {

// sqlite_handle.cpp
void* SqliteHandle(soci::session& session);
const soci::backend_factory& SqliteBackend();

namespace {

namespace db = tarnwick::db;
namespace fs = std::filesystem;

constexpr int kPerUser = 50;
constexpr long long kOld = 1000000;          // history times: long past
constexpr long long kFuture = 4000000000LL;  // the fold users' newest entries

enum class Op {
  kAddEntry,
  kGetEntry,
  kDelEntry,
  kFirstEntry,
  kKeywordPresent,
  kTwoSecondFold,
  kHistoryFull,
  kPlainInsert,
  kGetLastestRecord,
  kGetVersion
};
const std::vector<std::pair<Op, const char*>> kOps = {
    {Op::kAddEntry, "AddEntry"},
    {Op::kGetEntry, "GetEntry"},
    {Op::kDelEntry, "DelEntry"},
    {Op::kFirstEntry, "UpdateWithTime/first"},
    {Op::kKeywordPresent, "UpdateWithTime/keyword"},
    {Op::kTwoSecondFold, "UpdateWithTime/fold"},
    {Op::kHistoryFull, "UpdateWithTime/full"},
    {Op::kPlainInsert, "UpdateWithTime/insert"},
    {Op::kGetLastestRecord, "GetLastestRecord"},
    {Op::kGetVersion, "GetVersion"},
};

// A small generator of our own, so that every machine makes the same data.
class Random {
 public:
  explicit Random(unsigned long long seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  unsigned Below(unsigned n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>((state_ >> 33) % n);
  }

 private:
  unsigned long long state_;
};

// The criteria of bookmark `n` of user `uid`: what a search page saves, 50
// to 300 bytes of JSON text, its members and their lengths differing from
// row to row.
std::string CriteriaText(unsigned uid, int n) {
  static const char* const kExt[] = {"jpg", "png", "pdf", "docx", "mp4", "txt", "xlsx", "mkv"};
  static const char* const kWhen[] = {"today", "last_week", "last_month", "last_year", "any"};
  static const char* const kWord[] = {"holiday", "invoice", "photos", "2024",   "scan",
                                      "family",  "report",  "music",  "backup", "draft"};
  Random r(uid * 131ULL + static_cast<unsigned>(n));
  const std::size_t target = 50 + r.Below(251);
  Json::Value c(Json::objectValue);
  Json::Value& ext = c["ext"];
  for (unsigned i = 0, k = 1 + r.Below(3); i < k; ++i) ext.append(kExt[r.Below(8)]);
  auto words = [&r](unsigned k, const char* sep) {
    std::string s;
    for (unsigned i = 0; i < k; ++i) s.append(i ? sep : "").append(kWord[r.Below(10)]);
    return s;
  };
  const std::function<void(Json::Value&)> members[] = {
      [&](Json::Value& v) { v["modified"] = kWhen[r.Below(5)]; },
      [&](Json::Value& v) {
        v["size"]["min"] = r.Below(1000) * 1024;
        v["size"]["max"] = (1000 + r.Below(100000)) * 1024;
      },
      [&](Json::Value& v) { v["path"] = "/share/" + words(1 + r.Below(3), "/"); },
      [&](Json::Value& v) { v["owner"] = "user" + std::to_string(r.Below(500)); },
      [&](Json::Value& v) { v["content"] = words(1 + r.Below(6), " "); },
      [&](Json::Value& v) { v["case_sensitive"] = r.Below(2) == 1; },
      [&](Json::Value& v) { v["exclude"].append(words(1, "")); },
  };
  std::string text = db::json::ToString(c);
  while (text.size() < target) {
    Json::Value next = c;
    members[r.Below(7)](next);
    std::string longer = db::json::ToString(next);
    if (longer.size() > 300) break;
    c = std::move(next);
    text = std::move(longer);
  }
  return text;
}

// Who each operation works on: users 1..users each hold 50 bookmarks and
// 50 history entries, their rows spread over the whole table. Each call
// picks its own user; every tenth user's newest search is in the future,
// which the two-second rule folds into.
struct Layout {
  explicit Layout(long rows) : users(static_cast<unsigned>(rows / kPerUser)) {}
  // The user of call `i`, spread over the table; `fold`: one whose newest
  // search is in the future, else one whose every search is long past.
  unsigned User(int i, bool fold = false) const {
    const unsigned tens = users / 10;
    const unsigned k = static_cast<unsigned>(i) * 7919u % tens;
    return 10 * k + (fold ? 3 : 5);
  }
  static bool FoldUser(unsigned uid) { return uid % 10 == 3; }
  unsigned Fresh(int i) const { return users + 1 + static_cast<unsigned>(i); }
  unsigned users;
};

// The inputs of call `i` of each operation, made before the call. The
// contenders by hand take the bookmark's fields as they are here, without
// the record's copies.
struct Input {
  db::Bookmark mark;
  unsigned uid = 0;
  std::string name, keyword;
  Json::Value criteria;
  db::SearchHistory search;
  int max = 100;
};

Input Prepare(const Layout& l, Op op, int i) {
  Input in;
  in.uid = l.User(i);
  db::SearchHistory& rec = in.search;
  switch (op) {
    case Op::kAddEntry:
      in.name = "x" + std::to_string(i);
      in.keyword = "k" + std::to_string(i % 7);
      db::json::FromString(in.criteria, CriteriaText(in.uid, 1000 + i));
      in.mark.SetUID(in.uid).SetName(in.name).SetKeyword(in.keyword).SetCriteria(in.criteria);
      break;
    case Op::kDelEntry: in.name = "b" + std::to_string(i % kPerUser); break;
    case Op::kFirstEntry:
      rec.uid_ = l.Fresh(i);
      rec.keyword_ = "kw";
      rec.create_time_ = kOld;
      break;
    case Op::kKeywordPresent:
      rec.uid_ = in.uid;
      rec.keyword_ = "kw" + std::to_string(i % kPerUser);
      rec.create_time_ = kOld + i % kPerUser;
      break;
    case Op::kTwoSecondFold:
      rec.uid_ = l.User(i, true);
      rec.keyword_ = "f" + std::to_string(i);
      rec.create_time_ = kFuture;
      break;
    case Op::kHistoryFull:
      rec.uid_ = in.uid;
      rec.keyword_ = "g" + std::to_string(i);
      rec.create_time_ = 2 * kOld + i;
      in.max = kPerUser;
      break;
    case Op::kPlainInsert:
      rec.uid_ = in.uid;
      rec.keyword_ = "new" + std::to_string(i);
      rec.create_time_ = kOld;
      in.max = 1000;
      break;
    case Op::kGetEntry:
    case Op::kGetLastestRecord: break;
    case Op::kGetVersion: break;
  }
  return in;
}

std::string EntryText(const db::SearchHistory& rec) {
  return std::to_string(rec.id_) + ":" + std::to_string(rec.uid_) + ":" + rec.keyword_ + "@" +
         std::to_string(rec.create_time_);
}

// ---------------------------------------------------------------- SQLite

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::cerr << "bench: " << (error ? error : "?") << " in " << sql << '\n';
    std::exit(1);
  }
}

std::string SchemaText() {
  std::ifstream in(TARNWICK_SCHEMA_PATH);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TemplatePath(long rows) { return "template-" + std::to_string(rows) + ".db"; }

// Runs `sql` once with `values` bound in order (integers and texts).
void Exec(sqlite3* db, const char* sql,
          std::initializer_list<std::variant<long long, std::string>> values) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::cerr << "bench: " << sqlite3_errmsg(db) << " in " << sql << '\n';
    std::exit(1);
  }
  int n = 0;
  for (const auto& v : values) {
    ++n;
    if (const auto* i = std::get_if<long long>(&v)) {
      sqlite3_bind_int64(st, n, *i);
    } else {
      const std::string& t = std::get<std::string>(v);
      sqlite3_bind_text(st, n, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
  }
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::cerr << "bench: " << sqlite3_errmsg(db) << " in " << sql << '\n';
    std::exit(1);
  }
}

const char kInsertMark[] =
    "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (?, ?, ?, ?)";

// Makes the database `path` once, with the schema and what `fill` writes
// in one transaction; a run stopped midway leaves no file of that name.
void BuildOnce(const std::string& path, const std::function<void(sqlite3* db)>& fill) {
  if (fs::exists(path)) return;
  const std::string partial = path + ".partial";
  fs::remove(partial);
  sqlite3* db = nullptr;
  sqlite3_open(partial.c_str(), &db);
  Exec(db, SchemaText());
  Exec(db, "BEGIN");
  fill(db);
  Exec(db, "COMMIT");
  sqlite3_close(db);
  fs::rename(partial, path);
}

void Prefill(long rows) {
  BuildOnce(TemplatePath(rows), [rows](sqlite3* db) {
    sqlite3_stmt* mark = nullptr;
    sqlite3_stmt* search = nullptr;
    sqlite3_prepare_v2(db, kInsertMark, -1, &mark, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO search_history (uid, keyword, create_time) VALUES (?, ?, ?)",
                       -1, &search, nullptr);
    const Layout l(rows);
    // Row by row across the users, so that a user's rows spread over the table.
    for (int i = 0; i < kPerUser; ++i) {
      const std::string n = std::to_string(i);
      const std::string name = "b" + n, keyword = "k" + n, history = "kw" + n;
      for (unsigned u = 1; u <= l.users; ++u) {
        const std::string criteria = CriteriaText(u, i);
        sqlite3_bind_int64(mark, 1, u);
        sqlite3_bind_text(mark, 2, name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(mark, 3, keyword.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(mark, 4, criteria.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(mark);
        sqlite3_reset(mark);
        const bool newest = i == kPerUser - 1;
        sqlite3_bind_int64(search, 1, u);
        sqlite3_bind_text(search, 2, history.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(search, 3, newest && Layout::FoldUser(u) ? kFuture : kOld + i);
        sqlite3_step(search);
        sqlite3_reset(search);
      }
    }
    sqlite3_finalize(mark);
    sqlite3_finalize(search);
  });
}

// A fresh copy of the template at `path`, in journal mode `journal` (empty:
// as the schema made it).
void CopyTemplate(long rows, const std::string& path, const std::string& journal) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  fs::copy_file(TemplatePath(rows), path);
  if (!journal.empty()) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    Exec(db, "PRAGMA journal_mode = " + journal);
    sqlite3_close(db);
  }
}

// Puts back what call `i` of `op` changed, on the implementation's own
// connection, so that every call finds the same table.
void Undo(sqlite3* db, const Layout& l, Op op, int i) {
  const Input in = Prepare(l, op, i);
  switch (op) {
    case Op::kAddEntry:
      Exec(db, "DELETE FROM bookmark WHERE uid = ? AND name = ?", {in.uid, in.name});
      break;
    case Op::kDelEntry: {
      const int n = i % kPerUser;
      Exec(db, kInsertMark, {in.uid, in.name, "k" + std::to_string(n), CriteriaText(in.uid, n)});
      break;
    }
    case Op::kFirstEntry:
      Exec(db, "DELETE FROM search_history WHERE uid = ?", {in.search.uid_});
      break;
    case Op::kPlainInsert:
      Exec(db, "DELETE FROM search_history WHERE uid = ? AND keyword = ?",
           {in.search.uid_, in.search.keyword_});
      break;
    default: break;
  }
}

// --------------------------------------------------------- the contenders

class Impl {
 public:
  explicit Impl(const Layout& l) : l_(l) {}
  virtual ~Impl() = default;
  // Runs `op` on `in`; describes the result in `text` when it is given
  // (the check), outside what is measured otherwise.
  virtual bool Run(Op op, const Input& in, std::string* text) = 0;
  virtual sqlite3* Connection() = 0;

 protected:
  const Layout l_;
};

class Library : public Impl {
 public:
  explicit Library(const Layout& l) : Impl(l) {}
  sqlite3* Connection() override {
    return static_cast<sqlite3*>(SqliteHandle(db::DBSession::Instance().session_.Backend()));
  }
  bool Run(Op op, const Input& in, std::string* text) override {
    switch (op) {
      case Op::kAddEntry: return bookmarks_.AddEntry(in.mark);
      case Op::kGetEntry: {
        Json::Value out;
        const bool ok = bookmarks_.GetEntry(in.uid, out);
        if (text) *text = db::json::ToString(out);
        return ok;
      }
      case Op::kDelEntry: return bookmarks_.DelEntry(in.uid, in.name);
      case Op::kGetLastestRecord: {
        db::SearchHistory rec;
        const bool ok = history_.GetLastestRecord(rec, in.uid);
        if (text) *text = EntryText(rec);
        return ok;
      }
      case Op::kGetVersion: {
        const int version = config_.GetVersion();
        if (text) *text = std::to_string(version);
        return version == 1;
      }
      default: {
        db::SearchHistory rec = in.search;
        return history_.UpdateWithTime(rec, in.max);
      }
    }
  }

 private:
  db::BookmarkTable bookmarks_;
  db::SearchHistoryTable history_;
  db::ConfigTable config_;
};

// The criteria of a stored bookmark, read as code over JsonCpp's values is
// written: with JsonCpp's reader (its defaults, comments not kept), one per
// thread; a text past the library's read bound, or one that is not JSON,
// fails the listing.
bool ReadCriteria(Json::Value& criteria, const std::string& text) {
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    return b;
  }();
  thread_local const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return text.size() <= db::Bookmark::kMaxCriteriaReadBytes &&
         reader->parse(text.data(), text.data() + text.size(), &criteria, nullptr);
}

// SOCI used directly, as code without a cache of its own is written: each
// statement prepared per call, history rows through the records'
// soci::type_conversion (their fields are public), a listing's rows
// streamed through typed into() straight into the list, use() of the
// record for inserts.
class Soci : public Impl {
 public:
  Soci(const Layout& l, const std::string& path)
      : Impl(l), sql_(SqliteBackend(), "db=\"" + path + "\" timeout=5") {}
  sqlite3* Connection() override { return static_cast<sqlite3*>(SqliteHandle(sql_)); }

  bool Run(Op op, const Input& in, std::string* text) override {
    switch (op) {
      case Op::kAddEntry: {
        const long long uid = in.uid;
        Immediate transaction(sql_);
        int n = 0;
        sql_ << "SELECT COUNT(*) FROM bookmark WHERE uid = ?", soci::into(n), soci::use(uid);
        if (n >= db::BookmarkTable::kMaxBookmarkNum) return false;
        n = 0;
        sql_ << "SELECT COUNT(*) FROM bookmark WHERE uid = ? AND name = ?", soci::into(n),
            soci::use(uid), soci::use(in.name);
        if (n > 0) return false;
        sql_ << "INSERT INTO bookmark (uid, keyword, name, criteria) VALUES (:uid, :keyword, "
                ":name, :criteria)",
            soci::use(in.mark);
        transaction.Commit();
        return true;
      }
      case Op::kGetEntry: {
        const long long uid = in.uid;
        int id = 0;
        long long owner = 0;
        std::string name, keyword, criteria;
        soci::indicator ind[5];
        soci::statement st =
            (sql_.prepare << "SELECT * FROM bookmark WHERE uid = ?", soci::into(id, ind[0]),
             soci::into(owner, ind[1]), soci::into(name, ind[2]), soci::into(keyword, ind[3]),
             soci::into(criteria, ind[4]), soci::use(uid));
        st.execute();
        Json::Value out(Json::arrayValue);
        while (st.fetch()) {
          Json::Value entry(Json::objectValue);
          entry["name"] = ind[2] == soci::i_ok ? std::move(name) : std::string();
          entry["keyword"] = ind[3] == soci::i_ok ? std::move(keyword) : std::string();
          if (!ReadCriteria(entry["criteria"], ind[4] == soci::i_ok ? criteria : std::string())) {
            return false;
          }
          out.append(std::move(entry));
        }
        if (text) *text = db::json::ToString(out);
        return true;
      }
      case Op::kDelEntry: {
        const long long uid = in.uid;
        sql_ << "DELETE FROM bookmark WHERE uid = ? AND name = ?", soci::use(uid),
            soci::use(in.name);
        return true;
      }
      case Op::kGetLastestRecord: {
        db::SearchHistory rec;
        Edge(rec, in.uid, true);
        if (text) *text = EntryText(rec);
        return true;
      }
      case Op::kGetVersion: {
        db::Config config;
        sql_ << "SELECT * FROM config", soci::into(config);
        if (text) *text = std::to_string(config.version_);
        return config.version_ == 1;
      }
      default: {
        Immediate transaction(sql_);
        UpdateWithTime(in.search, in.max);
        transaction.Commit();
        return true;
      }
    }
  }

 private:
  // The write lock over an operation of several statements, rolled back
  // unless committed, as a correct hand-written version needs.
  class Immediate {
   public:
    explicit Immediate(soci::session& sql) : sql_(sql) { sql_ << "BEGIN IMMEDIATE"; }
    ~Immediate() {
      if (done_) return;
      try {
        sql_ << "ROLLBACK";
      } catch (const soci::soci_error&) {
        // the failed statement ended the transaction already
      }
    }
    void Commit() {
      sql_ << "COMMIT";
      done_ = true;
    }

   private:
    soci::session& sql_;
    bool done_ = false;
  };

  void Edge(db::SearchHistory& rec, long long uid, bool latest) {
    if (latest) {
      sql_ << "SELECT * FROM search_history WHERE uid = ? ORDER BY create_time DESC",
          soci::into(rec), soci::use(uid);
    } else {
      sql_ << "SELECT * FROM search_history WHERE uid = ? ORDER BY create_time ASC",
          soci::into(rec), soci::use(uid);
    }
  }
  void Update(const db::SearchHistory& rec, int id) {
    sql_ << "UPDATE search_history SET keyword = ?, create_time = ? WHERE id = ?",
        soci::use(rec.keyword_), soci::use(rec.create_time_), soci::use(id);
  }
  void Insert(const db::SearchHistory& rec) {
    sql_ << "INSERT INTO search_history (uid, keyword, create_time) VALUES (:uid, :keyword, "
            ":create_time)",
        soci::use(rec);
  }
  void UpdateWithTime(const db::SearchHistory& rec, int max) {
    const long long uid = rec.uid_;
    int count = 0;
    sql_ << "SELECT COUNT(*) FROM search_history WHERE uid = ?", soci::into(count), soci::use(uid);
    if (count == 0) {
      Insert(rec);
      return;
    }
    db::SearchHistory latest, oldest;
    Edge(latest, uid, true);
    Edge(oldest, uid, false);
    const long long now = static_cast<long long>(std::time(nullptr));
    int same = 0;
    sql_ << "SELECT COUNT(*) FROM search_history WHERE uid = ? AND keyword = ?", soci::into(same),
        soci::use(uid), soci::use(rec.keyword_);
    if (same > 0) {
      db::SearchHistory existing;
      sql_ << "SELECT * FROM search_history WHERE uid = ? AND keyword = ?", soci::into(existing),
          soci::use(uid), soci::use(rec.keyword_);
      Update(rec, existing.id_);
    } else if (latest.create_time_ >= now - 2) {
      Update(rec, latest.id_);
    } else if (max <= count) {
      Update(rec, oldest.id_);
    } else {
      Insert(rec);
    }
  }

  soci::session sql_;
};

// SQLite's C API as code without a cache of its own is written: prepare,
// bind, step and finalize within each operation; a listing's rows streamed
// into the list.
class Sqlite : public Impl {
 public:
  Sqlite(const Layout& l, const std::string& path) : Impl(l) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Sqlite() override { sqlite3_close(db_); }
  sqlite3* Connection() override { return db_; }

  bool Run(Op op, const Input& in, std::string* text) override {
    switch (op) {
      case Op::kAddEntry: {
        Immediate transaction(*this);
        if (!transaction.Begun()) return false;
        if (Count("SELECT COUNT(*) FROM bookmark WHERE uid = ?", in.uid) >=
            db::BookmarkTable::kMaxBookmarkNum) {
          return false;
        }
        if (Count("SELECT COUNT(*) FROM bookmark WHERE uid = ? AND name = ?", in.uid, &in.name) >
            0) {
          return false;
        }
        Statement st(*this,
                     "INSERT INTO bookmark (uid, keyword, name, criteria) VALUES (:uid, :keyword, "
                     ":name, :criteria)");
        const std::string criteria = db::json::ToString(in.criteria);
        sqlite3_bind_int64(st, 1, in.uid);
        BindText(st, 2, in.keyword);
        BindText(st, 3, in.name);
        BindText(st, 4, criteria);
        return sqlite3_step(st) == SQLITE_DONE && transaction.Commit();
      }
      case Op::kGetEntry: {
        Statement st(*this, "SELECT * FROM bookmark WHERE uid = ?");
        sqlite3_bind_int64(st, 1, in.uid);
        Json::Value out(Json::arrayValue);
        while (sqlite3_step(st) == SQLITE_ROW) {
          Json::Value entry(Json::objectValue);
          entry["name"] = Text(st, 2);
          entry["keyword"] = Text(st, 3);
          if (!ReadCriteria(entry["criteria"], Text(st, 4))) return false;
          out.append(std::move(entry));
        }
        if (text) *text = db::json::ToString(out);
        return true;
      }
      case Op::kDelEntry: {
        Statement st(*this, "DELETE FROM bookmark WHERE uid = ? AND name = ?");
        sqlite3_bind_int64(st, 1, in.uid);
        BindText(st, 2, in.name);
        return sqlite3_step(st) == SQLITE_DONE;
      }
      case Op::kGetLastestRecord: {
        db::SearchHistory rec;
        Edge(rec, in.uid, true);
        if (text) *text = EntryText(rec);
        return true;
      }
      case Op::kGetVersion: {
        Statement st(*this, "SELECT * FROM config");
        const int version = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
        if (text) *text = std::to_string(version);
        return version == 1;
      }
      default: {
        Immediate transaction(*this);
        return transaction.Begun() && UpdateWithTime(in.search, in.max) && transaction.Commit();
      }
    }
  }

 private:
  // One statement, prepared for one use and finalized when it goes.
  class Statement {
   public:
    Statement(Sqlite& owner, const char* sql) {
      sqlite3_prepare_v2(owner.db_, sql, -1, &st_, nullptr);
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    operator sqlite3_stmt*() const { return st_; }

   private:
    sqlite3_stmt* st_ = nullptr;
  };

  // The write lock over an operation of several statements, rolled back
  // unless committed.
  class Immediate {
   public:
    explicit Immediate(Sqlite& owner) : owner_(owner) { begun_ = owner_.Step("BEGIN IMMEDIATE"); }
    ~Immediate() {
      if (begun_) owner_.Step("ROLLBACK");
    }
    bool Begun() const { return begun_; }
    bool Commit() {
      begun_ = false;
      return owner_.Step("COMMIT");
    }

   private:
    Sqlite& owner_;
    bool begun_;
  };

  bool Step(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  static void BindText(sqlite3_stmt* st, int i, const std::string& text) {
    sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }

  static std::string Text(sqlite3_stmt* st, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    return std::string(text ? text : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
  }

  int Count(const char* sql, long long uid, const std::string* text = nullptr) {
    Statement st(*this, sql);
    sqlite3_bind_int64(st, 1, uid);
    if (text) BindText(st, 2, *text);
    return sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  }

  static void Read(sqlite3_stmt* st, db::SearchHistory& rec) {
    rec.id_ = sqlite3_column_int(st, 0);
    rec.uid_ = static_cast<unsigned int>(sqlite3_column_int64(st, 1));
    rec.keyword_ = Text(st, 2);
    rec.create_time_ = sqlite3_column_int64(st, 3);
  }

  void Edge(db::SearchHistory& rec, long long uid, bool latest) {
    Statement st(*this,
                 latest ? "SELECT * FROM search_history WHERE uid = ? ORDER BY create_time DESC"
                        : "SELECT * FROM search_history WHERE uid = ? ORDER BY create_time ASC");
    sqlite3_bind_int64(st, 1, uid);
    if (sqlite3_step(st) == SQLITE_ROW) Read(st, rec);
  }

  void Update(const db::SearchHistory& rec, int id) {
    Statement st(*this, "UPDATE search_history SET keyword = ?, create_time = ? WHERE id = ?");
    BindText(st, 1, rec.keyword_);
    sqlite3_bind_int64(st, 2, rec.create_time_);
    sqlite3_bind_int(st, 3, id);
    sqlite3_step(st);
  }

  void Insert(const db::SearchHistory& rec) {
    Statement st(*this,
                 "INSERT INTO search_history (uid, keyword, create_time) VALUES (:uid, :keyword, "
                 ":create_time)");
    sqlite3_bind_int64(st, 1, rec.uid_);
    BindText(st, 2, rec.keyword_);
    sqlite3_bind_int64(st, 3, rec.create_time_);
    sqlite3_step(st);
  }

  bool UpdateWithTime(const db::SearchHistory& rec, int max) {
    const long long uid = rec.uid_;
    const int count = Count("SELECT COUNT(*) FROM search_history WHERE uid = ?", uid);
    if (count == 0) {
      Insert(rec);
      return true;
    }
    db::SearchHistory latest, oldest;
    Edge(latest, uid, true);
    Edge(oldest, uid, false);
    const long long now = static_cast<long long>(std::time(nullptr));
    if (Count("SELECT COUNT(*) FROM search_history WHERE uid = ? AND keyword = ?", uid,
              &rec.keyword_) > 0) {
      db::SearchHistory existing;
      Statement st(*this, "SELECT * FROM search_history WHERE uid = ? AND keyword = ?");
      sqlite3_bind_int64(st, 1, uid);
      BindText(st, 2, rec.keyword_);
      if (sqlite3_step(st) == SQLITE_ROW) Read(st, existing);
      Update(rec, existing.id_);
    } else if (latest.create_time_ >= now - 2) {
      Update(rec, latest.id_);
    } else if (max <= count) {
      Update(rec, oldest.id_);
    } else {
      Insert(rec);
    }
    return true;
  }

  sqlite3* db_ = nullptr;
};

// The least work a store over these types can do: SQLite's C API with
// every statement, BEGIN IMMEDIATE, COMMIT and ROLLBACK included, prepared
// once and reset after each use; only the columns the rules use read;
// criteria read by RapidJSON's SAX reader straight into the row's
// Json::Value and written in one pass into a kept buffer; a listing's rows
// appended to the caller's list as they come. The same rules and
// transactions as the library's.
class Floor : public Impl {
 public:
  Floor(const Layout& l, const std::string& path) : Impl(l) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    for (std::size_t i = 0; i < kCount; ++i) {
      if (sqlite3_prepare_v3(db_, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &st_[i], nullptr) !=
          SQLITE_OK) {
        std::cerr << "bench: " << sqlite3_errmsg(db_) << " in " << kSql[i] << '\n';
        std::exit(1);
      }
    }
    open_.reserve(64);
  }
  ~Floor() override {
    for (sqlite3_stmt* st : st_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;
  sqlite3* Connection() override { return db_; }

  bool Run(Op op, const Input& in, std::string* text) override {
    switch (op) {
      case Op::kAddEntry: return Add(in);
      case Op::kGetEntry: {
        Json::Value out;
        const bool ok = List(in.uid, out);
        if (text) *text = db::json::ToString(out);
        return ok;
      }
      case Op::kDelEntry: {
        Use st(*this, kDelMark);
        sqlite3_bind_int64(st, 1, in.uid);
        BindText(st, 2, in.name);
        return sqlite3_step(st) == SQLITE_DONE;
      }
      case Op::kGetLastestRecord: {
        db::SearchHistory rec;
        Use st(*this, kLatest);
        sqlite3_bind_int64(st, 1, in.uid);
        if (sqlite3_step(st) == SQLITE_ROW) {
          rec.id_ = sqlite3_column_int(st, 0);
          rec.uid_ = static_cast<unsigned int>(sqlite3_column_int64(st, 1));
          const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
          if (k) rec.keyword_.assign(k, static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
          rec.create_time_ = sqlite3_column_int64(st, 3);
        }
        if (text) *text = EntryText(rec);
        return true;
      }
      case Op::kGetVersion: {
        Use st(*this, kVersion);
        const int version = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
        if (text) *text = std::to_string(version);
        return version == 1;
      }
      default: {
        Immediate transaction(*this);
        return transaction.Begun() && UpdateWithTime(in.search, in.max) && transaction.Commit();
      }
    }
  }

  // The criteria `text` as the row's value, and `value` as the text
  // written: what the check holds against the library's.
  bool Read(Json::Value& value, const char* text, std::size_t size) {
    return ReadCriteria(value, text, size);
  }
  std::string Written(const Json::Value& value) {
    written_.clear();
    return Write(value, 1) ? written_ : std::string();
  }

 private:
  enum Statement : std::size_t {
    kBegin,
    kCommit,
    kRollback,
    kCountMarks,
    kCountMarkName,
    kInsertMark,
    kListMarks,
    kDelMark,
    kCountHistory,
    kLatest,
    kOldest,
    kCountKeyword,
    kExisting,
    kUpdate,
    kInsertHistory,
    kVersion,
    kCount
  };
  static constexpr const char* kSql[kCount] = {
      "BEGIN IMMEDIATE",
      "COMMIT",
      "ROLLBACK",
      "SELECT COUNT(*) FROM bookmark WHERE uid = ?",
      "SELECT COUNT(*) FROM bookmark WHERE uid = ? AND name = ?",
      "INSERT INTO bookmark (uid, keyword, name, criteria) VALUES (:uid, :keyword, :name, "
      ":criteria)",
      "SELECT * FROM bookmark WHERE uid = ?",
      "DELETE FROM bookmark WHERE uid = ? AND name = ?",
      "SELECT COUNT(*) FROM search_history WHERE uid = ?",
      "SELECT * FROM search_history WHERE uid = ? ORDER BY create_time DESC",
      "SELECT * FROM search_history WHERE uid = ? ORDER BY create_time ASC",
      "SELECT COUNT(*) FROM search_history WHERE uid = ? AND keyword = ?",
      "SELECT * FROM search_history WHERE uid = ? AND keyword = ?",
      "UPDATE search_history SET keyword = ?, create_time = ? WHERE id = ?",
      "INSERT INTO search_history (uid, keyword, create_time) VALUES (:uid, :keyword, "
      ":create_time)",
      "SELECT * FROM config",
  };

  // A kept statement for one use, reset when it goes; its bindings are
  // all set anew by the next use.
  class Use {
   public:
    Use(Floor& owner, Statement s) : st_(owner.st_[s]) {}
    ~Use() { sqlite3_reset(st_); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    operator sqlite3_stmt*() const { return st_; }

   private:
    sqlite3_stmt* st_;
  };

  class Immediate {
   public:
    explicit Immediate(Floor& owner) : owner_(owner), begun_(owner_.Step(kBegin)) {}
    ~Immediate() {
      if (begun_) owner_.Step(kRollback);
    }
    bool Begun() const { return begun_; }
    bool Commit() {
      begun_ = false;
      return owner_.Step(kCommit);
    }

   private:
    Floor& owner_;
    bool begun_;
  };

  bool Step(Statement s) {
    Use st(*this, s);
    return sqlite3_step(st) == SQLITE_DONE;
  }

  static void BindText(sqlite3_stmt* st, int i, const std::string& text) {
    sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }

  int Count(Statement s, long long uid, const std::string* text = nullptr) {
    Use st(*this, s);
    sqlite3_bind_int64(st, 1, uid);
    if (text) BindText(st, 2, *text);
    return sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  }

  bool Add(const Input& in) {
    const db::Bookmark& rec = in.mark;
    const unsigned uid = rec.GetUID();
    // The record's own rules, on the text written once for them and the
    // insert.
    written_.clear();
    if (uid == 0 || in.name.empty() || in.name.size() > db::Bookmark::kMaxNameBytes ||
        in.keyword.size() > db::Bookmark::kMaxKeywordBytes ||
        (in.keyword.empty() && in.criteria.empty()) || !Write(in.criteria, 1) ||
        written_.size() > db::Bookmark::kMaxCriteriaBytes) {
      return false;
    }
    Immediate transaction(*this);
    if (!transaction.Begun()) return false;
    if (Count(kCountMarks, uid) >= db::BookmarkTable::kMaxBookmarkNum) return false;
    if (Count(kCountMarkName, uid, &in.name) > 0) return false;
    Use st(*this, kInsertMark);
    sqlite3_bind_int64(st, 1, uid);
    BindText(st, 2, in.keyword);
    BindText(st, 3, in.name);
    BindText(st, 4, written_);
    return sqlite3_step(st) == SQLITE_DONE && transaction.Commit();
  }

  bool List(unsigned uid, Json::Value& out) {
    Use st(*this, kListMarks);
    sqlite3_bind_int64(st, 1, uid);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Json::Value& entry = out.append(Json::Value(Json::objectValue));
      // The names are copied into the entry: a library cannot hand out
      // values that point into its own literals (JsonCpp's StaticString),
      // since the caller's list outlives an unloaded library.
      static constexpr char kName[] = "name", kKeyword[] = "keyword", kCriteria[] = "criteria";
      for (const auto& [column, name, length] :
           {std::tuple<int, const char*, std::size_t>{2, kName, 4}, {3, kKeyword, 7}}) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
        static const char kEmpty[] = "";
        *entry.demand(name, name + length) =
            t ? Json::Value(t, t + sqlite3_column_bytes(st, column)) : Json::Value(kEmpty, kEmpty);
      }
      const auto* c = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 4));
      if (!ReadCriteria(*entry.demand(kCriteria, kCriteria + 8), c ? c : "", size)) return false;
    }
    return rc == SQLITE_DONE;
  }

  bool UpdateWithTime(const db::SearchHistory& rec, int max) {
    const long long uid = rec.uid_;
    const int count = Count(kCountHistory, uid);
    if (count == 0) return InsertHistory(rec);
    // Of the newest and the oldest entries only their ids and times count.
    int latest_id = 0, oldest_id = 0;
    long long latest_time = 0;
    {
      Use st(*this, kLatest);
      sqlite3_bind_int64(st, 1, uid);
      if (sqlite3_step(st) == SQLITE_ROW) {
        latest_id = sqlite3_column_int(st, 0);
        latest_time = sqlite3_column_int64(st, 3);
      }
    }
    {
      Use st(*this, kOldest);
      sqlite3_bind_int64(st, 1, uid);
      if (sqlite3_step(st) == SQLITE_ROW) oldest_id = sqlite3_column_int(st, 0);
    }
    const long long now = static_cast<long long>(std::time(nullptr));
    if (Count(kCountKeyword, uid, &rec.keyword_) > 0) {
      int id = 0;
      {
        Use st(*this, kExisting);
        sqlite3_bind_int64(st, 1, uid);
        BindText(st, 2, rec.keyword_);
        if (sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int(st, 0);
      }
      return Update(rec, id);
    }
    if (latest_time >= now - 2) return Update(rec, latest_id);
    if (max <= count) return Update(rec, oldest_id);
    return InsertHistory(rec);
  }

  bool Update(const db::SearchHistory& rec, int id) {
    Use st(*this, kUpdate);
    BindText(st, 1, rec.keyword_);
    sqlite3_bind_int64(st, 2, rec.create_time_);
    sqlite3_bind_int(st, 3, id);
    return sqlite3_step(st) == SQLITE_DONE;
  }

  bool InsertHistory(const db::SearchHistory& rec) {
    Use st(*this, kInsertHistory);
    sqlite3_bind_int64(st, 1, rec.uid_);
    BindText(st, 2, rec.keyword_);
    sqlite3_bind_int64(st, 3, rec.create_time_);
    return sqlite3_step(st) == SQLITE_DONE;
  }

  // ------------------------------------------------------------ criteria

  // RapidJSON's events built into the value in place: each member's value
  // made where it stays, its name given to the object once; numbers as
  // JsonCpp types them (integers as Int while they fit, UInt above).
  class Builder {
   public:
    Builder(Json::Value& root, std::vector<Json::Value*>& open) : root_(root), open_(open) {}
    bool Null() { return Put(Json::Value()); }
    bool Bool(bool b) { return Put(Json::Value(b)); }
    bool Int(int i) { return Put(Json::Value(static_cast<Json::Int64>(i))); }
    bool Uint(unsigned u) { return Put(Json::Value(static_cast<Json::Int64>(u))); }
    bool Int64(std::int64_t i) { return Put(Json::Value(static_cast<Json::Int64>(i))); }
    bool Uint64(std::uint64_t u) {
      return u <= static_cast<std::uint64_t>(Json::Value::maxInt64)
                 ? Put(Json::Value(static_cast<Json::Int64>(u)))
                 : Put(Json::Value(static_cast<Json::UInt64>(u)));
    }
    bool Double(double d) { return Put(Json::Value(d)); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* s, rapidjson::SizeType n, bool) { return Put(Json::Value(s, s + n)); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
      slot_ = open_.back()->demand(s, s + n);
      return true;
    }
    bool StartObject() { return Open(Json::objectValue); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(Json::arrayValue); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

   private:
    Json::Value& Slot(Json::Value&& v) {
      if (slot_ != nullptr) {
        Json::Value& at = *slot_;
        slot_ = nullptr;
        at = std::move(v);
        return at;
      }
      if (open_.empty()) return root_ = std::move(v);
      return open_.back()->append(std::move(v));
    }
    bool Put(Json::Value&& v) {
      Slot(std::move(v));
      return true;
    }
    bool Open(Json::ValueType type) {
      if (open_.size() >= 64) return false;
      open_.push_back(&Slot(Json::Value(type)));
      return true;
    }
    bool Close() {
      open_.pop_back();
      return true;
    }

    Json::Value& root_;
    std::vector<Json::Value*>& open_;
    Json::Value* slot_ = nullptr;
  };

  static bool Ascii(const char* p, std::size_t size) {
    const char* const end = p + size;
    for (; end - p >= 8; p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080ULL) return false;
    }
    for (; p != end; ++p) {
      if (static_cast<unsigned char>(*p) >= 0x80) return false;
    }
    return true;
  }

  // `text`, NUL-terminated as SQLite gives it, read into `value`.
  bool ReadCriteria(Json::Value& value, const char* text, std::size_t size) {
    if (size > db::Bookmark::kMaxCriteriaReadBytes) return false;
    constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag;
    rapidjson::StringStream bytes(text);
    open_.clear();
    Builder builder(value, open_);
    // Text in ASCII needs no check of its encoding, which costs the reader
    // more than a scan eight bytes at a time.
    if (Ascii(text, size)) return !reader_.Parse<kFlags>(bytes, builder).IsError();
    return !reader_.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(bytes, builder).IsError();
  }

  void Escape(unsigned unit) {
    static const char kHex[] = "0123456789abcdef";
    const char e[6] = {
        '\\',           'u', kHex[unit >> 12], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
        kHex[unit & 15]};
    written_.append(e, 6);
  }

  // A string in ASCII: control characters and everything past ASCII as
  // escapes, each invalid UTF-8 run as U+FFFD.
  void WriteString(const char* p, const char* end) {
    written_ += '"';
    while (p != end) {
      const char* plain = p;
      while (p != end && static_cast<unsigned char>(*p) >= 0x20 &&
             static_cast<unsigned char>(*p) < 0x80 && *p != '"' && *p != '\\') {
        ++p;
      }
      written_.append(plain, static_cast<std::size_t>(p - plain));
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        unsigned code = 0;
        int tail = 0;
        unsigned low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
          tail = 1, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
          tail = 2, code = c & 0x0F, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
          tail = 3, code = c & 0x07, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        }
        ++p;
        bool ok = tail > 0;
        for (int i = 0; ok && i < tail; ++i, low = 0x80, high = 0xBF) {
          const auto b = p == end ? 0u : static_cast<unsigned char>(*p);
          ok = p != end && b >= low && b <= high;
          if (ok) code = (code << 6) | (b & 0x3F), ++p;
        }
        if (!ok) {
          Escape(0xFFFD);
        } else if (code < 0x10000) {
          Escape(code);
        } else {
          Escape(0xD800 + ((code - 0x10000) >> 10));
          Escape(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
        continue;
      }
      ++p;
      switch (c) {
        case '"': written_ += "\\\""; break;
        case '\\': written_ += "\\\\"; break;
        case '\b': written_ += "\\b"; break;
        case '\f': written_ += "\\f"; break;
        case '\n': written_ += "\\n"; break;
        case '\r': written_ += "\\r"; break;
        case '\t': written_ += "\\t"; break;
        default: Escape(c);
      }
    }
    written_ += '"';
  }

  template <typename N>
  void WriteInteger(N n) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    written_.append(digits, r.ptr);
  }

  bool Write(const Json::Value& value, int depth) {
    if (depth > db::json::kMaxDepth) return false;
    switch (value.type()) {
      case Json::nullValue: written_ += "null"; return true;
      case Json::booleanValue: written_ += value.asBool() ? "true" : "false"; return true;
      case Json::intValue: WriteInteger(value.asLargestInt()); return true;
      case Json::uintValue: WriteInteger(value.asLargestUInt()); return true;
      case Json::realValue: {
        const double d = value.asDouble();
        written_ += std::isfinite(d) ? Json::valueToString(d) : "null";
        return true;
      }
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        WriteString(begin, end);
        return true;
      }
      case Json::arrayValue:
      case Json::objectValue: {
        const bool object = value.type() == Json::objectValue;
        written_ += object ? '{' : '[';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (!first) written_ += ',';
          first = false;
          if (object) {
            const char* end = nullptr;
            const char* name = it.memberName(&end);
            WriteString(name, end);
            written_ += ':';
          }
          if (!Write(*it, depth + 1)) return false;
        }
        written_ += object ? '}' : ']';
        return true;
      }
    }
    return false;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_[kCount] = {};
  rapidjson::Reader reader_;
  std::vector<Json::Value*> open_;  // the containers being filled
  std::string written_;             // kept: its capacity serves every add
};

std::unique_ptr<Impl> Make(const std::string& name, const Layout& l) {
  if (name == "library") return std::make_unique<Library>(l);
  if (name == "soci") return std::make_unique<Soci>(l, "soci.db");
  if (name == "sqlite") return std::make_unique<Sqlite>(l, "sqlite.db");
  if (name == "floor") return std::make_unique<Floor>(l, "floor.db");
  if (name == "floor-aa") return std::make_unique<Floor>(l, "floor-aa.db");
  std::cerr << "bench: no contender " << name << '\n';
  std::exit(2);
}

std::string PathOf(const std::string& name) {
  return name == "library" ? db::DBSession::DefaultPath() : name + ".db";
}

// The floor twice, on files of their own: the spread between the two is
// the noise of a figure.
const char* const kContenders[] = {"library", "soci", "sqlite", "floor", "floor-aa"};

// ------------------------------------------------------------------ check

// Records the SQL text of every statement a connection starts.
class Trace {
 public:
  explicit Trace(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(
        db_, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* sql) {
          static_cast<Trace*>(self)->sql.emplace_back(static_cast<const char*>(sql));
          return 0;
        },
        this);
  }
  ~Trace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  std::vector<std::string> sql;

 private:
  sqlite3* db_;
};

std::string Dump(sqlite3* db) {
  std::string text;
  for (const char* table : {"config", "search_history", "bookmark"}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, (std::string("SELECT * FROM ") + table + " ORDER BY rowid").c_str(), -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        text += v ? v : "NULL";
        text += '|';
      }
      text += '\n';
    }
    sqlite3_finalize(st);
  }
  return text;
}

int Check(long rows) {
  Prefill(rows);
  const Layout l(rows);
  struct Outcome {
    std::map<std::string, std::vector<std::string>> results, statements;
    std::string tables;
  };
  std::map<std::string, Outcome> outcomes;
  for (const char* name : kContenders) {
    CopyTemplate(rows, PathOf(name), "");
    std::unique_ptr<Impl> impl = Make(name, l);
    Outcome& o = outcomes[name];
    for (const auto& [op, op_name] : kOps) {
      for (int i = 0; i < 3; ++i) {
        Trace trace(impl->Connection());
        const Input in = Prepare(l, op, i);
        std::string text;
        const bool ok = impl->Run(op, in, &text);
        o.results[op_name].push_back(std::to_string(ok) + text);
        for (const std::string& sql : trace.sql) o.statements[op_name].push_back(sql);
        if (i < 2) Undo(impl->Connection(), l, op, i);  // the last call's change stays
      }
    }
    o.tables = Dump(impl->Connection());
  }
  int failures = 0;
  // Every generated row: the floor reads its criteria into the value the
  // library reads and writes that back as the library does, and lists
  // every user's bookmarks as the library does.
  {
    // On the tables as every contender left them, alike.
    Library library(l);
    Floor floor(l, PathOf("floor"));
    long compared = 0;
    for (unsigned u = 1; u <= l.users; ++u) {
      for (int n = 0; n < kPerUser; ++n) {
        const std::string text = CriteriaText(u, n);
        Json::Value mine, theirs;
        const bool read = floor.Read(mine, text.c_str(), text.size());
        if (!read || !db::json::FromString(theirs, text) || !(mine == theirs) ||
            mine.type() != theirs.type() || floor.Written(mine) != db::json::ToString(theirs) ||
            floor.Written(mine) != text) {
          std::cerr << "check: the floor reads or writes the criteria of user " << u << " row " << n
                    << " otherwise: " << text << '\n';
          ++failures;
        }
        ++compared;
      }
      Input in;
      in.uid = u;
      std::string a, b;
      if (!library.Run(Op::kGetEntry, in, &a) || !floor.Run(Op::kGetEntry, in, &b) || a != b) {
        std::cerr << "check: the floor lists user " << u << " otherwise\n";
        ++failures;
      }
    }
    std::cout << "criteria compared: " << compared << " rows, " << l.users << " listings\n";
  }
  const Outcome& lib = outcomes["library"];
  for (const char* name : {"soci", "sqlite", "floor", "floor-aa"}) {
    const Outcome& other = outcomes[name];
    for (const auto& [op, op_name] : kOps) {
      if (other.results.at(op_name) != lib.results.at(op_name)) {
        std::cerr << "check: " << op_name << ": " << name << " gives another result:\n  "
                  << other.results.at(op_name)[0].substr(0, 300)
                  << "\n  library: " << lib.results.at(op_name)[0].substr(0, 300) << '\n';
        ++failures;
      }
      if (other.statements.at(op_name) != lib.statements.at(op_name)) {
        std::cerr << "check: " << op_name << ": " << name << " runs other statements:\n";
        for (const std::string& s : other.statements.at(op_name)) std::cerr << "  " << s << '\n';
        std::cerr << " library:\n";
        for (const std::string& s : lib.statements.at(op_name)) std::cerr << "  " << s << '\n';
        ++failures;
      }
    }
    if (other.tables != lib.tables) {
      std::cerr << "check: " << name << " leaves other tables\n";
      ++failures;
    }
  }
  for (const auto& [op, op_name] : kOps) {
    if (lib.results.at(op_name)[0].rfind('1', 0) != 0) {
      std::cerr << "check: " << op_name << " did not succeed: " << lib.results.at(op_name)[0]
                << '\n';
      ++failures;
    }
  }
  std::cout << (failures == 0 ? "check passed: " : "check FAILED: ") << rows << " rows per table, "
            << kOps.size() << " operations, " << std::size(kContenders) << " contenders\n";
  return failures == 0 ? 0 : 1;
}

// -------------------------------------------------------------- callgrind

int Callgrind(const std::string& name, long rows, int calls) {
  Prefill(rows);
  const Layout l(rows);
  CopyTemplate(rows, PathOf(name), "");
  std::unique_ptr<Impl> impl = Make(name, l);
  for (const auto& [op, op_name] : kOps) {
    for (int i = 0; i < 3; ++i) {  // warm the caches; not collected
      impl->Run(op, Prepare(l, op, 1000000 + i), nullptr);
      Undo(impl->Connection(), l, op, 1000000 + i);
    }
    for (int i = 0; i < calls; ++i) {
      const Input in = Prepare(l, op, i);
      CALLGRIND_TOGGLE_COLLECT;
      const bool ok = impl->Run(op, in, nullptr);
      CALLGRIND_TOGGLE_COLLECT;
      if (!ok) {
        std::cerr << "bench: " << op_name << " failed\n";
        return 1;
      }
      Undo(impl->Connection(), l, op, i);
    }
    CALLGRIND_DUMP_STATS_AT(op_name);
  }
  return 0;
}

// ------------------------------------------------------------------- wall

int Wall(long rows, const std::string& journal, int argc, char** argv) {
  Prefill(rows);
  static const Layout l(rows);
  static std::map<std::string, std::unique_ptr<Impl>> impls;
  for (const char* name : kContenders) {
    CopyTemplate(rows, PathOf(name), journal);
    impls[name] = Make(name, l);
  }
  for (const auto& [op, op_name] : kOps) {
    for (const char* name : kContenders) {
      const Op o = op;
      Impl* impl = impls[name].get();
      benchmark::RegisterBenchmark((std::string(op_name) + "/" + name).c_str(),
                                   [o, impl](benchmark::State& state) {
                                     int i = 0;
                                     Input in = Prepare(l, o, i);
                                     for (auto _ : state) {
                                       benchmark::DoNotOptimize(impl->Run(o, in, nullptr));
                                       state.PauseTiming();
                                       Undo(impl->Connection(), l, o, i);
                                       in = Prepare(l, o, ++i);
                                       state.ResumeTiming();
                                     }
                                   });
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  impls.clear();
  return 0;
}

// ------------------------------------------------------------------- disk

// The writes on the file system of the working directory, where each commit
// waits for the disk: the contenders take turns call by call in an order
// rotated from round to round, so that each round compares them under the
// same load; per operation, the median over the rounds of each contender's
// time against the floor's.
int Disk(long rows, int rounds, int calls) {
  Prefill(rows);
  const Layout l(rows);
  std::vector<std::unique_ptr<Impl>> impls;
  for (const char* name : kContenders) {
    CopyTemplate(rows, PathOf(name), "");
    impls.push_back(Make(name, l));
  }
  const std::size_t n = impls.size();
  const std::size_t floor = 3;  // and 4, the floor again: the A/A spread
  std::printf("%-24s %10s %10s %10s %10s %9s %9s %9s %9s\n", "operation (median µs)", "library",
              "soci", "sqlite", "floor", "lib/soci", "lib/sql", "lib/flo", "A/A");
  int missed = 0;
  for (const auto& [op, op_name] : kOps) {
    if (op == Op::kGetEntry || op == Op::kGetLastestRecord || op == Op::kGetVersion) continue;
    std::vector<std::vector<double>> us(n);     // per contender, per round
    std::vector<std::vector<double>> ratio(n);  // per contender, per round, to the floor
    int i = 0;
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> total(n, 0);
      for (int call = 0; call < calls; ++call, ++i) {
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t c = (k + static_cast<std::size_t>(round)) % n;
          const Input in = Prepare(l, op, i);
          const auto start = std::chrono::steady_clock::now();
          const bool ok = impls[c]->Run(op, in, nullptr);
          total[c] +=
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                  .count();
          if (!ok) {
            std::cerr << "bench: " << op_name << " failed on disk\n";
            return 1;
          }
          Undo(impls[c]->Connection(), l, op, i);
        }
      }
      for (std::size_t c = 0; c < n; ++c) {
        us[c].push_back(total[c] / calls);
        ratio[c].push_back(total[c] / total[floor]);
      }
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const std::size_t m = v.size() / 2;
      return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    };
    // The library against each: the median of its per-round ratios.
    auto against = [&](std::size_t c) {
      std::vector<double> r;
      for (int k = 0; k < rounds; ++k) r.push_back(ratio[0][k] / ratio[c][k]);
      return median(r);
    };
    const double lib_floor = median(ratio[0]);
    const bool met = lib_floor <= 1.05;
    missed += met ? 0 : 1;
    std::printf("%-24s %10.1f %10.1f %10.1f %10.1f %9.3f %9.3f %9.3f %9.3f%s\n", op_name,
                median(us[0]), median(us[1]), median(us[2]), median(us[3]), against(1), against(2),
                lib_floor, median(ratio[4]), met ? "" : " (target 1.05 missed)");
  }
  std::printf("%d rounds of %d calls each, %ld rows; target: every write <= 1.05 x the floor: %s\n",
              rounds, calls, rows, missed == 0 ? "met" : "missed");
  return 0;
}

}  // namespace
}  // namespace tarnwick_bench

namespace tarnwick_bench {
namespace {

// The memory a listing of one user's 100 bookmarks takes at the bounds:
// names, keywords and criteria at their longest, the criteria the densest
// JSON there is (an array of zeros), which costs JsonCpp the most per byte.
int ListingMemory() {
  const std::string path = db::DBSession::DefaultPath();
  fs::remove(path);
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  Exec(raw, SchemaText());
  sqlite3_close(raw);
  db::BookmarkTable table;
  Json::Value zeros(Json::arrayValue);
  while (db::json::ToString(zeros).size() + 2 <= db::Bookmark::kMaxCriteriaBytes) zeros.append(0);
  for (int i = 0; i < db::BookmarkTable::kMaxBookmarkNum; ++i) {
    std::string name = std::to_string(i);
    name.resize(db::Bookmark::kMaxNameBytes, 'n');
    db::Bookmark rec;
    rec.SetUID(7).SetName(name).SetKeyword(std::string(db::Bookmark::kMaxKeywordBytes, 'k'));
    rec.SetCriteria(zeros);
    if (!table.AddEntry(rec)) throw std::runtime_error(table.LastError());
  }
  const std::size_t before = mallinfo2().uordblks;
  Json::Value list;
  if (!table.GetEntry(7, list)) throw std::runtime_error(table.LastError());
  const std::size_t after = mallinfo2().uordblks;
  std::cout << "listing 100 bookmarks at the bounds (" << db::Bookmark::kMaxCriteriaBytes
            << "-byte criteria of " << zeros.size() << " elements): " << (after - before) / 1024
            << " KiB held by the list\n";

  // One stored row at the read bound (older data, another program), and
  // one a byte past it, which is refused before it is parsed. The peak is
  // the process's largest resident size, which the listing above set
  // lower than this one.
  std::string dense = "[0";
  while (dense.size() + 3 <= db::Bookmark::kMaxCriteriaReadBytes) dense += ",0";
  dense += ']';
  sqlite3_open(path.c_str(), &raw);
  dense += ' ';  // exactly at the bound
  for (const auto& [uid, text] : {std::pair<int, std::string>{8, dense}, {9, dense + " "}}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        raw, "INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (?, 'n', 'k', ?)", -1, &st,
        nullptr);
    sqlite3_bind_int(st, 1, uid);
    sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(raw));
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  auto peak_kib = [] {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long peak_before = peak_kib();
  const std::size_t held_before = mallinfo2().uordblks;
  Json::Value bound;
  if (!table.GetEntry(8, bound)) throw std::runtime_error(table.LastError());
  std::cout << "listing one stored row at the read bound (" << dense.size() << " bytes, "
            << bound[0]["criteria"].size()
            << " elements): " << (mallinfo2().uordblks - held_before) / 1024
            << " KiB held by the list, the process's peak " << peak_kib() / 1024 << " MiB ("
            << (peak_kib() - peak_before) / 1024 << " MiB above the "
            << "earlier peak)\n";
  bound = Json::Value();
  Json::Value past;
  try {
    table.GetEntry(9, past);
    std::cout << "a row one byte past the read bound was read\n";
  } catch (const tarnwick::Error& e) {
    std::cout << "a row one byte past the read bound is refused before it is parsed (error "
              << static_cast<int>(e.code()) << ")\n";
  }
  return 0;
}

// ---------------------------------------------------------------- suggest

// One user of kSuggestPerUser searches among `rows` history rows of users
// holding as many each, their rows spread over the table; the prefixes a
// search box sees as the user types, an empty one included.
constexpr int kSuggestPerUser = 200;
constexpr unsigned kSuggestUser = 1;
const char* const kSuggestPrefixes[] = {"", "p", "ph", "photos 1", "inv", "zz", "re"};

std::string SuggestKeyword(unsigned uid, int n) {
  static const char* const kWord[] = {"photos", "invoice", "report", "holiday", "music",
                                      "backup", "scan",    "draft",  "family",  "phone"};
  Random r(uid * 7919ULL + static_cast<unsigned>(n));
  return std::string(kWord[r.Below(10)]) + " " + std::to_string(n) + " " + kWord[r.Below(10)];
}

std::string SuggestPath(long rows) { return "suggest-" + std::to_string(rows) + ".db"; }

void SuggestPrefill(long rows) {
  BuildOnce(SuggestPath(rows), [rows](sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO search_history (uid, keyword, create_time) VALUES (?, ?, ?)",
                       -1, &st, nullptr);
    const unsigned users = static_cast<unsigned>(std::max(1L, rows / kSuggestPerUser));
    for (int n = 0; n < kSuggestPerUser; ++n) {
      for (unsigned u = 1; u <= users; ++u) {
        const std::string keyword = SuggestKeyword(u, n);
        sqlite3_bind_int64(st, 1, u);
        sqlite3_bind_text(st, 2, keyword.c_str(), -1, SQLITE_STATIC);
        // Some equal times, which the order breaks by id.
        sqlite3_bind_int64(st, 3, kOld + n / 2);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
    }
    sqlite3_finalize(st);
  });
}

// The floor: SQLite's C API, both statements prepared once, the same
// index and order, each row's text copied out as the library's records do.
class SuggestFloor {
 public:
  explicit SuggestFloor(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    const char* const columns = "SELECT id, uid, keyword, create_time FROM search_history ";
    sqlite3_prepare_v3(db_,
                       (std::string(columns) + "WHERE uid = ? AND keyword >= ? AND keyword < ? "
                                               "ORDER BY create_time DESC, id DESC LIMIT ?")
                           .c_str(),
                       -1, SQLITE_PREPARE_PERSISTENT, &range_, nullptr);
    sqlite3_prepare_v3(db_,
                       (std::string(columns) + "WHERE uid = ? ORDER BY create_time DESC, id DESC "
                                               "LIMIT ?")
                           .c_str(),
                       -1, SQLITE_PREPARE_PERSISTENT, &all_, nullptr);
  }
  ~SuggestFloor() {
    sqlite3_finalize(range_);
    sqlite3_finalize(all_);
    sqlite3_close(db_);
  }
  SuggestFloor(const SuggestFloor&) = delete;
  SuggestFloor& operator=(const SuggestFloor&) = delete;

  bool Run(std::vector<db::SearchHistory>& out, unsigned uid, const std::string& prefix,
           int limit) {
    out.clear();
    sqlite3_stmt* st = all_;
    int n = 1;
    sqlite3_bind_int64(st, n++, uid);
    if (!prefix.empty()) {
      // Every prefix of the workload has a byte below 0xff to raise.
      std::string end = prefix;
      end.back() = static_cast<char>(end.back() + 1);
      st = range_;
      n = 1;
      sqlite3_bind_int64(st, n++, uid);
      sqlite3_bind_text(st, n++, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, n++, end.data(), static_cast<int>(end.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(st, n, limit);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      db::SearchHistory& rec = out.emplace_back();
      rec.id_ = sqlite3_column_int(st, 0);
      rec.uid_ = static_cast<unsigned>(sqlite3_column_int64(st, 1));
      rec.keyword_.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                          static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
      rec.create_time_ = sqlite3_column_int64(st, 3);
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* range_ = nullptr;
  sqlite3_stmt* all_ = nullptr;
};

// The median over rounds of each contender's time per call, in ns, the
// two taking turns round by round on one file; run in a process
// of its own per size, since the library's session stays on its file.
int SuggestSize(long rows) {
  SuggestPrefill(rows);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(std::string("library.db") + suffix);
  fs::copy_file(SuggestPath(rows), "library.db");
  db::SearchHistoryTable table;
  SuggestFloor floor("library.db");
  constexpr int kCalls = 20000;
  constexpr int kRounds = 15;
  const int limit = db::SearchHistoryTable::kDefaultSuggestions;
  std::vector<db::SearchHistory> a;
  std::vector<db::SearchHistory> b;
  // The same rows from both, every prefix.
  for (const char* prefix : kSuggestPrefixes) {
    if (!table.Suggest(a, kSuggestUser, prefix, limit) ||
        !floor.Run(b, kSuggestUser, prefix, limit) || a.size() != b.size() ||
        !std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
          return x.id_ == y.id_ && x.keyword_ == y.keyword_ && x.create_time_ == y.create_time_;
        })) {
      std::cerr << "bench: the library and the floor differ for '" << prefix << "'\n";
      return 1;
    }
  }
  const std::size_t prefixes = std::size(kSuggestPrefixes);
  // The thread's CPU time: the machine's other loads preempt the
  // contenders, and both read the file from memory.
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  auto time = [&](const std::function<void(const std::string&)>& call) {
    const double start = cpu();
    for (int i = 0; i < kCalls; ++i) call(kSuggestPrefixes[static_cast<std::size_t>(i) % prefixes]);
    return (cpu() - start) / kCalls;
  };
  std::vector<double> library;
  std::vector<double> bare;
  for (int r = 0; r < kRounds; ++r) {
    const auto lib = [&] {
      library.push_back(
          time([&](const std::string& p) { table.Suggest(a, kSuggestUser, p, limit); }));
    };
    const auto flo = [&] {
      bare.push_back(time([&](const std::string& p) { floor.Run(b, kSuggestUser, p, limit); }));
    };
    if (r % 2 == 0) {
      lib();
      flo();
    } else {
      flo();
      lib();
    }
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double l = median(library);
  const double f = median(bare);
  std::printf("suggest rows=%ld library=%.0f ns floor=%.0f ns ratio=%.3f\n", rows, l, f, l / f);
  return 0;
}

int Suggest(std::vector<long> sizes) {
  if (sizes.empty()) sizes = {1000, 10000, 100000, 1000000};
  std::fflush(stdout);
  for (const long rows : sizes) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      const int rc = SuggestSize(rows);
      std::fflush(stdout);
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tarnwick_bench

int main(int argc, char** argv) {
  using namespace tarnwick_bench;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The library's file sits in the working directory beside the others',
  // never on the build's default database.
  db::DBSession::SetDefaultPath("library.db");
  try {
    if (args.size() == 2 && args[0] == "prefill") {
      Prefill(std::stol(args[1]));
      return 0;
    }
    if (!args.empty() && args[0] == "check")
      return Check(args.size() > 1 ? std::stol(args[1]) : 1000);
    if (args.size() == 4 && args[0] == "callgrind") {
      return Callgrind(args[1], std::stol(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 1 && args[0] == "memory") return ListingMemory();
    if (!args.empty() && args[0] == "suggest") {
      std::vector<long> sizes;
      for (std::size_t i = 1; i < args.size(); ++i) sizes.push_back(std::stol(args[i]));
      return Suggest(sizes);
    }
    if (args.size() == 4 && args[0] == "disk") {
      return Disk(std::stol(args[1]), std::stoi(args[2]), std::stoi(args[3]));
    }
    if (args.size() >= 2 && args[0] == "wall") {
      std::string journal;
      std::vector<char*> rest = {argv[0]};
      for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--journal=", 0) == 0) {
          journal = a.substr(10);
        } else {
          rest.push_back(argv[i]);
        }
      }
      int n = static_cast<int>(rest.size());
      return Wall(std::stol(args[1]), journal, n, rest.data());
    }
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << '\n';
    return 1;
  }
  std::cerr << "usage: bench prefill ROWS | check [ROWS] | callgrind "
               "library|soci|sqlite|floor|floor-aa ROWS CALLS"
               " | wall ROWS [--journal=MODE] [benchmark flags] | disk ROWS ROUNDS CALLS | memory"
               " | suggest [ROWS...]\n";
  return 2;
}
