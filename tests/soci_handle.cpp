// SOCI's sqlite3 header wraps <sqlite3.h> in a namespace of its own, so the
// connection handle is taken here and used, as a plain pointer, where the
// real <sqlite3.h> is included.
#include <soci/sqlite3/soci-sqlite3.h>

#include "platform/pelldbquery.h"
#include "support.h"

namespace tarnwick_test {

void* SqliteHandle(const pelldbquery::Session& session) {
  // The session is always opened with the sqlite3 backend, and the shared
  // backend library exports no type information to check that against.
  auto* backend = static_cast<soci::sqlite3_session_backend*>(session.Backend().get_backend());
  return backend != nullptr ? static_cast<void*>(backend->conn_) : nullptr;
}

void ReleaseValues(soci::values& v) {
  // Binding to a statement that refers to none of them marks them unused;
  // the use of the whole frees the unused ones with the statement.
  static soci::session scratch(*soci::factory_sqlite3(), ":memory:");
  soci::statement st(scratch);
  st.bind(v);
  st.exchange(soci::use(v));
}

}  // namespace tarnwick_test
