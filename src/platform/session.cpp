// The session: one connection to an SQLite file, its lock, and what keeps
// it sound across fork() and when the library is unloaded. The builder's
// fork and lock code is all here: the transactions and queries only leave
// alone a connection that Inherited() says is the parent's.
//
// The locks, in the one order in which a thread takes them: holding one,
// it may wait for a lock further down the list, never for one further up.
//
//   1. The session locks (SessionLock, one per connection): a query's from
//      its execution to its end, a Transaction's from Begin() to its end.
//      A thread may hold several, in the order in which its caller nests
//      its sessions' operations; the library itself never waits for a
//      second session's lock while it holds one.
//   2. lifecycle_mutex: opening and closing connections (SQLite's own open
//      and close, which take SQLite's process-wide locks) and the list of
//      connections. Taken inside a caller's transaction when it opens or
//      closes another session; its holders never wait for a session lock.
//      (An opener locks its new connection only after releasing this.)
//   3. The file layer's lock, inside SQLite's calls to the file layer;
//      held for a lookup only.
//
// The library's process-wide sessions are built under locks of their own
// that come before all of these (src/session.cpp).
//
// The fork handler (below) holds all of them across fork(), and is the one
// place that takes them in another way: it never waits for a lock while
// it holds another.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "connection.h"
#include "fork_handlers.h"

namespace pelldbquery {
namespace {

// Opening and closing connections, and the list of them (see the order
// above).
std::mutex lifecycle_mutex;

// ------------------------------------------------------------ the file layer

// The library's own file layer over SQLite's default one (which stays the
// default). Only what it changes:
//
//   - It opens a main database only when the file exists: SQLite's own
//     open would create a missing one, and a file removed between a check
//     and the open would come back empty.
//   - It deletes only the companion files of a database it opened (its
//     rollback journal, write-ahead log and shared memory) and the
//     super-journals it created itself. A rollback journal left beside a
//     database ("hot") may name a super-journal, which SQLite removes once
//     it has rolled the journal back; a journal from elsewhere can name any
//     file there. The library never writes a transaction over several
//     files, so nothing it opens has a super-journal of its own: such a
//     delete is refused, and the statement fails instead of removing an
//     unrelated file.
//   - Its name holds the address of this copy's layer, so that two copies
//     of the library in one process (plug-ins of two releases) never share
//     one entry in SQLite's process-wide list: the entry of a copy that is
//     unloaded would lead into code that is gone.
//
// SQLite keeps the layer's address in that list, so it is taken out again
// when this library is unloaded or the process ends: a host that unloads
// the library keeps a working SQLite.
class FileLayer {
 public:
  FileLayer() = default;
  // Registers it on first use. REQUIRES: lifecycle_mutex held.
  void Register() {
    if (tried_) return;
    tried_ = true;
    if (sqlite3_initialize() != SQLITE_OK) return;
    base_ = sqlite3_vfs_find(nullptr);
    if (base_ == nullptr) return;
    std::snprintf(name_, sizeof name_, "pelldbquery-%p", static_cast<void*>(this));
    vfs_ = *base_;
    vfs_.pNext = nullptr;
    vfs_.zName = name_;
    vfs_.pAppData = this;
    vfs_.xOpen = OpenFile;
    vfs_.xDelete = DeleteFile;
    registered_ = sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
  }
  ~FileLayer() {
    if (registered_) sqlite3_vfs_unregister(&vfs_);
  }
  FileLayer(const FileLayer&) = delete;
  FileLayer& operator=(const FileLayer&) = delete;

  // Its name; nullptr when it could not be registered.
  const char* Name() const { return registered_ ? name_ : nullptr; }

  // Held across fork() by the fork handlers (below).
  void LockForFork() { mutex_.lock(); }
  void UnlockAfterFork() { mutex_.unlock(); }

  // Why this thread's last delete was refused; empty when none was since
  // ClearRefusal().
  static const char* Refusal() { return refusal_; }
  static void ClearRefusal() { refusal_[0] = '\0'; }

 private:
  static FileLayer& Of(sqlite3_vfs* vfs) { return *static_cast<FileLayer*>(vfs->pAppData); }

