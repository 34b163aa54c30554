// The statements a connection keeps between calls.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "connection.h"

namespace pelldbquery {
namespace {

// A declared type as SOCI's sqlite3 backend looks it up: without spaces,
// up to the first other character, in lower case.
std::string TypeName(const char* declared) {
  std::string type;
  for (const char* c = declared; *c != '\0'; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (std::isspace(u)) continue;
    if (!std::isalnum(u)) break;
    type += static_cast<char>(std::tolower(u));
  }
  return type;
}

// SOCI reads a column declared as one of these as a 32-bit int, keeping
// only the value's low bits.
bool ReadAsInt(const char* declared) {
  if (declared == nullptr) return false;
  const std::string type = TypeName(declared);
  static constexpr std::string_view kIntTypes[] = {
      "boolean",  "int",     "integer",         "int2",       "mediumint",
      "smallint", "tinyint", "tinyintunsigned", "intunsigned"};
  for (std::string_view t : kIntTypes) {
    if (type == t) return true;
  }
  return false;
}

// What SOCI's sqlite3 backend exchanges a column declared as `declared`
// as, by its TypeName(). A column without a declared type (an expression)
// is text to it. kOther: anything else, which SOCI may read by the first
// row's value.
ColumnType SociType(const char* declared) {
  if (declared == nullptr) return ColumnType::kText;
  const std::string type = TypeName(declared);
  static constexpr std::pair<std::string_view, ColumnType> kTypes[] = {
      {"boolean", ColumnType::kInt},          {"int", ColumnType::kInt},
      {"integer", ColumnType::kInt},          {"int2", ColumnType::kInt},
      {"mediumint", ColumnType::kInt},        {"smallint", ColumnType::kInt},
      {"tinyint", ColumnType::kInt},          {"bigint", ColumnType::kLongLong},
      {"int8", ColumnType::kLongLong},        {"char", ColumnType::kText},
      {"character", ColumnType::kText},       {"clob", ColumnType::kText},
      {"nativecharacter", ColumnType::kText}, {"nchar", ColumnType::kText},
      {"nvarchar", ColumnType::kText},        {"text", ColumnType::kText},
      {"varchar", ColumnType::kText},         {"varyingcharacter", ColumnType::kText}};
  for (const auto& [name, t] : kTypes) {
    if (type == name) return t;
  }
  return ColumnType::kOther;
}

}  // namespace

void PreparedStatement::Describe() {
  sqlite3_stmt* const stmt = Handle(statement);
  // The declared types are read once per preparation: SQLite prepares the
  // statement again, at any step, when another connection changes the
  // schema.
  const int preparations = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (preparations == preparations_) return;
  preparations_ = preparations;
  int_columns_.clear();
  types_.clear();
  reader_key_ = nullptr;
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    const char* declared = sqlite3_column_decltype(stmt, i);
    if (ReadAsInt(declared)) int_columns_.push_back(i);
    types_.push_back(SociType(declared));
  }
}

void PreparedStatement::CheckFetchedRow() {
  Describe();
  sqlite3_stmt* const stmt = Handle(statement);
  for (const int i : int_columns_) {
    if (sqlite3_column_type(stmt, i) != SQLITE_INTEGER) continue;
    const sqlite3_int64 value = sqlite3_column_int64(stmt, i);
    if (value >= INT_MIN && value <= INT_MAX) continue;
    throw soci::soci_error("Value outside of allowed range: column " +
                           std::string(sqlite3_column_name(stmt, i)) + " holds " +
                           std::to_string(value) + ", beyond a 32-bit integer.");
  }
}

const std::vector<int>* PreparedStatement::Positions(const RowReader& reader) {
  Describe();
  if (reader.Key() != reader_key_) {
    reader_key_ = reader.Key();
    positions_.clear();
    readable_ = true;
    sqlite3_stmt* const stmt = Handle(statement);
    const int n = sqlite3_column_count(stmt);
    for (std::size_t i = 0; i < reader.Size() && readable_; ++i) {
      // SOCI finds a column by its exact name, the last of that name.
      int found = -1;
      for (int c = n - 1; c >= 0 && found < 0; --c) {
        if (std::strcmp(sqlite3_column_name(stmt, c), reader.Name(i)) == 0) found = c;
      }
      readable_ = found >= 0 && types_[static_cast<std::size_t>(found)] == reader.Type(i);
      positions_.push_back(found);
    }
  }
  return readable_ ? &positions_ : nullptr;
}

PreparedStatement& StatementCache::Lend(const std::string& sql) {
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

void StatementCache::Return(PreparedStatement& p, bool broken) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&p](const Entry& e) { return e.prepared.get() == &p; });
  if (it == entries_.end()) return;
  p.statement.bind_clean_up();
  // SOCI resets it again before its next execution. The builder's own
  // bindings refer to the query's values, which go with it.
  sqlite3_reset(Handle(p.statement));
  if (p.direct) sqlite3_clear_bindings(Handle(p.statement));
  p.direct = false;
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

}  // namespace pelldbquery
