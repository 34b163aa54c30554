// DBSession: the library's connection to the package database, and the
// failure check through which every broken rule is logged and thrown.
//
// Table objects take the process-wide session of Instance() when they are
// built. Instance(path) gives a second, separate process-wide session on a
// file of the caller's choice; nothing in the library uses it.
//
// Threading: the accessors' first-time construction is thread-safe. The
// query-builder session is shared by every table object of the process and
// serialises its own use: each table operation holds its lock from its
// first statement to its last, and a pelldbquery::Transaction on session_
// holds it until it ends, so a caller's own transaction must be one (see
// pelldbquery.h). The library never locks mutex_; it is there for callers
// that want one lock of their own around several calls.
//
// fork() may come at any moment, while another thread builds a session
// with Instance() included: a child never waits for a construction it
// inherited half done, but builds the session afresh at its first call. A
// forked child opens its own connection at its first operation, by the
// full name of the file that its parent opened, so a relative path still
// names it after a chdir().
#ifndef TARNWICK_DB_SESSION_H_
#define TARNWICK_DB_SESSION_H_

#include <atomic>
#include <string>

#include "../platform/error.h"
#include "../platform/mutex.h"
#include "../platform/pelldbquery.h"
#include "export.h"

namespace tarnwick {
namespace db {

class TARNWICK_DB_EXPORT DBSession {
 public:
  // Opens the default database file (DefaultPath()).
  // Throws tarnwick::Error 1101, after one log line, when the session
  // cannot run statements; the object is then not constructed. The error's
  // text names the file and the cause (LastFailure()).
  DBSession();
  // Opens the database file at `path`; throws as above.
  explicit DBSession(const std::string& path);
  ~DBSession();

  DBSession(const DBSession&) = delete;
  DBSession& operator=(const DBSession&) = delete;

  // The process-wide session on the default file, built on the first call.
  // A construction that throws leaves it unbuilt; the next call tries again.
  static DBSession& Instance();
  // A second process-wide session, built on the first call with that
  // call's `path`; later calls return it whatever path they pass.
  static DBSession& Instance(const std::string& path);

  // Chooses the file that Instance(), and so every table object, opens: a
  // program's own setting, or a scratch file in its tests. Call it before
  // the first table object is built; once Instance() has opened its
  // session (or while it opens it) it throws std::logic_error and changes
  // nothing. Without it the file is the one this library was built with.
  static void SetDefaultPath(const std::string& path);
  // The file Instance() opens.
  static std::string DefaultPath();

  // Why the last construction that failed could not open its file.
  static pelldbquery::Session::Failure LastFailure();

  pelldbquery::Session session_;
  tarnwick::Mutex mutex_;

  // False until a construction found its session usable; every
  // construction clears it first. The destructor disconnects only while it
  // is set.
  static std::atomic<bool> good_;
};

// Logs one line at LOG_ERR and throws tarnwick::Error(code[, reason]).
// `file` and `line` name the check; `condition` is its source text.
[[noreturn]] TARNWICK_DB_EXPORT void FailCheck(const char* file, int line, const char* condition,
                                               tarnwick::Error::ErrorCode code,
                                               const char* reason = nullptr);

}  // namespace db
}  // namespace tarnwick

#endif  // TARNWICK_DB_SESSION_H_
