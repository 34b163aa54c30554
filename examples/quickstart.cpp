// Reads the schema version of the library's default database.
#include <cstdio>

#include "db/config.h"

int main() {
  try {
    tarnwick::db::ConfigTable config;
    std::printf("database %s, schema version %d\n", tarnwick::db::DBSession::DefaultPath(),
                config.GetVersion());
    return 0;
  } catch (const tarnwick::Error& e) {
    std::fprintf(stderr, "error %d: %s\n", static_cast<int>(e.code()), e.what());
    return 3;
  }
}
