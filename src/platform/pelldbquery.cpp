// libpelldbquery: SQL text built from identifiers and placeholders, run
// through SOCI's sqlite3 backend.
#include "platform/pelldbquery.h"

#include <string_view>

#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>

#include <typeinfo>

namespace pelldbquery {
namespace {

// Seconds a statement waits for another connection's lock before it fails
// as busy: the package's processes share one file.
constexpr int kBusyTimeoutSeconds = 5;

// ASCII letters, digits and '_', not starting with a digit; no locale.
bool IsIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

bool IsKnownOperator(std::string_view op) {
  static const char* const kOperators[] = {"=", "<>", "!=", "<", "<=", ">", ">="};
  for (const char* known : kOperators) {
    if (op == known) return true;
  }
  return false;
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

}  // namespace

Updatable::~Updatable() = default;
Insertable::~Insertable() = default;

// ---------------------------------------------------------------- Session

Session::Session(std::unique_ptr<soci::session> sql) : sql_(std::move(sql)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Session Session::SQLite(const std::string& path) {
  // SQLite would create a missing file: refuse instead, since an empty file
  // without the package's schema is no database of the package. A double
  // quote cannot be passed through SOCI's connection string.
  struct stat st;
  if (path.find('"') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Session(nullptr);
  }
  try {
    auto sql = std::make_unique<soci::session>(
        soci::sqlite3, "db=\"" + path + "\" timeout=" + std::to_string(kBusyTimeoutSeconds));
    // Opening is lazy in SQLite: reading the schema proves that the file
    // is a database that this process can read.
    int tables = 0;
    *sql << "SELECT COUNT(*) FROM sqlite_master", soci::into(tables);
    return Session(std::move(sql));
  } catch (const soci::soci_error&) {
    return Session(nullptr);
  }
}

bool Session::Good() const { return sql_ != nullptr; }

void Session::Disconnect() { sql_.reset(); }

// -------------------------------------------------------------- ValueList

void ValueList::push_back(Value value) {
  if (size_ < kHeld) {
    held_[size_++] = std::move(value);
    return;
  }
  if (spill_.empty()) {
    spill_.reserve(size_ + 1);
    for (Value& held : held_) spill_.push_back(std::move(held));
  }
  spill_.push_back(std::move(value));
  ++size_;
}

// -------------------------------------------------------------- Condition

Condition Condition::Make(std::string_view column, std::string_view op, Value value) {
  Condition c;
  if (!IsIdentifier(column)) {
    c.error_.append("invalid column name '").append(column).append("'");
  } else if (!IsKnownOperator(op)) {
    c.error_.append("invalid operator '").append(op).append("'");
  } else {
    c.sql_.append(column).append(1, ' ').append(op).append(" ?");
    c.values_.push_back(std::move(value));
  }
  return c;
}

Condition Condition::operator&&(const Condition& other) const& {
  if (sql_.empty() && error_.empty()) return other;  // Null() && other
  return Condition(*this) && other;
}

Condition Condition::operator&&(const Condition& other) && {
  if (error_.empty()) error_ = other.error_;
  if (!other.sql_.empty()) {
    if (!sql_.empty()) sql_ += " AND ";
    sql_ += other.sql_;
    for (const Value& value : other.values_) values_.push_back(value);
  }
  return std::move(*this);
}

// ------------------------------------------------------------------ Query

Query::Query(const Session& session, const std::string& table) : session_(session), table_(table) {
  if (!IsIdentifier(table)) Refuse("invalid table name '" + table + "'");
}

Query::~Query() = default;

void Query::Refuse(const std::string& why) {
  if (refusal_.empty()) refusal_ = why;
}

void Query::BindValues(soci::statement& st, const Value* begin, const Value* end) {
  for (const Value* value = begin; value != end; ++value) {
    std::visit([&st](const auto& v) { st.exchange(soci::use(v)); }, *value);
  }
}

bool Query::Execute() { return Run(true); }

bool Query::Run(bool fetch_first) {
  statement_.reset();
  error_.clear();
  if (!refusal_.empty()) {
    error_ = refusal_;
    return false;
  }
  if (!session_.Good()) {
    error_ = "the database session is not connected";
    return false;
  }
  // One buffer per thread: the text is built for every call, and SOCI
  // keeps its own copy.
  thread_local std::string sql;
  sql.clear();
  BuildSql(sql);
  const bool ok = Guarded(error_, [&] {
    soci::statement& st = statement_.emplace(session_.Backend());
    st.alloc();
    st.prepare(sql);
    // Bound after preparing: a statement that cannot be prepared never
    // converts its record (see InsertQuery::Bind).
    Bind(st);
    st.define_and_bind();
    st.execute(fetch_first);
    return true;
  });
  if (!ok) statement_.reset();
  return ok;
}

// ------------------------------------------------------- ConditionalQuery

ConditionalQuery& ConditionalQuery::Where(Condition cond) {
  if (!cond.Error().empty()) Refuse(cond.Error());
  where_ = std::move(cond);
  return *this;
}

void ConditionalQuery::AppendWhere(std::string& sql) const {
  if (where_.Sql().empty()) return;
  sql += " WHERE ";
  sql += where_.Sql();
}

// ------------------------------------------------------------- SelectBase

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

SelectQuery& SelectQuery::OrderBy(const std::string& column, Order order) {
  if (!IsIdentifier(column)) Refuse("invalid column name '" + column + "'");
  order_by_ = column;
  order_ = order;
  return *this;
}

SelectQuery& SelectQuery::Into(const std::string& expression, int& dest) {
  if (expression != "COUNT(*)" && !IsIdentifier(expression)) {
    Refuse("invalid column expression '" + expression + "'");
  }
  if (!columns_.empty()) columns_ += ", ";
  columns_ += expression;
  if (target_count_ == kMaxDestinations) {
    Refuse("too many destinations");
    return *this;
  }
  // The destination and its indicator travel together as one target.
  IntTarget& target = targets_[target_count_++];
  target = IntTarget{&dest, soci::i_ok};
  AddBinder({&AttachInt, &target});
  return *this;
}

void SelectQuery::AddBinder(Binder binder) {
  if (binder_count_ == kMaxDestinations) {
    Refuse("too many destinations");
    return;
  }
  binders_[binder_count_++] = binder;
}

void SelectQuery::AttachInt(soci::statement& st, void* target) {
  IntTarget& t = *static_cast<IntTarget*>(target);
  st.exchange(soci::into(*t.dest, t.ind));
}

bool SelectQuery::ExecuteWithoutPreFetch() { return Run(false); }

bool SelectQuery::Fetch() {
  if (!statement_) return false;
  const bool fetched = Guarded(error_, [this] { return statement_->fetch(); });
  if (!fetched) statement_.reset();
  return fetched;
}

void SelectQuery::BuildSql(std::string& sql) const {
  sql += "SELECT ";
  sql += columns_.empty() ? std::string_view("*") : std::string_view(columns_);
  sql += " FROM ";
  sql += table_;
  AppendWhere(sql);
  if (!order_by_.empty()) {
    sql += " ORDER BY ";
    sql += order_by_;
    sql += order_ == kDescending ? " DESC" : " ASC";
  }
  // SQLite takes an offset only after a limit; -1 means no limit.
  if (limit_ >= 0) {
    sql += " LIMIT ?";
  } else if (offset_ >= 0) {
    sql += " LIMIT -1";
  }
  if (offset_ >= 0) sql += " OFFSET ?";
}

void SelectQuery::Bind(soci::statement& st) {
  for (int i = 0; i < binder_count_; ++i) binders_[i](st);
  BindValues(st, where_.Values());
  if (limit_ >= 0) st.exchange(soci::use(limit_));
  if (offset_ >= 0) st.exchange(soci::use(offset_));
}

// ------------------------------------------------------------ InsertQuery

InsertQuery::InsertQuery(const Session& session, const std::string& table)
    : Query(session, table) {}

InsertQuery::~InsertQuery() {
  // The statement's clean-up reads values_.
  statement_.reset();
}

InsertQuery& InsertQuery::SetInsertAll(const std::vector<std::string>& columns) {
  for (const std::string& column : columns) {
    if (!IsIdentifier(column)) Refuse("invalid column name '" + column + "'");
  }
  columns_ = columns;
  return *this;
}

void InsertQuery::BuildSql(std::string& sql) const {
  sql.append("INSERT INTO ").append(table_).append(" (");
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columns_[i];
  }
  sql += ") VALUES (";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) sql += ", ";
    sql.append(1, ':').append(columns_[i]);
  }
  sql += ')';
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

UpdateQuery& UpdateQuery::SetValue(const std::string& column, Value value) {
  if (!IsIdentifier(column)) Refuse("invalid column name '" + column + "'");
  set_columns_.push_back(column);
  set_values_.push_back(std::move(value));
  return *this;
}

void UpdateQuery::BuildSql(std::string& sql) const {
  sql.append("UPDATE ").append(table_).append(" SET ");
  for (std::size_t i = 0; i < set_columns_.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += set_columns_[i];
    sql += " = ?";
  }
  AppendWhere(sql);
}

void UpdateQuery::Bind(soci::statement& st) {
  if (set_columns_.empty()) throw soci::soci_error("an update needs at least one column to set");
  BindValues(st, set_values_.data(), set_values_.data() + set_values_.size());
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
