// SOCI's sqlite3 header wraps <sqlite3.h> in a namespace of its own, so the
// connection is taken here and handed out as a plain pointer.
#include <soci/sqlite3/soci-sqlite3.h>

#include "platform/soci.h"

namespace tarnwick_bench {

void* SqliteHandle(soci::session& session) {
  return static_cast<soci::sqlite3_session_backend*>(session.get_backend())->conn_;
}

const soci::backend_factory& SqliteBackend() { return *soci::factory_sqlite3(); }

}  // namespace tarnwick_bench