  static int OpenFile(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                      int* out_flags) {
    FileLayer& layer = Of(vfs);
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) flags &= ~SQLITE_OPEN_CREATE;
    const int rc = layer.base_->xOpen(layer.base_, name, file, flags, out_flags);
    if (rc == SQLITE_OK && name != nullptr) {
      const std::lock_guard<std::mutex> lock(layer.mutex_);
      if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
        layer.databases_.insert(name);
      } else if ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0) {
        // Created for a transaction of this process, or read because a
        // journal names it.
        if ((flags & SQLITE_OPEN_CREATE) != 0) {
          layer.own_super_journals_.insert(name);
        } else if (layer.own_super_journals_.count(name) == 0) {
          layer.named_super_journals_.insert(name);
        }
      }
    }
    return rc;
  }

  static int DeleteFile(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    FileLayer& layer = Of(vfs);
    if (!layer.MayDelete(name)) {
      std::snprintf(refusal_, sizeof refusal_,
                    "refused to delete %s: it is no journal, log or shared memory of a database "
                    "this process opened (a rollback journal from elsewhere names it)",
                    name);
      return SQLITE_IOERR_DELETE;
    }
    return layer.base_->xDelete(layer.base_, name, sync_dir);
  }

  bool MayDelete(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (own_super_journals_.erase(name) != 0) return true;
    // Even the companion file of another database this process has open.
    if (named_super_journals_.erase(name) != 0) return false;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      const std::size_t n = std::strlen(suffix);
      if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0 &&
          databases_.count(name.substr(0, name.size() - n)) != 0) {
        return true;
      }
    }
    return false;
  }

  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_ = nullptr;
  char name_[48] = {};
  bool tried_ = false;
  bool registered_ = false;
  std::mutex mutex_;  // the sets below; the innermost lock of the order above
  // Every main database opened through this layer, by the full name SQLite
  // gives it, which its companion files extend.
  std::set<std::string> databases_;
  std::set<std::string> own_super_journals_;
  std::set<std::string> named_super_journals_;  // by a journal, not by us
  // Trivially destructible: a thread-local that needs destruction would
  // keep the library from being unloaded.
  static thread_local char refusal_[PATH_MAX + 160];
};

thread_local char FileLayer::refusal_[PATH_MAX + 160];

// Built when the library is loaded, registered with SQLite on first use,
// unregistered when the library is unloaded or the process ends: after
// the sessions of the library above, which was loaded later, so that their
// last deletes still go through it.
FileLayer file_layer;

// REQUIRES: lifecycle_mutex held.
FileLayer& TheFileLayer() {
  file_layer.Register();
  return file_layer;
}

// --------------------------------------------------------- waiting for locks

// Every waiter wakes in short steps, so each gets the same chance at the
// lock.
int WaitBriefly(void* data, int attempt) {
  BusyWait& wait = *static_cast<BusyWait*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) wait.since = now;
  if (now - wait.since >= wait.timeout) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(attempt < 20 ? 500 : 2000));
  return 1;
}

Session::Failure Classify(int result, const std::string& path) {
  switch (result & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return Session::Failure::kNotADatabase;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Session::Failure::kLocked;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return Session::Failure::kPermission;
    case SQLITE_CANTOPEN: {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Session::Failure::kMissing
                                                   : Session::Failure::kPermission;
      }
      if (!S_ISREG(st.st_mode)) return Session::Failure::kNotAFile;
      return ::access(path.c_str(), R_OK | W_OK) != 0 ? Session::Failure::kPermission
                                                      : Session::Failure::kOther;
    }
    default: return Session::Failure::kOther;
  }
}

