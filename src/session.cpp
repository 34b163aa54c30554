#include "db/session.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "db/record_base.h"
#include "platform/fork_handlers.h"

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
// default session is built, read when it is. Initialised when the library
// is loaded, not on first use: a fork could cut a first use in another
// thread, and the child would wait for it for good.
std::mutex default_path_mutex;
std::string default_path = TARNWICK_DEFAULT_DB_PATH;
std::string& DefaultPathStorage() { return default_path; }
bool default_path_taken = false;

std::atomic<pelldbquery::Session::Failure> last_failure{pelldbquery::Session::Failure::kNone};

// One accessor's session: built by the first call that finds it unbuilt.
// Not a function-local static: a thread that forked while another was
// building one would leave the child waiting for good on the half-done
// one-time initialisation it inherited. Here the child starts afresh
// (AfterForkInChild). Its lock comes before the query builder's locks
// (platform/session.cpp): it is held while the session opens, and a caller
// inside a transaction on one session may build the other.
class Accessor {
 public:
  Accessor() = default;
  Accessor(const Accessor&) = delete;
  Accessor& operator=(const Accessor&) = delete;

  // At exit or unload (see Sessions).
  void Destroy() {
    if (DBSession* built = built_.exchange(nullptr, std::memory_order_acq_rel)) built->~DBSession();
  }

  // `build(storage)` constructs the session in `storage` and returns it; a
  // build that throws leaves it unbuilt, and the next call tries again.
  template <typename Build>
  DBSession& Get(Build build);

  // When its construction completed: the later-built is destroyed first.
  int Completed() const { return completed_; }

  // In a forked child, where this is the only thread: a build that another
  // thread of the parent had begun is abandoned (what it had opened is the
  // parent's), and its lock, which that thread may have held, is made anew.
  void StartAfresh() { new (&building_) std::mutex; }

 private:
  std::mutex building_;
  std::atomic<DBSession*> built_{nullptr};  // in storage_
  int completed_ = 0;                       // 0 while unbuilt
  alignas(DBSession) unsigned char storage_[sizeof(DBSession)] = {};
};

std::atomic<int> completions{0};

// The two accessors' sessions, destroyed when the process exits or the
// library is unloaded, the later-built first. Their destruction is
// registered when the library is loaded, not when a session is built: a
// fork while another thread registers a function to run at exit leaves the
// child's own exit waiting for good (the C library's list of them has a
// lock that fork() does not release). So they also go after everything
// that was registered later, the query builder's file layer excepted,
// which was loaded first.
struct Sessions {
  ~Sessions() {
    Accessor& later = other.Completed() > by_default.Completed() ? other : by_default;
    later.Destroy();
    (&later == &other ? by_default : other).Destroy();
  }
  Accessor by_default;
  Accessor other;
} sessions;

void AfterForkInChild();
pelldbquery::ForkHandlers fork_handlers(nullptr, nullptr, AfterForkInChild);

void AfterForkInChild() {
  fork_handlers.InstalledInChild();
  sessions.by_default.StartAfresh();
  sessions.other.StartAfresh();
  new (&default_path_mutex) std::mutex;
}

template <typename Build>
DBSession& Accessor::Get(Build build) {
  if (DBSession* built = built_.load(std::memory_order_acquire)) return *built;
  fork_handlers.Install();
  const std::lock_guard<std::mutex> lock(building_);
  if (DBSession* built = built_.load(std::memory_order_relaxed)) return *built;
  DBSession* const built = build(static_cast<void*>(storage_));
  completed_ = ++completions;
  built_.store(built, std::memory_order_release);
  return *built;
}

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
  return sessions.by_default.Get([](void* storage) {
    std::string path;
    {
      const std::lock_guard<std::mutex> lock(default_path_mutex);
      default_path_taken = true;
      path = DefaultPathStorage();
    }
    try {
      return new (storage) DBSession(path);
    } catch (...) {
      // Not built: the next call tries again, with whatever path is set.
      const std::lock_guard<std::mutex> lock(default_path_mutex);
      default_path_taken = false;
      throw;
    }
  });
}

DBSession& DBSession::Instance(const std::string& path) {
  return sessions.other.Get([&path](void* storage) { return new (storage) DBSession(path); });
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
