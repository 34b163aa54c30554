#include "db/session.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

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

namespace {

// The default file, and whether Instance() has taken it: set before the
// default session is built, read when it is.
std::mutex default_path_mutex;
std::string& DefaultPathStorage() {
  static std::string path = TARNWICK_DEFAULT_DB_PATH;
  return path;
}
bool default_path_taken = false;

std::atomic<pelldbquery::Session::Failure> last_failure{pelldbquery::Session::Failure::kNone};

const char* FailureText(pelldbquery::Session::Failure failure) {
  using Failure = pelldbquery::Session::Failure;
  switch (failure) {
    case Failure::kNone: break;
    case Failure::kMissing: return "no such file";
    case Failure::kNotADatabase: return "not a database";
    case Failure::kNotAFile: return "not a database file";
    case Failure::kLocked: return "locked by another process";
    case Failure::kPermission: return "no permission to read and write it";
    case Failure::kOther: break;
  }
  return "cannot be opened";
}

}  // namespace

std::atomic<bool> DBSession::good_{false};

DBSession::DBSession() : DBSession(DefaultPath()) {}

DBSession::DBSession(const std::string& path) : session_(pelldbquery::Session::SQLite(path)) {
  good_ = false;
  if (!session_.Good()) {
    last_failure = session_.GetFailure();
    const std::string reason = "cannot open " + path + ": " + FailureText(session_.GetFailure()) +
                               " (" + session_.GetError() + ")";
    FailCheck(__FILE__, __LINE__, "!session_.Good()", Error::kSessionNotUsable, reason.c_str());
  }
  good_ = true;
}

DBSession::~DBSession() {
  if (good_) session_.Disconnect();
}

DBSession& DBSession::Instance() {
  static DBSession session = [] {
    std::string path;
    {
      const std::lock_guard<std::mutex> lock(default_path_mutex);
      default_path_taken = true;
      path = DefaultPathStorage();
    }
    try {
      return DBSession(path);
    } catch (...) {
      // Not built: the next call tries again, with whatever path is set.
      const std::lock_guard<std::mutex> lock(default_path_mutex);
      default_path_taken = false;
      throw;
    }
  }();
  return session;
}

DBSession& DBSession::Instance(const std::string& path) {
  static DBSession session(path);
  return session;
}

void DBSession::SetDefaultPath(const std::string& path) {
  const std::lock_guard<std::mutex> lock(default_path_mutex);
  if (default_path_taken) {
    throw std::logic_error("DBSession::SetDefaultPath(" + path +
                           "): the default session is already open on " + DefaultPathStorage());
  }
  DefaultPathStorage() = path;
}

std::string DBSession::DefaultPath() {
  const std::lock_guard<std::mutex> lock(default_path_mutex);
  return DefaultPathStorage();
}

pelldbquery::Session::Failure DBSession::LastFailure() { return last_failure; }

// The record base's key function: its vtable and type information live here.
BaseRecord::~BaseRecord() = default;

}  // namespace db
}  // namespace tarnwick
