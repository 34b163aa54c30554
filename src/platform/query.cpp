// The queries: SQL text built from identifiers and placeholders, run on a
// statement the connection keeps, through SQLite's API (the direct path)
// or SOCI's sqlite3 backend.
#include <algorithm>
#include <atomic>
#include <string_view>

#include "connection.h"
#include "soci_exchange.h"

namespace pelldbquery {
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

// A call's end, for a query of either kind: the statement back to its
// connection's cache (`broken`: dropped) and the session's lock released.
// A connection the parent used before it forked is not this process's to
// give anything back to.
void GiveBack(Session::Connection*& connection, std::unique_lock<SessionLock>& lock,
              PreparedStatement*& statement, bool broken) {
  if (connection == nullptr) return;
  if (connection->Inherited()) {
    lock.release();
  } else {
    if (statement != nullptr) connection->statements.Return(*statement, broken);
    lock.unlock();
  }
  statement = nullptr;
  connection = nullptr;
}

// The builder's own step: true on a row, which is checked before anything
// reads it, as on SOCI's path (a row refused reaches no destination);
// throws soci::soci_error, in SOCI's words, when the step fails.
// `first_step` names the step in them, the later ones are SOCI's fetches.
bool StepChecked(PreparedStatement& p, sqlite3* db, const char*& first_step) {
  const int rc = sqlite3_step(Handle(p.statement));
  const char* step = first_step;
  first_step = "loadRS";
  if (rc == SQLITE_DONE) {
    p.ended = true;
    return false;
  }
  if (rc != SQLITE_ROW) throw soci_exchange::StepFailure(step, db);
  p.CheckFetchedRow();
  return true;
}

// Where `reader`'s columns are in the row `p` stands on. SQLite may have
// prepared the statement again for this step, after another program
// declared the table anew: the row is read as it is declared now, or fails
// when only SOCI could read it.
const std::vector<int>& PositionsNow(PreparedStatement& p, const RowReader& reader) {
  const std::vector<int>* const positions = p.Positions(reader);
  if (positions == nullptr) {
    throw soci::soci_error("the table's columns changed while the statement ran");
  }
  return *positions;
}

}  // namespace

Updatable::~Updatable() = default;
Insertable::~Insertable() = default;
RowReader::~RowReader() = default;

// As SOCI binds them (soci_exchange.h).
void DirectBinding::Bind(const Value& value) { soci_exchange::Bind(st_, next_++, value); }

void DirectBinding::Bind(int value) { soci_exchange::Bind(st_, next_++, value); }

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

void Query::Release(bool broken) { GiveBack(connection_, lock_, statement_, broken); }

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
  changes_ = 0;
  if (!refusal_.empty()) {
    error_ = refusal_;
    return false;
  }
  // Held until the statement is released, all its fetches included.
  connection_ = session_.Lock(lock_, error_);
  if (connection_ == nullptr) return false;
  std::string sql;
  sql.reserve(128);  // one allocation for the statements the library builds
  BuildSql(sql);
  const bool ok = soci_exchange::Guarded(error_, [&] {
    statement_ = &connection_->statements.Lend(sql);
    soci::statement& st = statement_->statement;
    // Bound after preparing: a statement that cannot be prepared never
    // converts its record (see InsertQuery::Bind).
    DirectBinding binding(*statement_, Handle(st));
    statement_->direct = BindDirect(binding);
    if (statement_->direct) {
      // A statement with no parameter is run by SOCI's fetch, which names
      // itself in its errors.
      first_step_ = binding.Count() > 0 ? "loadOne" : "loadRS";
      if (fetch_first) StepDirect();
      return true;
    }
    Bind(st);
    st.define_and_bind();
    if (st.execute(fetch_first)) {
      statement_->CheckFetchedRow();
      ReadRow();
    }
    return true;
  });
  if (!ok) {
    Release(true);
    return false;
  }
  if (sqlite3_stmt_readonly(Handle(statement_->statement)) == 0) {
    changes_ = sqlite3_changes(Handle(connection_->sql));
  }
  return true;
}

