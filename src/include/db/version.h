// The library's version and the schema version it reads and writes.
//
// The major version is the soname's (libtarnwickdb.so.4): it changes with
// every change to the exported interface that breaks programs built
// against an earlier one (tests/exports lists that interface), and
// programs are then built again. Minor and patch releases keep it.
#ifndef TARNWICK_DB_VERSION_H_
#define TARNWICK_DB_VERSION_H_

namespace tarnwick {
namespace db {

constexpr int kVersionMajor = 4;
constexpr int kVersionMinor = 1;
constexpr int kVersionPatch = 0;
constexpr const char kVersion[] = "4.1.0";

// The schema version of the files this build reads and writes (the
// config table's "version"); schema/tarnwick.sql is its reference.
constexpr int kSchemaVersion = 1;

}  // namespace db
}  // namespace tarnwick

#endif  // TARNWICK_DB_VERSION_H_
