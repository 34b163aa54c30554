// JSON text of the stored criteria, over JsonCpp.
//
// The text written is compact, ASCII-only RFC 8259 JSON that reads back to
// an equal value. JSON cannot hold everything a Json::Value can: NaN and
// the infinities are written as null, and string bytes that are not UTF-8
// as U+FFFD. Reading takes exactly RFC 8259 text in UTF-8: any value at the
// root, duplicate members (the last one wins), at most 1000 levels of
// nesting, nothing after the value but white space. Both are safe to call
// from any thread.
#ifndef TARNWICK_DB_JSON_H_
#define TARNWICK_DB_JSON_H_

#include <json/value.h>

#include <string>

#include "db/export.h"

namespace tarnwick {
namespace db {
namespace json {

// The compact JSON text of `value`.
TARNWICK_DB_EXPORT std::string ToString(const Json::Value& value);

// Parses `text` into `value`, replacing all of its contents, and returns
// true; returns false and leaves `value` as it was when `text` is not JSON
// (the empty text included). Never throws a JsonCpp exception.
TARNWICK_DB_EXPORT bool FromString(Json::Value& value, const std::string& text);

}  // namespace json
}  // namespace db
}  // namespace tarnwick

#endif  // TARNWICK_DB_JSON_H_
