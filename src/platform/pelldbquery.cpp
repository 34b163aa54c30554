// libpelldbquery: SQL text built from identifiers and placeholders, run
// through SOCI's sqlite3 backend.
#include "platform/pelldbquery.h"

#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

namespace pelldbquery {

// SOCI's sqlite3 header declares SQLite's API in a namespace of its own.
using namespace sqlite_api;

namespace {

// ASCII letters, digits and '_', not starting with a digit; no locale.
bool IsIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The operators a condition may use.
constexpr std::string_view kOperators[] = {"=", "<>", "!=", "<", "<=", ">", ">="};

bool IsOperator(std::string_view op) {
  return std::find(std::begin(kOperators), std::end(kOperators), op) != std::end(kOperators);
}

// SOCI reports a statement that fails, and a row that it cannot convert,
// by throwing; the builder reports both as false with their text. The
// records' own tarnwick::Error passes through.
template <typename Step>
bool Guarded(std::string& error, Step&& step) {
  try {
    return step();
  } catch (const soci::soci_error& e) {
    error = e.get_error_message();
  } catch (const std::bad_cast&) {
    error = "a column holds a value of another type than the record reads";
  }
  return false;
}

// SOCI reads a column declared as one of these as a 32-bit int, keeping
// only the value's low bits.
bool ReadAsInt(const char* declared) {
  if (declared == nullptr) return false;
  std::string type;
  for (const char* c = declared; *c != '\0'; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (std::isspace(u)) continue;
    if (!std::isalnum(u)) break;
    type += static_cast<char>(std::tolower(u));
  }
  static constexpr std::string_view kIntTypes[] = {
      "boolean",  "int",     "integer",         "int2",       "mediumint",
      "smallint", "tinyint", "tinyintunsigned", "intunsigned"};
  for (std::string_view t : kIntTypes) {
    if (type == t) return true;
  }
  return false;
}

sqlite3_stmt* Handle(soci::statement& st) {
  return static_cast<soci::sqlite3_statement_backend*>(st.get_backend())->stmt_;
}

}  // namespace

// A statement as the session keeps it: prepared once, with the columns
// that SOCI reads as int, whose every value must fit.
struct PreparedStatement {
  explicit PreparedStatement(soci::session& sql) : statement(sql) {}

  // A row whose value SOCI would truncate fails instead of reading as
  // another row's: a stored id beyond 32 bits would otherwise name a row
  // of someone else. The statement still stands on the fetched row.
  void CheckFetchedRow() {
    sqlite3_stmt* const stmt = Handle(statement);
    // The declared types are read once per preparation: SQLite prepares the
    // statement again, at any step, when another connection changes the
    // schema.
    const int preparations = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (preparations != preparations_) {
      preparations_ = preparations;
      int_columns_.clear();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (ReadAsInt(sqlite3_column_decltype(stmt, i))) int_columns_.push_back(i);
      }
    }
    for (const int i : int_columns_) {
      if (sqlite3_column_type(stmt, i) != SQLITE_INTEGER) continue;
      const sqlite3_int64 value = sqlite3_column_int64(stmt, i);
      if (value >= INT_MIN && value <= INT_MAX) continue;
      throw soci::soci_error("Value outside of allowed range: column " +
                             std::string(sqlite3_column_name(stmt, i)) + " holds " +
                             std::to_string(value) + ", beyond a 32-bit integer.");
    }
  }

  soci::statement statement;

 private:
  int preparations_ = -1;
  std::vector<int> int_columns_;
};

Updatable::~Updatable() = default;
Insertable::~Insertable() = default;

// ---------------------------------------------------------------- Session

namespace {

// SQLite's own open creates a missing database file, and a file removed
// between a check and the open would come back empty: this file system
// opens the main database only when it exists, and every other file
// (journal, log, shared memory) as SQLite asks.
int OpenExisting(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                 int* out_flags) {
  sqlite3_vfs* const base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) flags &= ~SQLITE_OPEN_CREATE;
  return base->xOpen(base, name, file, flags, out_flags);
}

