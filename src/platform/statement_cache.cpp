// The statements a connection keeps between calls.
#include <algorithm>
#include <climits>
#include <utility>

#include "connection.h"
#include "soci_exchange.h"

namespace pelldbquery {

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
    const ColumnType type = soci_exchange::DeclaredType(sqlite3_column_decltype(stmt, i));
    // SOCI reads these as a 32-bit int, keeping only the value's low bits.
    if (type == ColumnType::kInt) int_columns_.push_back(i);
    types_.push_back(type);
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
    for (std::size_t i = 0; i < reader.Size() && readable_; ++i) {
      const int found = soci_exchange::FindColumn(stmt, reader.Name(i));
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
  return Prepare(Entry{sql, nullptr, true, clock_, 0, std::string()}, sql);
}

PreparedStatement* StatementCache::Find(const Plan& plan, const std::string& table) {
  ++clock_;
  for (Entry& e : entries_) {
    if (e.plan == plan.Number() && !e.lent && e.table == table) {
      e.lent = true;
      e.used = clock_;
      return e.prepared.get();
    }
  }
  return nullptr;
}

PreparedStatement& StatementCache::Lend(const Plan& plan, const std::string& table) {
  return Prepare(Entry{std::string(), nullptr, true, clock_, plan.Number(), table},
                 plan.Sql(table));
}

PreparedStatement& StatementCache::Prepare(Entry&& entry, const std::string& sql) {
  entry.prepared = std::make_unique<PreparedStatement>(sql_);
  entry.prepared->statement.alloc();
  entry.prepared->statement.prepare(sql);  // a statement that fails to prepare is not kept
  entries_.push_back(std::move(entry));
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
  p.ended = false;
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
