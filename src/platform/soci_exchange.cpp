// What the builder's own binding and reading take over from SOCI's sqlite3
// backend (4.0), measured against it by the record reading tests.
#include "soci_exchange.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace pelldbquery {

using namespace sqlite_api;

namespace soci_exchange {

const char kOutOfRange[] = "Value outside of allowed range.";

ColumnType DeclaredType(const char* declared) {
  if (declared == nullptr) return ColumnType::kText;
  std::string type;
  for (const char* c = declared; *c != '\0'; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (std::isspace(u)) continue;
    if (!std::isalnum(u)) break;
    type += static_cast<char>(std::tolower(u));
  }
  // SOCI's names for its int, long long and string exchanges; its others
  // (double, date, blob, unsigned long long) are kOther like unknown names.
  static constexpr std::pair<std::string_view, ColumnType> kTypes[] = {
      {"boolean", ColumnType::kInt},          {"int", ColumnType::kInt},
      {"integer", ColumnType::kInt},          {"int2", ColumnType::kInt},
      {"intunsigned", ColumnType::kInt},      {"mediumint", ColumnType::kInt},
      {"smallint", ColumnType::kInt},         {"tinyint", ColumnType::kInt},
      {"tinyintunsigned", ColumnType::kInt},  {"bigint", ColumnType::kLongLong},
      {"int8", ColumnType::kLongLong},        {"char", ColumnType::kText},
      {"character", ColumnType::kText},       {"clob", ColumnType::kText},
      {"nativecharacter", ColumnType::kText}, {"nchar", ColumnType::kText},
      {"nvarchar", ColumnType::kText},        {"text", ColumnType::kText},
      {"varchar", ColumnType::kText},         {"varyingcharacter", ColumnType::kText},
  };
  for (const auto& [name, t] : kTypes) {
    if (type == name) return t;
  }
  return ColumnType::kOther;
}

int FindColumn(sqlite3_stmt* st, const char* name) {
  for (int c = sqlite3_column_count(st) - 1; c >= 0; --c) {
    if (std::strcmp(sqlite3_column_name(st, c), name) == 0) return c;
  }
  return -1;
}

void Bind(sqlite3_stmt* st, int index, const Value& value) {
  int rc = SQLITE_OK;
  if (const int* v = std::get_if<int>(&value)) {
    rc = sqlite3_bind_int(st, index, *v);
  } else if (const long long* v = std::get_if<long long>(&value)) {
    rc = sqlite3_bind_int64(st, index, *v);
  } else {
    const std::string& text = std::get<std::string>(value);
    rc = sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  if (rc != SQLITE_OK) throw soci::soci_error("Failure to bind on bulk operations");
}

void Bind(sqlite3_stmt* st, int index, int value) {
  if (sqlite3_bind_int(st, index, value) != SQLITE_OK) {
    throw soci::soci_error("Failure to bind on bulk operations");
  }
}

soci::soci_error StepFailure(const char* step, sqlite3* db) {
  return soci::soci_error(std::string("sqlite3_statement_backend::") + step + ": " +
                          sqlite3_errmsg(db));
}

}  // namespace soci_exchange

// A column's value as SOCI reads it into each exchange type: SQLite's own
// conversions, NULL as the caller's default.

bool Cell::Null() const {
  return sqlite3_column_type(static_cast<sqlite3_stmt*>(statement_), column_) == SQLITE_NULL;
}

int Cell::Int() const {
  return sqlite3_column_int(static_cast<sqlite3_stmt*>(statement_), column_);
}

long long Cell::Int64() const {
  return sqlite3_column_int64(static_cast<sqlite3_stmt*>(statement_), column_);
}

unsigned int Cell::UInt() const {
  // Exchanged as long long and range-checked, not truncated.
  const long long v = Int64();
  if (v < 0 || v > 4294967295LL) throw soci::soci_error(soci_exchange::kOutOfRange);
  return static_cast<unsigned int>(v);
}

std::string_view Cell::Text() const {
  auto* const st = static_cast<sqlite3_stmt*>(statement_);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column_));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, column_));
  return text == nullptr ? std::string_view() : std::string_view(text, size);
}

}  // namespace pelldbquery
