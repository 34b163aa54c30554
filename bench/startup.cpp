// The smallest program of the package: opens the database and reads the
// schema version, through the library or (built with -DBARE_SQLITE) on
// bare SQLite. scripts/footprint.sh measures what starting it costs.
#ifdef BARE_SQLITE
#include <sqlite3.h>

int main(int argc, char** argv) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  int version = 0;
  if (argc == 2 && sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT version FROM config", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    version = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return version > 0 ? 0 : 1;
}
#else
#include "db/config.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tarnwick::db::DBSession::SetDefaultPath(argv[1]);
  tarnwick::db::ConfigTable config;
  return config.GetVersion() > 0 ? 0 : 1;
}
#endif
