// libpelldbquery: SQL text built from identifiers and placeholders, run
// through SOCI's sqlite3 backend.
#include "platform/pelldbquery.h"

#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string_view>
#include <typeinfo>

namespace pelldbquery {
namespace {

// Seconds a statement waits for another connection's lock before it fails
// as busy: the package's processes share one file.
constexpr int kBusyTimeoutSeconds = 5;

// ASCII letters, digits and '_', not starting with a digit; no locale.
// A table, since every query checks its table and each of its columns.
constexpr struct IdentifierChars {
  constexpr IdentifierChars() : allowed() {
    for (int c = 'a'; c <= 'z'; ++c) allowed[c] = allowed[c - 'a' + 'A'] = true;
    for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
    allowed[static_cast<unsigned char>('_')] = true;
  }
  bool allowed[256];
} kIdentifierChars;

bool IsIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    if (!kIdentifierChars.allowed[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// The operators a condition may use; a test stores its operator's index.
constexpr std::string_view kOperators[] = {"=", "<>", "!=", "<", "<=", ">", ">="};
constexpr int kOperatorCount = sizeof(kOperators) / sizeof(kOperators[0]);
// What follows a test's column in the SQL text, by operator.
constexpr std::string_view kOperatorSql[kOperatorCount] = {" = ?",  " <> ?", " != ?", " < ?",
                                                           " <= ?", " > ?",  " >= ?"};

// The index of `op` in kOperators, or -1.
int OperatorIndex(std::string_view op) {
  if (op.size() == 1 && op[0] == '=') return 0;  // nearly every test
  for (int i = 1; i < kOperatorCount; ++i) {
    if (op == kOperators[i]) return i;
  }
  return -1;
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

// The text of one statement. It is written for every call, so it is
// gathered in room on the stack and handed to SOCI (which takes its own
// copy) in a string that each thread keeps; only a text longer than the
// room goes to the heap.
class SqlText {
 public:
  SqlText() = default;
  SqlText(const SqlText&) = delete;
  SqlText& operator=(const SqlText&) = delete;

  SqlText& operator<<(std::string_view piece) {
    if (piece.size() <= kRoom - size_) {
      std::memcpy(room_ + size_, piece.data(), piece.size());
      size_ += piece.size();
    } else {
      Spill(piece);
    }
    return *this;
  }

  // The whole text.
  const std::string& Finish() {
    if (!long_.empty()) return long_;
    thread_local std::string text;
    text.assign(room_, size_);
    return text;
  }

 private:
  void Spill(std::string_view piece) {
    if (long_.empty()) long_.assign(room_, size_);
    long_ += piece;
    size_ = kRoom;  // every later piece spills too
  }

  static constexpr std::size_t kRoom = 512;
  char room_[kRoom];
  std::size_t size_ = 0;
  std::string long_;  // the text once it outgrew the room
};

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

// -------------------------------------------------------------- Condition

Condition Condition::Test(std::string_view column, std::string_view op) {
  Condition c;
  const int index = OperatorIndex(op);
  if (!IsIdentifier(column)) {
    c.terms_.append(1, kRefused).append("invalid column name '").append(column).append("'");
  } else if (index < 0) {
    c.terms_.append(1, kRefused).append("invalid operator '").append(op).append("'");
  } else {
    c.terms_.assign(column.data(), column.size()).push_back(static_cast<char>(index));
  }
  return c;
}

Condition Condition::operator&&(const Condition& other) const& {
  if (terms_.empty()) return other;  // Null() && other, without copying this one
  return Condition(*this) && other;
}

// A refusal wins over what it is joined with, and the first one is kept.
Condition Condition::operator&&(const Condition& other) && {
  if (terms_.empty() || (other.Refused() && !Refused())) return other;  // Null() && other
  if (!Refused()) {
    terms_ += other.terms_;
    // Counted first: `other` may be this condition itself.
    const std::size_t count = other.values_.size();
    for (std::size_t i = 0; i < count; ++i) values_.push_back(other.values_[i]);
  }
  return std::move(*this);
}

void Condition::AppendSql(SqlText& sql) const {
  const std::string_view terms = terms_;
  std::size_t start = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto code = static_cast<unsigned char>(terms[i]);
    if (code >= kOperatorCount) continue;  // a character of the name
    if (start > 0) sql << " AND ";
    sql << terms.substr(start, i - start) << kOperatorSql[code];
    start = i + 1;
  }
}

// ------------------------------------------------------------------ Query

Query::Query(const Session& session, const std::string& table) : session_(session), table_(table) {
  if (!IsIdentifier(table)) Refuse("invalid table name '" + table + "'");
}

Query::~Query() = default;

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
  SqlText text;
  BuildSql(text);
  const std::string& sql = text.Finish();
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

void ConditionalQuery::AppendWhere(SqlText& sql) const {
  if (where_.Empty()) return;
  sql << " WHERE ";
  where_.AppendSql(sql);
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

void SelectQuery::BuildSql(SqlText& sql) const {
  sql << "SELECT " << (columns_.empty() ? std::string_view("*") : std::string_view(columns_))
      << " FROM " << table_;
  AppendWhere(sql);
  if (!order_by_.empty()) {
    sql << " ORDER BY " << order_by_ << (order_ == kDescending ? " DESC" : " ASC");
  }
  // SQLite takes an offset only after a limit; -1 means no limit.
  if (limit_ >= 0) {
    sql << " LIMIT ?";
  } else if (offset_ >= 0) {
    sql << " LIMIT -1";
  }
  if (offset_ >= 0) sql << " OFFSET ?";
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
  return SetInsertAll(std::vector<std::string>(columns));
}

InsertQuery& InsertQuery::SetInsertAll(std::vector<std::string>&& columns) {
  for (const std::string& column : columns) CheckColumn(column);
  columns_ = std::move(columns);
  return *this;
}

void InsertQuery::BuildSql(SqlText& sql) const {
  sql << "INSERT INTO " << table_ << " (";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) sql << ", ";
    sql << columns_[i];
  }
  sql << ") VALUES (";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) sql << ", ";
    sql << ":" << columns_[i];
  }
  sql << ")";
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

void UpdateQuery::BuildSql(SqlText& sql) const {
  sql << "UPDATE " << table_ << " SET ";
  for (std::size_t i = 0; i < set_.size(); ++i) {
    if (i > 0) sql << ", ";
    sql << set_[i].column << " = ?";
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

void DeleteQuery::BuildSql(SqlText& sql) const {
  sql << "DELETE FROM " << table_;
  AppendWhere(sql);
}

void DeleteQuery::Bind(soci::statement& st) { BindValues(st, where_.Values()); }

}  // namespace pelldbquery