// ------------------------------------------------------------------- fork
//
// SQLite forbids a connection to cross fork(): POSIX locks belong to the
// process and are not inherited, while the child inherits SQLite's
// process-wide records of them. So a child never uses, finalizes or
// closes a connection it inherited (closing could checkpoint and delete
// the log under the parent); its first query opens one of its own, by the
// full name of the file, whatever directory the child has moved to. Three
// things make that sound:
//
//   - No lock is held at the fork by a thread that the child does not
//     have: the handlers hold every lock of the order above across it, so
//     other threads' queries, transactions, opens and closes finish first.
//     A connection that the forking thread itself had in use (inside a
//     transaction) cannot be shared: its records show locks that no
//     process will release in the child, and the child refuses to use that
//     file.
//   - The handler never waits for a lock while it holds another: a thread
//     that holds one session's lock and waits for a second session's (or
//     for the lifecycle lock, to open one) goes on while the handler waits.
//     It takes what is free, and when something is busy lets all of it go
//     and tries again a little later.
//   - In WAL mode an idle connection holds a read lock on the database
//     file and one on the shared-memory file's dead-man switch. The child's
//     records say it holds them too, so its own connections would never
//     take them, and the parent's last close would find no other process
//     and delete the log the child writes to. The child takes them again
//     before fork() returns in the parent.

// Bumped in each child: a connection of an earlier generation is the
// parent's.
std::atomic<unsigned> fork_generation{0};

void BeforeFork();
void AfterForkInParent();
void AfterForkInChild();
ForkHandlers fork_handlers(BeforeFork, AfterForkInParent, AfterForkInChild);

// Every connection of the process, those inherited from a parent included,
// linked through the connections themselves: trivially destructible, so
// it stays valid while the process exits, and the child's handler
// allocates nothing. Guarded by lifecycle_mutex.
Session::Connection* registry_head = nullptr;
int fork_pipe[2] = {-1, -1};  // the child tells the parent it holds the locks

// SQLite's unix locking protocol, by SQLite's own names (os_unix.c and
// pager.h; SQLITE_SHM_NLOCK is sqlite3.h's): the byte range that a shared
// lock on the database file covers, and the shared-memory file's
// dead-man-switch byte, on which every connection holds a read lock while
// it has the log open (an exclusive lock there tells the first opener,
// who may reset the log, from the others).
constexpr off_t PENDING_BYTE = 0x40000000;
constexpr off_t SHARED_FIRST = PENDING_BYTE + 2;
constexpr off_t SHARED_SIZE = 510;
constexpr off_t UNIX_SHM_BASE = (22 + SQLITE_SHM_NLOCK) * 4;
constexpr off_t UNIX_SHM_DMS = UNIX_SHM_BASE + SQLITE_SHM_NLOCK;

bool ReadLock(int fd, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// Takes in this child what the parent's idle connection held. Async-signal
// safe: it runs between fork() and its return.
bool TakeWhatTheParentHeld(Session::Connection& c) {
  int& db = c.held_fds[0];
  if (db < 0) db = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (db < 0) return false;
  unsigned char header[20];
  const ssize_t n = ::pread(db, header, sizeof header, 0);
  // The header's read and write versions are 2 in WAL mode; otherwise an
  // idle connection holds nothing.
  if (n < static_cast<ssize_t>(sizeof header) || header[18] != 2 || header[19] != 2) return true;
  if (!ReadLock(db, SHARED_FIRST, SHARED_SIZE)) return false;
  int& shm = c.held_fds[1];
  if (shm < 0) shm = ::open(c.shm_path.c_str(), O_RDONLY | O_CLOEXEC);
  return shm >= 0 && ReadLock(shm, UNIX_SHM_DMS, 1);
}

bool AnyStatementActive(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr;
       s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s)) return true;
  }
  return false;
}

// Releases the session locks of this process's own connections, from the
// head of the list up to (not including) `end`.
void UnlockConnections(Session::Connection* end) {
  for (Session::Connection* c = registry_head; c != end; c = c->next) {
    if (!c->Inherited()) c->mutex.unlock();
  }
}

// After the fork, in parent and child: nothing waits for the handler.
void UnmarkConnections() {
  for (Session::Connection* c = registry_head; c != nullptr; c = c->next) c->mutex.ForkWaits(false);
}

// Every lock at once, or none: true holding the lifecycle lock and the
// session lock of every connection this process opened; false holding
// nothing. An inherited connection's lock is skipped: a thread of another
// process may hold it for good.
bool TryLockEverything() {
  if (!lifecycle_mutex.try_lock()) return false;
  for (Session::Connection* c = registry_head; c != nullptr; c = c->next) {
    if (c->Inherited() || c->mutex.try_lock()) continue;
    UnlockConnections(c);
    // The next round waits for this one: threads that would take it anew
    // let the handler go first (only while it waits for this one, so that
    // nobody waits for a lock that is free).
    for (Session::Connection* d = registry_head; d != nullptr; d = d->next) {
      if (!d->Inherited()) d->mutex.ForkWaits(d == c);
    }
    lifecycle_mutex.unlock();
    return false;
  }
  return true;
}

