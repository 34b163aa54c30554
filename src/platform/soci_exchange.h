// SOCI's sqlite3 backend as the builder's own path imitates it: the type it
// exchanges a column as by the column's declared type, how it finds a
// column by name, how it binds a value, and its words for the failures of
// each. The builder binds and reads the library's records without SOCI only
// where it gives what SOCI would; both paths take these from here, so the
// imitation has one place. Not installed.
#ifndef TARNWICK_PLATFORM_SOCI_EXCHANGE_H_
#define TARNWICK_PLATFORM_SOCI_EXCHANGE_H_

#include <soci/sqlite3/soci-sqlite3.h>

#include <string>
#include <typeinfo>
#include <utility>

#include "platform/pelldbquery.h"

namespace pelldbquery {
namespace soci_exchange {

using sqlite_api::sqlite3;
using sqlite_api::sqlite3_stmt;

// The type SOCI exchanges a column declared as `declared` as: it looks the
// type up without spaces, up to the first other character, in lower case.
// A column without a declared type (nullptr: an expression) is text to it;
// kOther is any other exchange (a double, a date, a blob, unsigned 64-bit)
// and a type it does not know, which it reads as the first row's value is.
ColumnType DeclaredType(const char* declared);

// The column of `st` that SOCI's by-name accessor takes for `name`: the
// exact name, the last column of that name; -1 when there is none.
int FindColumn(sqlite3_stmt* st, const char* name);

// Binds parameter `index` as SOCI binds a value of its type: int as int,
// long long as a 64-bit integer, a text with its length and without a copy
// (it must outlive the step). Throws soci::soci_error in SOCI's words.
void Bind(sqlite3_stmt* st, int index, const Value& value);
void Bind(sqlite3_stmt* st, int index, int value);

// The failure of a step, in the words SOCI's statement gives it: `step` is
// the backend's operation ("loadOne" for the first step of a statement
// with parameters, "loadRS" otherwise).
soci::soci_error StepFailure(const char* step, sqlite3* db);

// SOCI's words for a stored value outside the range of the unsigned int it
// is read into.
extern const char kOutOfRange[];

// Runs `step`, which may throw what SOCI throws: its failures, and a row
// that it cannot convert (std::bad_cast from a by-name accessor), become
// false with their text in `error`. Anything else (a record's own
// tarnwick::Error) passes through.
template <typename Step>
bool Guarded(std::string& error, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const soci::soci_error& e) {
    error = e.get_error_message();
  } catch (const std::bad_cast&) {
    error = "a column holds a value of another type than the record reads";
  }
  return false;
}

}  // namespace soci_exchange
}  // namespace pelldbquery

#endif  // TARNWICK_PLATFORM_SOCI_EXCHANGE_H_
