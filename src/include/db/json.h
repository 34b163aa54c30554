// JSON text of the stored criteria, over JsonCpp.
//
// Writing gives compact RFC 8259 text in ASCII (everything past it as \u
// escapes) that reads back to the same text: no comments, NaN and the
// infinities as null, and each maximal run of string bytes that is not
// UTF-8 (in values and member names) as one U+FFFD. Reading takes every
// text that JsonCpp's reader takes with its default settings (comments,
// trailing commas, "01", raw bytes that are not UTF-8, text after the
// value), as rows written by older programs hold them, and repairs what it
// read the same way; member names that repair to a name already present
// get " (2)", " (3)", ... appended, in the byte order of the stored names,
// so no member is lost. (RFC 8259 text, what the library writes, is read
// by RapidJSON into the very value JsonCpp's reader would build; JsonCpp
// reads the rest.) Validating outside input is stricter: RFC 8259 in UTF-8
// only. All three are safe to call from any thread.
#ifndef TARNWICK_DB_JSON_H_
#define TARNWICK_DB_JSON_H_

#include <json/value.h>

#include <string>
#include <string_view>

#include "export.h"

namespace tarnwick {
namespace db {
namespace json {

// Values nest at most this deep (a value inside N containers is at depth
// N + 1), as JsonCpp's reader allows.
constexpr int kMaxDepth = 1000;

// The compact JSON text of `value`; the empty text when the value nests
// deeper than kMaxDepth, since no reader would take it back.
TARNWICK_DB_EXPORT std::string ToString(const Json::Value& value);

// Parses `text` into `value`, replacing all of its contents, and returns
// true; returns false and leaves `value` as it was when JsonCpp's reader
// refuses `text` (the empty text included). Never throws a JsonCpp
// exception.
TARNWICK_DB_EXPORT bool FromString(Json::Value& value, std::string_view text);

// Whether `text` is RFC 8259 JSON in UTF-8, any value at its root,
// nesting at most kMaxDepth deep: for input from outside, such as the
// tool's arguments.
TARNWICK_DB_EXPORT bool IsStrict(const std::string& text);

// `text` with each maximal run of bytes that is not UTF-8 replaced by one
// U+FFFD; every valid character is kept.
TARNWICK_DB_EXPORT std::string ValidUtf8(const std::string& text);

}  // namespace json
}  // namespace db
}  // namespace tarnwick

#endif  // TARNWICK_DB_JSON_H_
