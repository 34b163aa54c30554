// The column names of the package's tables; statements name columns only
// through these.
#ifndef TARNWICK_DB_COLUMNS_H_
#define TARNWICK_DB_COLUMNS_H_

namespace tarnwick {
namespace db {
namespace column {

constexpr const char kID[] = "id";
constexpr const char kUID[] = "uid";
constexpr const char kVersion[] = "version";
constexpr const char kKeyword[] = "keyword";
constexpr const char kCreateTime[] = "create_time";
constexpr const char kName[] = "name";
constexpr const char kCriteria[] = "criteria";

}  // namespace column
}  // namespace db
}  // namespace tarnwick

#endif  // TARNWICK_DB_COLUMNS_H_