void BeforeFork() {
  for (int round = 0; !TryLockEverything(); ++round) {
    // Short steps first: most operations take well under a millisecond.
    std::this_thread::sleep_for(std::chrono::microseconds(round < 20 ? 50 : 1000));
  }
  for (Session::Connection* c = registry_head; c != nullptr; c = c->next) {
    if (c->Inherited()) continue;
    // Only the forking thread itself can still be inside a transaction or
    // a statement: the lock it holds is recursive.
    c->busy_at_fork =
        sqlite3_get_autocommit(Handle(c->sql)) == 0 || AnyStatementActive(Handle(c->sql));
  }
  // Last, as the innermost lock: its holders wait for nothing.
  file_layer.LockForFork();
  if (::pipe2(fork_pipe, O_CLOEXEC) != 0) fork_pipe[0] = fork_pipe[1] = -1;
  // Returns holding the lifecycle lock, the session lock of every
  // connection this process opened and the file layer's lock; the parent's
  // handler and the child's each release all of them.
}

void AfterForkInParent() {
  if (fork_pipe[1] >= 0) {
    ::close(fork_pipe[1]);
    char done;
    // One byte, or the end when the child died first.
    while (::read(fork_pipe[0], &done, 1) < 0 && errno == EINTR) {
    }
    ::close(fork_pipe[0]);
    fork_pipe[0] = fork_pipe[1] = -1;
  }
  file_layer.UnlockAfterFork();
  UnmarkConnections();
  UnlockConnections(nullptr);
  lifecycle_mutex.unlock();
}

void AfterForkInChild() {
  fork_handlers.InstalledInChild();
  for (Session::Connection* c = registry_head; c != nullptr; c = c->next) {
    if (!c->Inherited()) {
      if (c->busy_at_fork) c->unusable = true;
      // Released as in the parent; the connection is never used here, but
      // what this thread held stays held.
      c->mutex.unlock();
    }
    if (!c->unusable && !TakeWhatTheParentHeld(*c)) c->unusable = true;
  }
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  if (fork_pipe[1] >= 0) {
    ::close(fork_pipe[0]);
    const char done = 1;
    while (::write(fork_pipe[1], &done, 1) < 0 && errno == EINTR) {
    }
    ::close(fork_pipe[1]);
    fork_pipe[0] = fork_pipe[1] = -1;
  }
  file_layer.UnlockAfterFork();
  UnmarkConnections();
  lifecycle_mutex.unlock();
}

// The lifecycle lock, with the fork handlers installed before it is first
// taken: a fork while it is held must wait.
std::unique_lock<std::mutex> LockLifecycle() {
  fork_handlers.Install();
  return std::unique_lock<std::mutex>(lifecycle_mutex);
}

// REQUIRES: lifecycle_mutex held.
void Register(Session::Connection& c) {
  c.next = registry_head;
  if (registry_head != nullptr) registry_head->prev = &c;
  registry_head = &c;
}

// REQUIRES: lifecycle_mutex held.
void Unregister(Session::Connection& c) {
  if (c.prev != nullptr) c.prev->next = c.next;
  if (c.next != nullptr) c.next->prev = c.prev;
  if (registry_head == &c) registry_head = c.next;
}

// Closes our own connection; the parent's is kept as it is, for good:
// never finalized or closed, still known to the fork handlers (its records
// are the process's).
void Close(std::unique_ptr<Session::Connection>& connection) {
  if (connection == nullptr) return;
  const std::unique_lock<std::mutex> lock = LockLifecycle();
  if (connection->Inherited()) {
    // Never destroyed, so still reachable when the process exits.
    static auto& abandoned = *new std::vector<std::unique_ptr<Session::Connection>>;
    abandoned.push_back(std::move(connection));
  }
  connection.reset();
}

