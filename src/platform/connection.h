// The query builder's inside, shared by the session, the transaction and
// the queries: one SQLite connection with its lock and the statements it
// keeps. Not installed.
#ifndef TARNWICK_PLATFORM_CONNECTION_H_
#define TARNWICK_PLATFORM_CONNECTION_H_

#include <soci/sqlite3/soci-sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pelldbquery.h"

namespace pelldbquery {

// SOCI's sqlite3 header declares SQLite's API in a namespace of its own.
using namespace sqlite_api;

inline sqlite3* Handle(soci::session& sql) {
  return static_cast<soci::sqlite3_session_backend*>(sql.get_backend())->conn_;
}

inline sqlite3_stmt* Handle(soci::statement& st) {
  return static_cast<soci::sqlite3_statement_backend*>(st.get_backend())->stmt_;
}

// A statement as the connection keeps it: prepared once, with what the
// builder reads of its columns again only when SQLite prepares it anew.
struct PreparedStatement {
  explicit PreparedStatement(soci::session& sql) : statement(sql) {}

  // A row whose value SOCI would truncate fails instead of reading as
  // another row's: a stored id beyond 32 bits would otherwise name a row
  // of someone else. The statement still stands on the fetched row.
  void CheckFetchedRow();
  // Where each of `reader`'s columns is in the statement, when every one
  // is there with the type that SOCI would exchange it as; nullptr when
  // SOCI must read the rows.
  const std::vector<int>* Positions(const RowReader& reader);

  soci::statement statement;
  bool direct = false;  // this call binds and steps it without SOCI
  // This call's steps reached the end: SQLite would run it again from the
  // start on the next one.
  bool ended = false;

 private:
  void Describe();

  int preparations_ = -1;
  std::vector<int> int_columns_;
  std::vector<ColumnType> types_;
  const void* reader_key_ = nullptr;  // the description positions_ are for
  std::vector<int> positions_;
  bool readable_ = false;
};

// A statement's parameters, bound in placeholder order without SOCI. Texts
// are bound without a copy: they belong to the query, which outlives them.
class DirectBinding {
 public:
  DirectBinding(PreparedStatement& prepared, sqlite3_stmt* st) : prepared_(prepared), st_(st) {}
  PreparedStatement& Prepared() { return prepared_; }
  void Bind(const Value& value);
  void Bind(int value);
  int Count() const { return next_ - 1; }

 private:
  PreparedStatement& prepared_;
  sqlite3_stmt* st_;
  int next_ = 1;
};

// The statements a connection has prepared, by their SQL text: preparing
// (SQLite's parse and SOCI's statement) is most of what a short statement
// costs. A statement is lent to one query at a time; when it comes back
// its bindings are released and it is reset, so that it holds no read
// transaction or lock between calls. SQLite prepares it again by itself
// when another connection changes the schema.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 32;

  explicit StatementCache(soci::session& sql) : sql_(sql) {}

  // Throws soci::soci_error when `sql` cannot be prepared.
  PreparedStatement& Lend(const std::string& sql);
  // The kept statement of `plan` on `table`, found by the plan's number,
  // lent; nullptr when there is none to lend.
  PreparedStatement* Find(const Plan& plan, const std::string& table);
  // A statement of `plan` on `table` prepared anew, lent. Throws as Lend.
  PreparedStatement& Lend(const Plan& plan, const std::string& table);
  // `broken`: the call failed, and the statement is dropped instead.
  void Return(PreparedStatement& p, bool broken);

 private:
  struct Entry {
    std::string sql;  // a plan's: empty
    std::unique_ptr<PreparedStatement> prepared;
    bool lent;
    unsigned long long used;  // clock_ when last lent
    unsigned plan = 0;        // a plan's number, and its table
    std::string table;
  };
  PreparedStatement& Prepare(Entry&& entry, const std::string& sql);
  soci::session& sql_;
  std::vector<Entry> entries_;
  unsigned long long clock_ = 0;
};

// The statements a Transaction runs, each prepared once per connection:
// parsing BEGIN and COMMIT again for every operation costs more than
// running them.
class TransactionStatements {
 public:
  enum Which { kBegin, kCommit, kSavepoint, kRelease, kRollback, kRollbackTo, kCount };

  // Runs `which` to its end and resets it; false, with the database's
  // text in `error`, when it fails.
  bool Run(sqlite3* db, Which which, std::string& error);

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> prepared_[kCount];
};

// Steps of the busy handler: SQLite's own sleep grows to 100 ms, so a
// writer that has waited a while keeps losing the lock to those that came
// after it.
struct BusyWait {
  std::chrono::steady_clock::time_point since;
  // Copied, never bound by reference: a member used so would be emitted
  // as a unique symbol, which keeps the library from being unloaded.
  std::chrono::milliseconds timeout{int{Session::kBusyTimeoutMs}};
};

// One connection and what belongs to it. Built only by the session; in a
// process forked after it was opened it is abandoned, never used or closed
// (see session.cpp).
struct Session::Connection {
  // Opens the file `name` through the file layer `vfs`.
  Connection(const std::string& name, const std::string& vfs);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opened in an earlier process than this one: the parent's, not ours.
  bool Inherited() const;

  // One thread's query or transaction at a time (the order of the locks is
  // at the top of session.cpp).
  SessionLock mutex;
  // Members in this order: the statements are finalized before the
  // session closes the connection.
  soci::session sql;
  BusyWait busy;
  StatementCache statements;
  TransactionStatements transaction;

  const std::string path;      // absolute: a forked child reopens it from anywhere
  const std::string shm_path;  // SQLite's shared-memory file beside it
  const unsigned generation;   // the process it was opened in (see Inherited)

  // What the fork handlers record (session.cpp).
  Connection* prev = nullptr;  // the process's connections, not owned
  Connection* next = nullptr;
  bool busy_at_fork = false;   // a transaction or a statement was open
  bool unusable = false;       // in this child: the file cannot be shared
  int held_fds[2] = {-1, -1};  // kept open: closing them drops their locks
};

}  // namespace pelldbquery

#endif  // TARNWICK_PLATFORM_CONNECTION_H_
