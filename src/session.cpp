#include "db/session.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "db/record_base.h"

namespace tarnwick {
namespace db {
namespace {

// Log lines name the check by its place in the source tree, not by the
// build machine's absolute path.
const char* SourceRelative(const char* file) {
  const char* f = file;
  const char* root = TARNWICK_SOURCE_DIR;
  while (*root != '\0' && *f == *root) {
    ++f;
    ++root;
  }
  return *root == '\0' ? f : file;
}

Error MakeError(Error::ErrorCode code, const char* reason) {
  return reason != nullptr ? Error(code, reason) : Error(code);
}

}  // namespace

void FailCheck(const char* file, int line, const char* condition, Error::ErrorCode code,
               const char* reason) {
  const int saved_errno = errno;
  const int pid = static_cast<int>(::getpid());
  const unsigned int euid = static_cast<unsigned int>(::geteuid());
  const char* where = SourceRelative(file);
  {
    const Error temporary = MakeError(code, reason);
    // Building the message may touch errno; %m must see the caller's value.
    errno = saved_errno;
    if (saved_errno != 0) {
      ::syslog(LOG_ERR, "%s:%d (%d, %u) Failed [%s], reason: %s [err: %m]", where, line, pid, euid,
               condition, temporary.what());
    } else {
      ::syslog(LOG_ERR, "%s:%d (%d, %u) Failed [%s], reason: %s", where, line, pid, euid, condition,
               temporary.what());
    }
    // After a line with %m the error is reported; without one errno was 0
    // and stays so, whatever syslog did with it.
    errno = 0;
  }
  throw MakeError(code, reason);
}

std::atomic<bool> DBSession::good_{false};

DBSession::DBSession() : DBSession(std::string(DefaultPath())) {}

DBSession::DBSession(const std::string& path) : session_(pelldbquery::Session::SQLite(path)) {
  good_ = false;
  if (!session_.Good()) {
    FailCheck(__FILE__, __LINE__, "!session_.Good()", Error::kSessionNotUsable);
  }
  good_ = true;
}

DBSession::~DBSession() {
  if (good_) session_.Disconnect();
}

DBSession& DBSession::Instance() {
  static DBSession session;
  return session;
}

DBSession& DBSession::Instance(const std::string& path) {
  static DBSession session(path);
  return session;
}

// The record base's key function: its vtable and type information live here.
BaseRecord::~BaseRecord() = default;

const char* DBSession::DefaultPath() { return TARNWICK_DEFAULT_DB_PATH; }

}  // namespace db
}  // namespace tarnwick