// The name of that file system, registered once per process beside the
// default one (which stays the default); nullptr if it cannot be.
const char* ExistingFilesVfs() {
  static const char* const name = []() -> const char* {
    static sqlite3_vfs vfs;
    if (sqlite3_initialize() != SQLITE_OK) return nullptr;
    sqlite3_vfs* const base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return nullptr;
    vfs = *base;
    vfs.pNext = nullptr;
    vfs.zName = "pelldbquery-existing";
    vfs.pAppData = base;
    vfs.xOpen = OpenExisting;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

sqlite3* Handle(soci::session& sql) {
  return static_cast<soci::sqlite3_session_backend*>(sql.get_backend())->conn_;
}

// SQLite's busy timeout sleeps in steps that grow to 100 ms, so a writer
// that has waited a while keeps losing the lock to those that came after
// it. Waiting in short steps gives every waiter the same chance.
struct BusyWait {
  std::chrono::steady_clock::time_point since;
};

int WaitBriefly(void* data, int attempt) {
  BusyWait& wait = *static_cast<BusyWait*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) wait.since = now;
  constexpr std::chrono::milliseconds kTimeout{int{Session::kBusyTimeoutMs}};  // by value
  if (now - wait.since >= kTimeout) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(attempt < 20 ? 500 : 2000));
  return 1;
}

Session::Failure Classify(int result, const std::string& path) {
  switch (result & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return Session::Failure::kNotADatabase;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Session::Failure::kLocked;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return Session::Failure::kPermission;
    case SQLITE_CANTOPEN: {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Session::Failure::kMissing
                                                   : Session::Failure::kPermission;
      }
      if (!S_ISREG(st.st_mode)) return Session::Failure::kNotADatabase;
      return ::access(path.c_str(), R_OK | W_OK) != 0 ? Session::Failure::kPermission
                                                      : Session::Failure::kOther;
    }
    default: return Session::Failure::kOther;
  }
}

}  // namespace

// The statements a connection has prepared, by their SQL text: preparing
// (SQLite's parse and SOCI's statement) is most of what a short statement
// costs. A statement is lent to one query at a time; when it comes back
// its bindings are released and it is reset, so that it holds no read
// transaction or lock between calls. SQLite prepares it again by itself
// when another connection changes the schema.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 32;

  explicit StatementCache(soci::session& sql) : sql_(sql) {}

  PreparedStatement& Lend(const std::string& sql) {
    ++clock_;
    for (Entry& e : entries_) {
      if (!e.lent && e.sql == sql) {
        e.lent = true;
        e.used = clock_;
        return *e.prepared;
      }
    }
    auto prepared = std::make_unique<PreparedStatement>(sql_);
    prepared->statement.alloc();
    prepared->statement.prepare(sql);  // a statement that fails to prepare is not kept
    entries_.push_back(Entry{sql, std::move(prepared), true, clock_});
    return *entries_.back().prepared;
  }

  // `broken`: the call failed, and the statement is dropped instead.
  void Return(PreparedStatement& p, bool broken) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&p](const Entry& e) { return e.prepared.get() == &p; });
    if (it == entries_.end()) return;
    p.statement.bind_clean_up();
    // SOCI resets it again before its next execution.
    sqlite3_reset(Handle(p.statement));
    it->lent = false;
    if (broken) entries_.erase(it);
    // Over capacity only while more than kCapacity are lent at once.
    while (entries_.size() > kCapacity) {
      auto oldest = entries_.end();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (!e->lent && (oldest == entries_.end() || e->used < oldest->used)) oldest = e;
      }
      if (oldest == entries_.end()) break;
      entries_.erase(oldest);
    }
  }

 private:
  struct Entry {
    std::string sql;
    std::unique_ptr<PreparedStatement> prepared;
    bool lent;
    unsigned long long used;  // clock_ when last lent
  };
  soci::session& sql_;
  std::vector<Entry> entries_;
  unsigned long long clock_ = 0;
};

// Members in this order: the statements are finalized before the session
// closes the connection.
struct Session::Connection {
  explicit Connection(const std::string& parameters)
      : sql(soci::sqlite3, parameters), statements(sql) {}
  soci::session sql;
  BusyWait busy;
  StatementCache statements;
};

