// Transactions: one operation's statements under the write lock.
#include <utility>

#include "connection.h"

namespace pelldbquery {

Transaction::~Transaction() { Rollback(); }

bool Transaction::Run(const char* sql) {
  sqlite3* const handle = Handle(connection_->sql);
  char* message = nullptr;
  if (sqlite3_exec(handle, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error_ = message != nullptr ? message : sqlite3_errmsg(handle);
  sqlite3_free(message);
  return false;
}

bool Transaction::Begin() {
  error_.clear();
  if (state_ == State::kBegun || state_ == State::kSavepoint) {
    error_ = "the transaction has begun already";
    return false;
  }
  // Held until the end: another thread's operation waits for this one
  // instead of running inside it.
  connection_ = session_.Lock(lock_, error_);
  if (connection_ == nullptr) return false;
  // With the lock held, an open transaction is this thread's own.
  if (sqlite3_get_autocommit(Handle(connection_->sql)) != 0) {
    // Writers queue for the write lock; the statements after it take no
    // lock that another writer holds.
    connection_->busy.timeout = std::chrono::milliseconds(int{Session::kWriteBusyTimeoutMs});
    const bool begun = Run("BEGIN IMMEDIATE");
    connection_->busy.timeout = std::chrono::milliseconds(int{Session::kBusyTimeoutMs});
    if (!begun) {
      Unlock();
      return false;
    }
    state_ = State::kBegun;
  } else {
    // Inside the thread's own transaction, which decides when the lock is
    // taken and when the changes become durable.
    if (!Run("SAVEPOINT pelldbquery_operation")) {
      Unlock();
      return false;
    }
    state_ = State::kSavepoint;
  }
  return true;
}

bool Transaction::Commit() {
  const bool ok = state_ == State::kBegun       ? Run("COMMIT")
                  : state_ == State::kSavepoint ? Run("RELEASE pelldbquery_operation")
                                                : false;
  if (ok) {
    state_ = State::kDone;
    Unlock();
  } else {
    if (error_.empty()) error_ = "no transaction to commit";
    Rollback();
  }
  return ok;
}

void Transaction::Rollback() {
  const State state = std::exchange(state_, State::kDone);
  if (connection_ == nullptr) return;
  if (connection_->Inherited()) {
    // Begun by the parent before it forked: its connection and its lock
    // are not this process's to touch.
    lock_.release();
    connection_ = nullptr;
    return;
  }
  sqlite3* const handle = Handle(connection_->sql);
  // A failed statement may have ended the transaction already (a full
  // disk, an I/O error): then there is nothing left to roll back.
  if ((state == State::kBegun || state == State::kSavepoint) &&
      sqlite3_get_autocommit(handle) == 0) {
    const char* const sql = state == State::kBegun ? "ROLLBACK"
                                                   : "ROLLBACK TO pelldbquery_operation; "
                                                     "RELEASE pelldbquery_operation";
    sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
  }
  Unlock();
}

void Transaction::Unlock() {
  if (lock_.owns_lock()) lock_.unlock();
  connection_ = nullptr;
}

}  // namespace pelldbquery