// Opens `path`; nullptr with `failure` and `error` when it cannot be used.
std::unique_ptr<Session::Connection> Open(const std::string& path, Session::Failure& failure,
                                          std::string& error) {
  failure = Session::Failure::kOther;
  // SQLite would open a private temporary database for an empty path.
  if (path.empty()) {
    failure = Session::Failure::kMissing;
    error = "no database path";
    return nullptr;
  }
  // A double quote cannot be passed through SOCI's connection string.
  if (path.find('"') != std::string::npos) {
    error = "a database path may not hold a double quote";
    return nullptr;
  }
  // SQLite reads a name beginning "file:" as a URI (Debian builds it so),
  // which can choose another file system or an in-memory database.
  // ":memory:" is a private database in memory.
  const std::string name = path.rfind("file:", 0) == 0 || path == ":memory:" ? "./" + path : path;
  // Opening a FIFO would wait for a writer; a device or a directory is no
  // database either.
  struct stat st;
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    failure = Session::Failure::kNotAFile;
    error = S_ISDIR(st.st_mode) ? "a directory, not a file" : "not a regular file";
    return nullptr;
  }
  FileLayer::ClearRefusal();
  std::unique_ptr<Session::Connection> connection;
  try {
    {
      const std::unique_lock<std::mutex> lock = LockLifecycle();
      const char* const vfs = TheFileLayer().Name();
      if (vfs == nullptr) {
        error = "SQLite cannot be initialised";
        return nullptr;
      }
      connection = std::make_unique<Session::Connection>(name, vfs);
    }
    const std::lock_guard<SessionLock> lock(connection->mutex);
    // Opening is lazy in SQLite: reading the schema proves that the file
    // is a database that this process can read.
    int tables = 0;
    connection->sql << "SELECT COUNT(*) FROM sqlite_master", soci::into(tables);
    // Behind a long reader the log cannot be reset and grows; once it can
    // be, it goes back to this size instead of keeping its largest.
    connection->sql << "PRAGMA journal_size_limit = " + std::to_string(Session::kJournalSizeLimit);
    failure = Session::Failure::kNone;
    return connection;
  } catch (const soci::sqlite3_soci_error& e) {
    failure = Classify(e.result(), name);
    error = e.get_error_message();
    if (FileLayer::Refusal()[0] != '\0') error += std::string(": ") + FileLayer::Refusal();
  } catch (const soci::soci_error& e) {
    error = e.get_error_message();
  }
  Close(connection);
  return nullptr;
}

// The name SQLite opened `db` by, made absolute when the file was opened:
// a process that changes its directory later still finds the file.
std::string FullName(sqlite3* db, const std::string& name) {
  const char* const full = sqlite3_db_filename(db, "main");
  return full != nullptr && full[0] != '\0' ? full : name;
}

// Opens `name` through the file layer `vfs` and makes it the connection of
// `sql`, whose own (a private database in memory) it closes; returns the
// full name SQLite opened. Every use of the connection is under its session
// lock, so it opens without SQLite's own mutex, which would otherwise be
// taken and released on every call into SQLite (a bind, a step, a column
// read): SOCI offers no such option, so the connection is opened here and
// handed to SOCI's backend, which uses and closes it as its own. Throws
// soci::sqlite3_soci_error, in SOCI's words, when the file cannot be opened.
std::string Adopt(soci::session& sql, const std::string& name, const std::string& vfs) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs.c_str());
  if (rc != SQLITE_OK) {
    const std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw soci::sqlite3_soci_error("Cannot establish connection to the database. " + why, rc);
  }
  auto& backend = *static_cast<soci::sqlite3_session_backend*>(sql.get_backend());
  sqlite3_close(backend.conn_);
  backend.conn_ = db;
  return FullName(db, name);
}

}  // namespace

const char* FileLayerName() {
  // Its first call registers it, which SQLite does under locks of its own.
  const std::unique_lock<std::mutex> lock = LockLifecycle();
  return TheFileLayer().Name();
}

// ------------------------------------------------------------- Connection