Session::Session(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Session::Session(Failure failure, std::string error)
    : failure_(failure), error_(std::move(error)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Session Session::SQLite(const std::string& path) {
  // SQLite would open a private temporary database for an empty path.
  if (path.empty()) return Session(Failure::kMissing, "no database path");
  // A double quote cannot be passed through SOCI's connection string.
  if (path.find('"') != std::string::npos) {
    return Session(Failure::kOther, "a database path may not hold a double quote");
  }
  const char* const vfs = ExistingFilesVfs();
  if (vfs == nullptr) return Session(Failure::kOther, "SQLite cannot be initialised");
  try {
    auto connection = std::make_unique<Connection>("db=\"" + path + "\" vfs=" + vfs);
    sqlite3* const handle = Handle(connection->sql);
    sqlite3_busy_handler(handle, WaitBriefly, &connection->busy);
    // Opening is lazy in SQLite: reading the schema proves that the file
    // is a database that this process can read.
    int tables = 0;
    connection->sql << "SELECT COUNT(*) FROM sqlite_master", soci::into(tables);
    // Behind a long reader the log cannot be reset and grows; once it can
    // be, it goes back to this size instead of keeping its largest.
    connection->sql << "PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit);
    return Session(std::move(connection));
  } catch (const soci::sqlite3_soci_error& e) {
    return Session(Classify(e.result(), path), e.get_error_message());
  } catch (const soci::soci_error& e) {
    return Session(Failure::kOther, e.get_error_message());
  }
}

bool Session::Good() const { return connection_ != nullptr; }

void Session::Disconnect() { connection_.reset(); }

soci::session& Session::Backend() const { return connection_->sql; }

PreparedStatement& Session::Lend(const std::string& sql) const {
  return connection_->statements.Lend(sql);
}

void Session::Return(PreparedStatement& statement, bool broken) const {
  if (connection_ != nullptr) connection_->statements.Return(statement, broken);
}

// ------------------------------------------------------------ Transaction

Transaction::~Transaction() { Rollback(); }

bool Transaction::Run(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(Handle(session_.Backend()), sql, nullptr, nullptr, &message) == SQLITE_OK) {
    return true;
  }
  error_ = message != nullptr ? message : sqlite3_errmsg(Handle(session_.Backend()));
  sqlite3_free(message);
  return false;
}

bool Transaction::Begin() {
  error_.clear();
  if (!session_.Good()) {
    error_ = "the database session is not connected";
    return false;
  }
  if (sqlite3_get_autocommit(Handle(session_.Backend())) != 0) {
    if (!Run("BEGIN IMMEDIATE")) return false;
    state_ = State::kBegun;
  } else {
    // Inside the caller's transaction, which decides when the lock is
    // taken and when the changes become durable.
    if (!Run("SAVEPOINT pelldbquery_operation")) return false;
    state_ = State::kSavepoint;
  }
  return true;
}

bool Transaction::Commit() {
  const bool ok = state_ == State::kBegun       ? Run("COMMIT")
                  : state_ == State::kSavepoint ? Run("RELEASE pelldbquery_operation")
                                                : false;
  if (ok) {
    state_ = State::kDone;
  } else {
    if (error_.empty()) error_ = "no transaction to commit";
    Rollback();
  }
  return ok;
}

void Transaction::Rollback() {
  const State state = std::exchange(state_, State::kDone);
  if (state != State::kBegun && state != State::kSavepoint) return;
  if (!session_.Good()) return;
  sqlite3* const handle = Handle(session_.Backend());
  // A failed statement may have ended the transaction already (a full
  // disk, an I/O error): then there is nothing left to roll back.
  if (sqlite3_get_autocommit(handle) != 0) return;
  const char* const sql = state == State::kBegun ? "ROLLBACK"
                                                 : "ROLLBACK TO pelldbquery_operation; "
                                                   "RELEASE pelldbquery_operation";
  sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
}

// -------------------------------------------------------------- Condition

Condition Condition::Test(std::string_view column, std::string_view op) {
  Condition c;
  if (!IsIdentifier(column)) {
    c.error_.append("invalid column name '").append(column).append("'");
  } else if (!IsOperator(op)) {
    c.error_.append("invalid operator '").append(op).append("'");
  } else {
    c.sql_.append(column).append(" ").append(op).append(" ?");
  }
  return c;
}

Condition Condition::operator&&(const Condition& other) const& { return Condition(*this) && other; }

Condition Condition::operator&&(const Condition& other) && {
  if (&other == this) return std::move(*this) && Condition(other);  // joined with itself
  if (!error_.empty() || other.Empty()) return std::move(*this);
  if (!other.error_.empty() || Empty()) return other;
  sql_.append(" AND ").append(other.sql_);
  values_.insert(values_.end(), other.values_.begin(), other.values_.end());
  return std::move(*this);
}

// ------------------------------------------------------------------ Query

Query::Query(const Session& session, const std::string& table) : session_(session), table_(table) {
  if (!IsIdentifier(table)) Refuse("invalid table name '" + table + "'");
}

Query::~Query() { Release(false); }

void Query::Release(bool broken) {
  if (statement_ == nullptr) return;
  session_.Return(*statement_, broken);
  statement_ = nullptr;
}

void Query::Refuse(const std::string& why) {
  if (refusal_.empty()) refusal_ = why;
}

void Query::CheckColumn(std::string_view column) {
  if (!IsIdentifier(column)) Refuse("invalid column name '" + std::string(column) + "'");
}

void Query::BindValue(soci::statement& st, const Value& value) {
  std::visit([&st](const auto& v) { st.exchange(soci::use(v)); }, value);
}

void Query::BindValues(soci::statement& st, const ValueList& values) {
  for (std::size_t i = 0; i < values.size(); ++i) BindValue(st, values[i]);
}

bool Query::Execute() { return Run(true); }

bool Query::Run(bool fetch_first) {
  Release(false);
  error_.clear();
  if (!refusal_.empty()) {
    error_ = refusal_;
    return false;
  }
  if (!session_.Good()) {
    error_ = "the database session is not connected";
    return false;
  }
  std::string sql;
  sql.reserve(128);  // one allocation for the statements the library builds
  BuildSql(sql);
  const bool ok = Guarded(error_, [&] {
    statement_ = &session_.Lend(sql);
    soci::statement& st = statement_->statement;
    // Bound after preparing: a statement that cannot be prepared never
    // converts its record (see InsertQuery::Bind).
    Bind(st);
    st.define_and_bind();
    if (st.execute(fetch_first)) statement_->CheckFetchedRow();
    return true;
  });
  if (!ok) Release(true);
  return ok;
}

// ------------------------------------------------------- ConditionalQuery

ConditionalQuery& ConditionalQuery::Where(const Condition& cond) {
  if (!cond.Error().empty()) Refuse(std::string(cond.Error()));
  where_ = cond;
  return *this;
}

ConditionalQuery& ConditionalQuery::Where(Condition&& cond) {
  if (!cond.Error().empty()) Refuse(std::string(cond.Error()));
  where_ = std::move(cond);
  return *this;
}

void ConditionalQuery::AppendWhere(std::string& sql) const {
  if (where_.Empty()) return;
  sql.append(" WHERE ").append(where_.Sql());
}

// ------------------------------------------------------------- SelectBase

// Out of line, so that every build emits the vtable here, once.
SelectBase::~SelectBase() = default;

SelectBase& SelectBase::Limit(int count) {
  limit_ = count;
  return *this;
}

SelectBase& SelectBase::Offset(int count) {
  offset_ = count;
  return *this;
}

// ------------------------------------------------------------ SelectQuery

SelectQuery::SelectQuery(const Session& session, const std::string& table)
    : SelectBase(session, table) {}

SelectQuery::~SelectQuery() = default;

SelectQuery& SelectQuery::OrderBy(std::string_view column, Order order) {
  CheckColumn(column);
  order_by_ = column;
  order_ = order;
  return *this;
}

SelectQuery& SelectQuery::Into(std::string_view expression, int& dest) {
  if (expression != "COUNT(*)" && !IsIdentifier(expression)) {
    Refuse("invalid column expression '" + std::string(expression) + "'");
  }
  if (!columns_.empty()) columns_ += ", ";
  columns_ += expression;
  soci::indicator& ind = indicators_.emplace_back(soci::i_ok);
  binders_.emplace_back([&dest, &ind](soci::statement& st) { st.exchange(soci::into(dest, ind)); });
  return *this;
}

bool SelectQuery::ExecuteWithoutPreFetch() { return Run(false); }

bool SelectQuery::Fetch() {
  if (!statement_) return false;
  const bool fetched = Guarded(error_, [this] {
    if (!statement_->statement.fetch()) return false;
    statement_->CheckFetchedRow();
    return true;
  });
  if (!fetched) Release(!error_.empty());
  return fetched;
}

void SelectQuery::BuildSql(std::string& sql) const {
  sql.append("SELECT ").append(columns_.empty() ? "*" : columns_).append(" FROM ").append(table_);
  AppendWhere(sql);
  if (!order_by_.empty()) {
    sql.append(" ORDER BY ").append(order_by_).append(order_ == kDescending ? " DESC" : " ASC");
  }
  // SQLite takes an offset only after a limit; -1 means no limit.
  if (limit_ >= 0) {
    sql.append(" LIMIT ?");
  } else if (offset_ >= 0) {
    sql.append(" LIMIT -1");
  }
  if (offset_ >= 0) sql.append(" OFFSET ?");
}

void SelectQuery::Bind(soci::statement& st) {
  for (const auto& bind : binders_) bind(st);
  BindValues(st, where_.Values());
  if (limit_ >= 0) st.exchange(soci::use(limit_));
  if (offset_ >= 0) st.exchange(soci::use(offset_));
}

// ------------------------------------------------------------ InsertQuery

InsertQuery::InsertQuery(const Session& session, const std::string& table)
    : Query(session, table) {}

InsertQuery::~InsertQuery() {
  // Releasing the statement's bindings reads values_.
  Release(false);
}

InsertQuery& InsertQuery::SetInsertAll(const std::vector<std::string>& columns) {
  return SetInsertAll(std::vector<std::string>(columns));
}

InsertQuery& InsertQuery::SetInsertAll(std::vector<std::string>&& columns) {
  for (const std::string& column : columns) CheckColumn(column);
  columns_ = std::move(columns);
  return *this;
}

void InsertQuery::BuildSql(std::string& sql) const {
  std::string names;
  std::string placeholders;
  for (const std::string& column : columns_) {
    names.append(names.empty() ? "" : ", ").append(column);
    placeholders.append(placeholders.empty() ? ":" : ", :").append(column);
  }
  sql.append("INSERT INTO ").append(table_).append(" (").append(names).append(") VALUES (");
  sql.append(placeholders).append(")");
}

void InsertQuery::Bind(soci::statement& st) {
  if (columns_.empty() || convert_ == nullptr) {
    throw soci::soci_error("an insert needs its columns and a record to take their values from");
  }
  values_ = std::make_unique<soci::values>();
  soci::indicator ind = soci::i_ok;
  try {
    convert_(record_, *values_, ind);
  } catch (...) {
    // soci::values frees what set() made only once a statement has taken
    // it: binding hands the values the statement refers to over to it and
    // keeps the others as unused, which the use of the whole frees when the
    // statement is destroyed. The statement never runs.
    st.bind(*values_);
    st.exchange(soci::use(*values_));
    throw;
  }
  st.exchange(soci::use(*values_));
}

// ------------------------------------------------------------ UpdateQuery

UpdateQuery::UpdateQuery(const Session& session, const std::string& table)
    : ConditionalQuery(session, table) {}

UpdateQuery::~UpdateQuery() = default;

UpdateQuery& UpdateQuery::SetValue(std::string_view column, Value&& value) {
  CheckColumn(column);
  set_.emplace_back(column, std::move(value));
  return *this;
}

void UpdateQuery::BuildSql(std::string& sql) const {
  sql.append("UPDATE ").append(table_).append(" SET ");
  for (std::size_t i = 0; i < set_.size(); ++i) {
    sql.append(i > 0 ? ", " : "").append(set_[i].column).append(" = ?");
  }
  AppendWhere(sql);
}

void UpdateQuery::Bind(soci::statement& st) {
  if (set_.size() == 0) throw soci::soci_error("an update needs at least one column to set");
  for (std::size_t i = 0; i < set_.size(); ++i) BindValue(st, set_[i].value);
  BindValues(st, where_.Values());
}

// ------------------------------------------------------------ DeleteQuery

DeleteQuery::DeleteQuery(const Session& session, const std::string& table)
    : ConditionalQuery(session, table) {}

DeleteQuery::~DeleteQuery() = default;

void DeleteQuery::BuildSql(std::string& sql) const {
  sql.append("DELETE FROM ").append(table_);
  AppendWhere(sql);
}

void DeleteQuery::Bind(soci::statement& st) { BindValues(st, where_.Values()); }

}  // namespace pelldbquery