bool Query::StepDirect() {
  if (!StepChecked(*statement_, Handle(connection_->sql), first_step_)) return false;
  ReadRow();
  return true;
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

void ConditionalQuery::BindWhere(DirectBinding& binding) const {
  for (const Value& v : where_.Values()) binding.Bind(v);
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

SelectQuery::~SelectQuery() {
  // Releasing the statement's bindings reads row_.
  Release(false);
}

SelectQuery& SelectQuery::OrderBy(std::string_view column, Order order) {
  CheckColumn(column);
  order_by_ = column;
  order_ = order;
  return *this;
}

SelectQuery& SelectQuery::ThenBy(std::string_view column, Order order) {
  if (order_by_.empty()) {
    Refuse("ThenBy('" + std::string(column) + "') without OrderBy()");
    return *this;
  }
  CheckColumn(column);
  // The clause so far becomes the text before the last column, whose
  // direction the SQL text takes from order_ as OrderBy's does.
  order_by_.append(order_ == kDescending ? " DESC, " : " ASC, ").append(column);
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
  ints_.push_back(&dest);
  return *this;
}

bool SelectQuery::ExecuteWithoutPreFetch() { return Run(false); }

bool SelectQuery::Fetch() {
  if (!statement_) return false;
  // Run to its end in Execute(): another step would run it again from the
  // start, and read rows written since.
  if (statement_->direct && statement_->ended) {
    Release(false);
    return false;
  }
  const bool fetched = soci_exchange::Guarded(error_, [this] {
    if (statement_->direct) return StepDirect();
    if (!statement_->statement.fetch()) return false;
    statement_->CheckFetchedRow();
    ReadRow();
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

bool SelectQuery::BindDirect(DirectBinding& binding) {
  if (through_soci_ || (reader_ != nullptr && !ints_.empty())) return false;
  positions_ = nullptr;
  if (reader_ != nullptr) {
    positions_ = binding.Prepared().Positions(*reader_);
    if (positions_ == nullptr) return false;
  }
  BindWhere(binding);
  if (limit_ >= 0) binding.Bind(limit_);
  if (offset_ >= 0) binding.Bind(offset_);
  return true;
}

void SelectQuery::ReadRow() {
  if (!statement_->direct) {
    if (from_base_ != nullptr) from_base_(*row_, record_);
    return;
  }
  sqlite3_stmt* const st = Handle(statement_->statement);
  if (reader_ != nullptr) {
    positions_ = &PositionsNow(*statement_, *reader_);
    for (std::size_t i = 0; i < positions_->size(); ++i) {
      reader_->Read(i, Cell(st, (*positions_)[i]));
    }
    return;
  }
  // Into(expression, dest): a NULL leaves the destination alone.
  for (std::size_t i = 0; i < ints_.size(); ++i) {
    const int column = static_cast<int>(i);
    if (sqlite3_column_type(st, column) != SQLITE_NULL) *ints_[i] = sqlite3_column_int(st, column);
  }
}

void SelectQuery::Bind(soci::statement& st) {
  if (from_base_ != nullptr) {
    // A fresh one per execution: SOCI's release of the bindings frees the
    // row it made.
    row_ = std::make_unique<soci::values>();
    st.exchange(soci::into(*row_));
  }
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

bool InsertQuery::Execute() {
  inserted_id_ = 0;
  if (!Query::Execute()) return false;
  // Still under the session's lock: the statement is lent until released.
  inserted_id_ = sqlite3_last_insert_rowid(Handle(connection_->sql));
  return true;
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

bool InsertQuery::BindDirect(DirectBinding& binding) {
  if (!direct_) return false;
  // Written after preparing, as Bind converts: a statement that cannot be
  // prepared never asks the record for its values.
  if (!columns_.empty() && write_ != nullptr) write_(record_, direct_values_);
  if (columns_.empty() || direct_values_.size() != columns_.size()) {
    throw soci::soci_error("an insert needs its columns and a value for each of them");
  }
  for (const Value& v : direct_values_) binding.Bind(v);
  return true;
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

bool UpdateQuery::BindDirect(DirectBinding& binding) {
  if (set_.size() == 0) throw soci::soci_error("an update needs at least one column to set");
  for (const Assignment& a : set_) binding.Bind(a.value);
  BindWhere(binding);
  return true;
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

bool DeleteQuery::BindDirect(DirectBinding& binding) {
  BindWhere(binding);
  return true;
}

// ------------------------------------------------------------------- Plan

namespace {
std::atomic<unsigned> last_plan_number{0};
}  // namespace

Plan::Plan(std::string_view head, std::string_view tail)
    : head_(head), tail_(tail), number_(last_plan_number.fetch_add(1) + 1) {}

std::string Plan::Sql(const std::string& table) const { return head_ + table + tail_; }

// ----------------------------------------------------------- PlannedQuery

// What Query::Run and the select's binding and reading do, for a statement
// found by its plan: the same order of checks, the same paths and texts.
PlannedQuery::PlannedQuery(const Session& session, const Plan& plan, const std::string& table)
    : session_(session), plan_(plan), table_(table) {}

PlannedQuery::~PlannedQuery() {
  // Releasing the statement's bindings reads row_.
  Release(false);
}

void PlannedQuery::Release(bool broken) { GiveBack(connection_, lock_, statement_, broken); }

bool PlannedQuery::Execute() {
  Release(false);
  error_.clear();
  changes_ = 0;
  inserted_id_ = 0;
  connection_ = session_.Lock(lock_, error_);
  if (connection_ == nullptr) return false;
  StatementCache& cache = connection_->statements;
  statement_ = cache.Find(plan_, table_);
  // A table's name is checked before its statement is first prepared: a
  // kept statement passed.
  if (statement_ == nullptr && !IsIdentifier(table_)) {
    error_ = "invalid table name '" + table_ + "'";
    Release(false);
    return false;
  }
  const bool ok = soci_exchange::Guarded(error_, [&] {
    if (statement_ == nullptr) statement_ = &cache.Lend(plan_, table_);
    soci::statement& st = statement_->statement;
    positions_ = reader_ != nullptr ? statement_->Positions(*reader_) : nullptr;
    // A table declared otherwise than SOCI reads it is read by SOCI.
    statement_->direct = reader_ == nullptr || positions_ != nullptr;
    if (statement_->direct) {
      DirectBinding binding(*statement_, Handle(st));
      for (const Value& v : values_) binding.Bind(v);
      first_step_ = binding.Count() > 0 ? "loadOne" : "loadRS";
      Step();
      return true;
    }
    // As SelectQuery::Bind: a fresh row per execution, which SOCI's release
    // of the bindings frees.
    row_ = std::make_unique<soci::values>();
    st.exchange(soci::into(*row_));
    for (const Value& v : values_) {
      std::visit([&st](const auto& value) { st.exchange(soci::use(value)); }, v);
    }
    st.define_and_bind();
    if (st.execute(true)) {
      statement_->CheckFetchedRow();
      ReadRow();
    }
    return true;
  });
  if (!ok) {
    Release(true);
    return false;
  }
  sqlite3* const db = Handle(connection_->sql);
  if (sqlite3_stmt_readonly(Handle(statement_->statement)) == 0) {
    changes_ = sqlite3_changes(db);
    inserted_id_ = sqlite3_last_insert_rowid(db);
  }
  return true;
}

bool PlannedQuery::Step() {
  if (!StepChecked(*statement_, Handle(connection_->sql), first_step_)) return false;
  ReadRow();
  return true;
}

bool PlannedQuery::Fetch() {
  if (statement_ == nullptr) return false;
  // Run to its end in Execute(): another step would run it again from the
  // start, a write twice.
  if (statement_->direct && statement_->ended) {
    Release(false);
    return false;
  }
  const bool fetched = soci_exchange::Guarded(error_, [this] {
    if (statement_->direct) return Step();
    if (!statement_->statement.fetch()) return false;
    statement_->CheckFetchedRow();
    ReadRow();
    return true;
  });
  if (!fetched) Release(!error_.empty());
  return fetched;
}

void PlannedQuery::ReadRow() {
  if (!statement_->direct) {
    if (from_base_ != nullptr) from_base_(*row_, record_);
    return;
  }
  sqlite3_stmt* const st = Handle(statement_->statement);
  if (reader_ != nullptr) {
    positions_ = &PositionsNow(*statement_, *reader_);
    for (std::size_t i = 0; i < positions_->size(); ++i) {
      reader_->Read(i, Cell(st, (*positions_)[i]));
    }
    return;
  }
  if (int_ != nullptr && sqlite3_column_type(st, 0) != SQLITE_NULL) {
    *int_ = sqlite3_column_int(st, 0);
  }
}

}  // namespace pelldbquery