// REQUIRES: lifecycle_mutex held (the connection joins the list).
Session::Connection::Connection(const std::string& name, const std::string& vfs)
    : sql(soci::sqlite3, ":memory:"),
      statements(sql),
      path(Adopt(sql, name, vfs)),
      shm_path(path + "-shm"),
      generation(fork_generation.load(std::memory_order_relaxed)) {
  sqlite3* const db = Handle(sql);
  sqlite3_busy_handler(db, WaitBriefly, &busy);
  // SQLite's defences against a file from elsewhere, which cost the
  // statements nothing: the file's triggers and views may call only
  // functions that are harmless wherever they run, and ordinary SQL cannot
  // write the schema or SQLite's own tables. The package's own triggers
  // work as before.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  Register(*this);
}

// REQUIRES: lifecycle_mutex held.
Session::Connection::~Connection() { Unregister(*this); }

bool Session::Connection::Inherited() const {
  return generation != fork_generation.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------- Session

Session::Session(std::string path, std::unique_ptr<Connection> connection)
    : path_(std::move(path)), connection_(std::move(connection)), current_(connection_.get()) {}

Session::Session(Failure failure, std::string error)
    : failure_(failure), error_(std::move(error)) {}

Session::Session(Session&& other) noexcept
    : path_(std::move(other.path_)),
      connection_(std::move(other.connection_)),
      current_(other.current_.exchange(nullptr)),
      failure_(other.failure_),
      error_(std::move(other.error_)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    current_.store(nullptr, std::memory_order_release);
    Close(connection_);
    path_ = std::move(other.path_);
    connection_ = std::move(other.connection_);
    current_ = other.current_.exchange(nullptr);
    failure_ = other.failure_;
    error_ = std::move(other.error_);
  }
  return *this;
}

Session::~Session() { Close(connection_); }

Session Session::SQLite(const std::string& path) {
  Failure failure;
  std::string error;
  std::unique_ptr<Connection> connection = Open(path, failure, error);
  if (connection == nullptr) return Session(failure, std::move(error));
  std::string full = connection->path;
  return Session(std::move(full), std::move(connection));
}

bool Session::Good() const { return current_.load(std::memory_order_acquire) != nullptr; }

void Session::Disconnect() {
  current_.store(nullptr, std::memory_order_release);
  Close(connection_);
}

Session::Connection* Session::Current(std::string& error) const {
  Connection* const c = current_.load(std::memory_order_acquire);
  if (c == nullptr) {
    error = "the database session is not connected";
    return nullptr;
  }
  return c->Inherited() ? Reopen(error) : c;
}

Session::Connection* Session::Reopen(std::string& error) const {
  // Set by the fork handler before this process had another thread.
  const Connection& inherited = *current_.load(std::memory_order_acquire);
  if (inherited.unusable) {
    error = inherited.busy_at_fork
                ? "this process was forked while its parent was inside a transaction on " + path_ +
                      ": a forked process cannot use that file; fork outside transactions"
                : "this forked process could not take the locks its parent held on " + path_ +
                      ", so it cannot share that file";
    return nullptr;
  }
  Failure failure;
  std::unique_ptr<Connection> fresh = Open(path_, failure, error);
  if (fresh == nullptr) {
    error = "cannot open " + path_ + " again in the forked process: " + error;
    return nullptr;
  }
  std::unique_ptr<Connection> replaced;
  {
    const std::unique_lock<std::mutex> lock = LockLifecycle();
    Connection* const c = current_.load(std::memory_order_acquire);
    if (c != nullptr && !c->Inherited()) {
      replaced = std::move(fresh);  // another thread was first; ours closes below
    } else {
      replaced = std::move(connection_);
      connection_ = std::move(fresh);
      current_.store(connection_.get(), std::memory_order_release);
    }
  }
  Close(replaced);
  return current_.load(std::memory_order_acquire);
}

Session::Connection* Session::Lock(std::unique_lock<SessionLock>& lock, std::string& error) const {
  Connection* const c = Current(error);
  if (c != nullptr) lock = std::unique_lock<SessionLock>(c->mutex);
  return c;
}

soci::session& Session::Backend() const {
  std::string error;
  Connection* const c = Current(error);
  if (c == nullptr) throw soci::soci_error(error);
  if (c->mutex.HeldByAnotherThread()) {
    throw soci::soci_error(
        "the database session is in use by another thread: use Backend() inside a Transaction");
  }
  return c->sql;
}

}  // namespace pelldbquery
