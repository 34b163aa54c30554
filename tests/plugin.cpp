// A plug-in that uses the library, for a host that loads and unloads it.
#include "db/json.h"
#include "db/session.h"

// The rows of table t in `path`, read through the library's second
// session and a transaction, after reading criteria text as a listing
// does (strict text, and text that only JsonCpp's reader takes); -1 when
// that fails.
extern "C" __attribute__((visibility("default"))) int tarnwick_plugin_count(const char* path) {
  try {
    Json::Value criteria;
    if (!tarnwick::db::json::FromString(criteria, R"({"size":1.5})") ||
        !tarnwick::db::json::FromString(criteria, "[1,] // older")) {
      return -1;
    }
    const pelldbquery::Session& session = tarnwick::db::DBSession::Instance(path).session_;
    pelldbquery::Transaction transaction(session);
    if (!transaction.Begin()) return -1;
    int rows = -1;
    pelldbquery::SelectQuery query(session, "t");
    query.Into("COUNT(*)", rows);
    if (!query.Execute()) return -1;
    return transaction.Commit() ? rows : -1;
  } catch (...) {
    return -1;
  }
}

// The rows of table t through the library's default session, which the
// first call opens on `path`; -1 when that fails.
extern "C" __attribute__((visibility("default"))) int tarnwick_plugin_count_default(
    const char* path) {
  try {
    static const bool chosen = (tarnwick::db::DBSession::SetDefaultPath(path), true);
    (void)chosen;
    int rows = -1;
    pelldbquery::SelectQuery query(tarnwick::db::DBSession::Instance().session_, "t");
    query.Into("COUNT(*)", rows);
    return query.Execute() ? rows : -1;
  } catch (...) {
    return -1;
  }
}
