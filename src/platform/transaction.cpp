// Transactions: one operation's statements under the write lock.
#include <utility>

#include "connection.h"

namespace pelldbquery {

bool TransactionStatements::Run(sqlite3* db, Which which, std::string& error) {
  static constexpr const char* kSql[kCount] = {"BEGIN IMMEDIATE",
                                               "COMMIT",
                                               "SAVEPOINT pelldbquery_operation",
                                               "RELEASE pelldbquery_operation",
                                               "ROLLBACK",
                                               "ROLLBACK TO pelldbquery_operation"};
  std::unique_ptr<sqlite3_stmt, Finalize>& st = prepared_[which];
  if (st == nullptr) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, kSql[which], -1, &raw, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
      return false;
    }
    st.reset(raw);
  }
  const bool done = sqlite3_step(st.get()) == SQLITE_DONE;
  if (!done) error = sqlite3_errmsg(db);
  // Reset at once: a kept statement holds nothing between operations.
  sqlite3_reset(st.get());
  return done;
}

Transaction::~Transaction() { Rollback(); }

bool Transaction::Run(int which) {
  return connection_->transaction.Run(Handle(connection_->sql),
                                      static_cast<TransactionStatements::Which>(which), error_);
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
    const bool begun = Run(TransactionStatements::kBegin);
    connection_->busy.timeout = std::chrono::milliseconds(int{Session::kBusyTimeoutMs});
    if (!begun) {
      Unlock();
      return false;
    }
    state_ = State::kBegun;
  } else {
    // Inside the thread's own transaction, which decides when the lock is
    // taken and when the changes become durable.
    if (!Run(TransactionStatements::kSavepoint)) {
      Unlock();
      return false;
    }
    state_ = State::kSavepoint;
  }
  return true;
}

bool Transaction::Commit() {
  const bool ok = state_ == State::kBegun       ? Run(TransactionStatements::kCommit)
                  : state_ == State::kSavepoint ? Run(TransactionStatements::kRelease)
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
    std::string ignored;  // nothing to report: the operation has failed already
    TransactionStatements& statements = connection_->transaction;
    if (state == State::kBegun) {
      statements.Run(handle, TransactionStatements::kRollback, ignored);
    } else {
      statements.Run(handle, TransactionStatements::kRollbackTo, ignored);
      statements.Run(handle, TransactionStatements::kRelease, ignored);
    }
  }
  Unlock();
}

void Transaction::Unlock() {
  if (lock_.owns_lock()) lock_.unlock();
  connection_ = nullptr;
}

}  // namespace pelldbquery
