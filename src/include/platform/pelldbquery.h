// pelldbquery: the package's query builder over SOCI and SQLite.
//
// A Session is one connection to an SQLite file. Each query object builds
// one statement on a session and a table and runs it with Execute(). The
// session keeps the statements it prepared, by their SQL text, or by plan
// and table for a PlannedQuery (at most 32 in all, least recently used
// out): a query borrows one for its call and hands it
// back, reset and without its bindings, when it is destroyed or runs
// again, so no kept statement holds a lock between calls. A statement whose
// call failed is dropped; all go before the connection closes. SOCI
// prepares every statement; the builder binds and steps it through
// SQLite's API itself whenever its destinations are counts or records that
// describe their columns (Column below) on a table declared as SOCI would
// read them, and leaves it to SOCI's exchange otherwise.
//
// Safety rules the builder keeps:
//   - every value reaches SQLite as a bound parameter, never as SQL text;
//   - table and column names must be plain identifiers ([A-Za-z_][A-Za-z0-9_]*);
//     anything else makes the query fail to execute, with an error text;
//   - conditions and set-lists own copies of their values;
//   - unsigned values are bound widened to long long, so the whole 32-bit
//     range keeps its value (SOCI would exchange a bare unsigned int as int).
//
// Failures: Execute() and Fetch() return false, with the database's text in
// GetError(), when a statement cannot be prepared or run, or when a fetched
// row cannot be converted by SOCI. A tarnwick::Error thrown by a record
// conversion is never caught.
//
// Threading: a session serialises its own use. A query holds the session's
// lock from its execution until it is destroyed or runs again (a select
// through all its fetches), a Transaction from Begin() until it commits or
// goes; another thread's query or transaction waits for it. The lock is
// recursive: the queries and nested transactions of the thread that holds
// it go on. A query object itself belongs to one thread at a time. The
// connection is opened without SQLite's own lock, which that lock makes
// redundant: statements of the caller's own go through Backend() under the
// same rule.
//
// fork(): a child never uses a connection it inherited; its first query
// opens one of its own, by the file's full name (so a child that changes
// its directory still finds it), and parent and child share the file as
// separate processes do. fork() waits for other threads' queries,
// transactions, and sessions being opened or closed, to end; it never
// holds one of them while it waits for another, so a thread that holds
// one session and waits for a second is no hazard. A child forked while
// its own thread was inside a transaction cannot use that file: its
// queries fail with a text that says so.
#ifndef TARNWICK_PLATFORM_PELLDBQUERY_H_
#define TARNWICK_PLATFORM_PELLDBQUERY_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "export.h"
#include "soci.h"

namespace pelldbquery {

class UpdateQuery;

// A record that can give an update its assignments.
class PELLDBQUERY_EXPORT Updatable {
 public:
  virtual void BindUpdateField(UpdateQuery& query) const = 0;
  virtual ~Updatable();
};

// A record that names the columns an insert of it fills.
class PELLDBQUERY_EXPORT Insertable {
 public:
  virtual std::vector<std::string> GetInsertFields() const = 0;
  virtual ~Insertable();
};

struct PreparedStatement;  // a statement the connection keeps
class DirectBinding;       // a statement's parameters, bound by the builder itself

// A column of a record type R: its name and the member that holds it, or,
// for a value held otherwise (criteria held as a tree of JSON values), the
// functions that read and write its text. A record's list of them, in the
// order it reads its row, is the one description of how it is stored: its
// soci::type_conversion comes from it (tarnwick/db/record_base.h), and the
// builder reads rows and binds inserts from it without SOCI's row of
// holders and values.
template <typename R>
struct Column {
  struct Text {
    void (*read)(R& record, std::string_view text);  // NULL reads as ""
    std::string (*write)(const R& record);           // "": cannot be written
  };
  using Field = std::variant<int R::*, unsigned int R::*, long long R::*, std::string R::*, Text>;
  const char* name;
  Field field;
};
template <typename R>
using Columns = std::vector<Column<R>>;

// What SOCI's sqlite3 backend exchanges a column as, by its declared type.
enum class ColumnType { kInt, kLongLong, kText, kOther };

// One column of the current row, for the readers below.
class PELLDBQUERY_EXPORT Cell {
 public:
  bool Null() const;
  int Int() const;
  long long Int64() const;
  // As SOCI reads an unsigned int: a 64-bit value, and soci::soci_error
  // when it is outside the type's range.
  unsigned int UInt() const;
  std::string_view Text() const;

 private:
  friend class SelectQuery;
  friend class PlannedQuery;
  Cell(void* statement, int column) : statement_(statement), column_(column) {}
  void* statement_;
  int column_;
};

// Reads a row's columns into a record: what SOCI's conversion by name
// would, for every value a column of the expected type holds.
class PELLDBQUERY_EXPORT RowReader {
 public:
  virtual ~RowReader();
  virtual std::size_t Size() const = 0;
  virtual const char* Name(std::size_t i) const = 0;
  virtual ColumnType Type(std::size_t i) const = 0;
  // An identity shared by the readers of one description.
  virtual const void* Key() const = 0;
  virtual void Read(std::size_t i, const Cell& cell) = 0;
};

template <typename R>
class RecordReader final : public RowReader {
 public:
  RecordReader(R& record, const Columns<R>& columns) : record_(record), columns_(columns) {}
  std::size_t Size() const override { return columns_.size(); }
  const char* Name(std::size_t i) const override { return columns_[i].name; }
  ColumnType Type(std::size_t i) const override {
    switch (columns_[i].field.index()) {
      case 0: return ColumnType::kInt;
      case 1:
      case 2: return ColumnType::kLongLong;
      default: return ColumnType::kText;
    }
  }
  const void* Key() const override { return &columns_; }
  void Read(std::size_t i, const Cell& cell) override;

 private:
  R& record_;
  const Columns<R>& columns_;
};

// SQLite reads a NULL as 0 and as no text: the defaults, without asking
// for the column's type first.
template <typename R>
void RecordReader<R>::Read(std::size_t i, const Cell& cell) {
  switch (const typename Column<R>::Field& f = columns_[i].field; f.index()) {
    case 0: record_.*std::get<0>(f) = cell.Int(); break;
    case 1: record_.*std::get<1>(f) = cell.UInt(); break;
    case 2: record_.*std::get<2>(f) = cell.Int64(); break;
    case 3: {
      const std::string_view text = cell.Text();
      (record_.*std::get<3>(f)).assign(text.data(), text.size());
      break;
    }
    default: std::get<4>(f).read(record_, cell.Text()); break;
  }
}

// The session's lock: recursive for the thread that holds it, so that a
// transaction's own queries and a nested transaction of that thread go on
// under it. Built on a plain mutex, because a forked child must release
// what the parent's fork handler took: a recursive pthread mutex belongs to
// a thread id that the child's thread no longer has.
class SessionLock {
 public:
  void lock() {
    const std::thread::id me = std::this_thread::get_id();
    // Only this thread can have stored its own id.
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    // A fork waits to take it: let the fork go first, or a thread that
    // takes it again at once would keep the fork waiting.
    while (fork_waits_.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    mutex_.lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  bool try_lock() {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  void unlock() {
    if (--depth_ > 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // A moment's view: true while a thread other than the caller holds it.
  bool HeldByAnotherThread() const {
    const std::thread::id owner = owner_.load(std::memory_order_relaxed);
    return owner != std::thread::id() && owner != std::this_thread::get_id();
  }
  // Set by the fork handler while it waits for this lock (it waits holding
  // no lock, and it clears the mark before it waits for another).
  void ForkWaits(bool waits) { fork_waits_.store(waits, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> fork_waits_{false};
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

// The name of the SQLite file layer (VFS) under which this copy of the
// library opens files: it opens only an existing main database, and
// deletes only a database's own companion files (its rollback journal,
// write-ahead log and shared memory), never a file that a journal from
// elsewhere names. The name is unique to this loaded copy of the library.
// Registered on first call; nullptr when SQLite cannot be initialised.
PELLDBQUERY_EXPORT const char* FileLayerName();

// One connection to an SQLite database file. Movable, not copyable; a
// session that queries or transactions use must not be moved, disconnected
// or destroyed while they exist.
class PELLDBQUERY_EXPORT Session {
 public:
  // Why a session is not Good().
  enum class Failure { kNone, kMissing, kNotADatabase, kLocked, kPermission, kOther, kNotAFile };

  // Opens the existing database file at `path`; never creates one, even
  // when the file is removed while it is being opened. A statement waits up
  // to kBusyTimeoutMs for another connection's lock, retrying in steps of a
  // millisecond or two, before it fails as busy. The write-ahead log is
  // truncated to kJournalSizeLimit after each checkpoint that resets it.
  // The result is not Good() when the file is missing, is not an SQLite
  // database, stays locked, or may not be read and written, and when
  // `path` names something else than a regular file (a directory, a FIFO,
  // a device: kNotAFile). `path` is a file name, never a URI: a name
  // beginning "file:" is the file of that name. A rollback journal beside
  // the file that names another file for SQLite to delete (a journal from
  // elsewhere) makes the open fail with a text that names that file (a
  // statement on a session already open fails as an I/O error); the file
  // stays (see FileLayerName()).
  static Session SQLite(const std::string& path);

  static constexpr int kBusyTimeoutMs = 5000;
  // A Transaction's BEGIN waits longer: writers for one file queue for its
  // write lock, and on the appliance's slowest core the last of 16 writing
  // processes waits up to 3 s (5.6 s of 32); another client holding the
  // lock past this still makes the write fail as busy.
  static constexpr int kWriteBusyTimeoutMs = 15000;
  // Twice what the log reaches between SQLite's automatic checkpoints
  // (1,000 pages of 4 KiB): a log cut below that grows back on every cycle,
  // and a commit that lengthens the file syncs its metadata too (on disk,
  // 530 instead of 320 µs per write with a 1 MiB limit).
  static constexpr long long kJournalSizeLimit = 8 << 20;

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  ~Session();

  // True while statements can run on the database.
  bool Good() const;
  // Closes the connection; the session is no longer Good().
  void Disconnect();
  // Why the open failed (kNone for a session that opened), and the
  // database's own words for it.
  Failure GetFailure() const { return failure_; }
  const std::string& GetError() const { return error_; }

  // The SOCI session for statements of the caller's own, which the
  // session's lock does not cover: use it inside a Transaction of the
  // calling thread, which other threads' queries and fork() wait for. The
  // connection has no lock of SQLite's own (the session's lock serialises
  // the builder's use), so a use beside another thread's corrupts memory
  // instead of waiting. Throws soci::soci_error when there is no usable
  // connection, and when another thread's query or transaction holds the
  // session at the call. REQUIRES: Good().
  soci::session& Backend() const;

  struct Connection;  // the builder's own (connection.h)

 private:
  friend class Query;
  friend class PlannedQuery;
  friend class Transaction;

  Session(std::string path, std::unique_ptr<Connection> connection);
  Session(Failure failure, std::string error);

  // The connection for this process: in a process forked since it was
  // opened, a new one first. nullptr, with `error`, when none can be used.
  Connection* Current(std::string& error) const;
  Connection* Reopen(std::string& error) const;
  // Current(), locked for the calling thread until `lock` releases it.
  Connection* Lock(std::unique_lock<SessionLock>& lock, std::string& error) const;

  std::string path_;
  mutable std::unique_ptr<Connection> connection_;
  // connection_.get(), read without a lock; replaced only in a forked child.
  mutable std::atomic<Connection*> current_{nullptr};
  Failure failure_ = Failure::kNone;
  std::string error_;
};

// Holds the database's write lock over one operation of several
// statements, so that no other connection writes between its reads and
// its write: BEGIN IMMEDIATE when the session is in autocommit. Inside a
// transaction the calling thread already holds it is a savepoint, and that
// transaction decides the lock (BEGIN IMMEDIATE takes it at once). A
// caller's own transaction on a shared session must be a Transaction too,
// so that other threads wait for it instead of joining it. Whatever is not
// committed is rolled back when the object goes, exceptions included.
// Owned by the operation that builds it, on one thread; not copyable.
class PELLDBQUERY_EXPORT Transaction {
 public:
  explicit Transaction(const Session& session) : session_(session) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Takes the session's lock and the write lock, waiting for another
  // connection's up to Session::kWriteBusyTimeoutMs; false with GetError()
  // when it stays busy or the session cannot run statements.
  bool Begin();
  // Makes the operation's changes durable (or part of the enclosing
  // transaction) and releases the session's lock; false with GetError()
  // when that fails, and the changes are then rolled back.
  bool Commit();
  const std::string& GetError() const { return error_; }

 private:
  enum class State { kIdle, kBegun, kSavepoint, kDone };
  bool Run(int which);  // a TransactionStatements::Which (connection.h)
  void Rollback();
  void Unlock();

  const Session& session_;
  Session::Connection* connection_ = nullptr;  // the one it began on
  std::unique_lock<SessionLock> lock_;
  State state_ = State::kIdle;
  std::string error_;
};

// A value as it is bound: unsigned int is widened to long long.
using Value = std::variant<int, long long, std::string>;

// The values of a condition, in placeholder order.
using ValueList = std::vector<Value>;

// What a value of each accepted type is bound as, and the value itself.
inline int Bound(int v) { return v; }
inline long long Bound(unsigned int v) { return v; }
inline long long Bound(long long v) { return v; }
inline const std::string& Bound(const std::string& v) { return v; }
inline std::string Bound(std::string&& v) { return std::move(v); }
inline std::string Bound(const char* v) { return v; }

// A WHERE clause: a conjunction of column-operator-value tests. It owns
// copies of its values. Intentionally copyable.
class PELLDBQUERY_EXPORT Condition {
 public:
  using Value = pelldbquery::Value;

  // column op value, for T one of unsigned int, int, long long, std::string.
  // `op` is one of = <> != < <= > >=.
  // Column and operator are read, not kept: the condition keeps its text.
  template <typename T>
  static Condition ConditionFactory(std::string_view column, std::string_view op, const T& value) {
    Condition c = Test(column, op);
    if (c.error_.empty()) c.values_.emplace_back(Bound(value));
    return c;
  }

  template <typename T>
  static Condition Equal(std::string_view column, const T& value) {
    return ConditionFactory(column, "=", value);
  }

  // The neutral condition: Null() && c selects what c selects.
  static Condition Null() { return Condition(); }

  // A refused condition wins over what it is joined with; the first
  // refusal is kept.
  Condition operator&&(const Condition& other) const&;
  // A temporary on the left (Equal(a) && Equal(b)) lends its storage.
  Condition operator&&(const Condition& other) &&;

  // For the builder's queries.
  bool Empty() const { return sql_.empty() && error_.empty(); }
  // Why a column or operator was refused; empty when none was.
  std::string_view Error() const { return error_; }
  // "column op ? AND ..."; empty for an empty condition.
  const std::string& Sql() const { return sql_; }
  const ValueList& Values() const { return values_; }

 private:
  Condition() = default;
  // The test, still without its value; or a refused condition.
  static Condition Test(std::string_view column, std::string_view op);

  std::string sql_;
  std::string error_;
  ValueList values_;
};

// What every statement shares: the session, the table, the run and the
// error text of the last failed execution.
class PELLDBQUERY_EXPORT Query {
 public:
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  virtual ~Query();

  // Runs the statement; a select also fetches its first row into its
  // destinations (a select that matches no row has run: true, and the
  // destinations keep their contents).
  bool Execute();

  // Why the last execution or fetch failed; empty when it did not.
  const std::string& GetError() const { return error_; }
  // The rows that the last execution of an insert, update or delete
  // changed, as SQLite counts them (a trigger's own changes not included);
  // 0 for a select and after a failed execution.
  int Changes() const { return changes_; }

 protected:
  Query(const Session& session, const std::string& table);

  // The SQL text; values appear only as placeholders.
  virtual void BuildSql(std::string& sql) const = 0;
  // Attaches destinations and values in placeholder order; throws
  // soci::soci_error when the query lacks a part it needs.
  virtual void Bind(soci::statement& st) = 0;
  // Binds the values itself instead, when the query's destinations can be
  // read from the statement's own columns (true); false leaves the
  // statement to SOCI's exchange and Bind. Throws as Bind does.
  virtual bool BindDirect(DirectBinding& binding) = 0;
  // Reads the row that the last step or fetch reached, once it has been
  // checked, into the destinations that SOCI's exchange does not fill.
  virtual void ReadRow() {}

  // Records a building error; the query then refuses to execute.
  void Refuse(const std::string& why);
  // Refuses the query unless `column` is a plain identifier.
  void CheckColumn(std::string_view column);
  bool Run(bool fetch_first);
  // The builder's own step: true on a row, which is checked and read;
  // throws soci::soci_error, in SOCI's words, when the step fails.
  bool StepDirect();
  // Hands the statement back to its connection's cache (`broken`:
  // dropped) and releases the session's lock.
  void Release(bool broken);
  static void BindValue(soci::statement& st, const Value& value);
  static void BindValues(soci::statement& st, const ValueList& values);

  const Session& session_;
  std::string table_;
  // For the current call: the connection, locked, and the statement it lent.
  Session::Connection* connection_ = nullptr;
  std::unique_lock<SessionLock> lock_;
  PreparedStatement* statement_ = nullptr;
  const char* first_step_ = "";  // what SOCI's error for the next step names
  int changes_ = 0;
  std::string error_;
  std::string refusal_;
};

// A query with a WHERE clause.
class PELLDBQUERY_EXPORT ConditionalQuery : public Query {
 public:
  ConditionalQuery& Where(const Condition& cond);
  ConditionalQuery& Where(Condition&& cond);

 protected:
  using Query::Query;
  void AppendWhere(std::string& sql) const;
  void BindWhere(DirectBinding& binding) const;

  Condition where_ = Condition::Null();
};

// Ordering, limit and offset of a select.
class PELLDBQUERY_EXPORT SelectBase : public ConditionalQuery {
 public:
  enum Order { kAscending = 0, kDescending = 1 };

  ~SelectBase() override;

  SelectBase& Limit(int count);
  SelectBase& Offset(int count);

 protected:
  using ConditionalQuery::ConditionalQuery;

  int limit_ = -1;
  int offset_ = -1;
};

// SELECT columns FROM table [WHERE] [ORDER BY] [LIMIT] [OFFSET].
class PELLDBQUERY_EXPORT SelectQuery : public SelectBase {
 public:
  SelectQuery(const Session& session, const std::string& table);
  ~SelectQuery() override;

  // The shared clauses again, returning the select for chaining.
  SelectQuery& Where(const Condition& cond) {
    ConditionalQuery::Where(cond);
    return *this;
  }
  SelectQuery& Where(Condition&& cond) {
    ConditionalQuery::Where(std::move(cond));
    return *this;
  }
  SelectQuery& Limit(int count) {
    SelectBase::Limit(count);
    return *this;
  }
  SelectQuery& Offset(int count) {
    SelectBase::Offset(count);
    return *this;
  }
  SelectQuery& OrderBy(std::string_view column, Order order);
  // Orders the rows that the order so far leaves equal by `column` too.
  // REQUIRES: OrderBy() first; otherwise the query refuses to execute.
  SelectQuery& ThenBy(std::string_view column, Order order);

  // Binds `record` (a type with a soci::type_conversion to soci::values)
  // as the row's destination and selects all columns: SOCI fetches each
  // row into values of the query's own, and once the row has passed the
  // builder's check, its conversion's from_base reads them into `record`
  // itself, so that a row refused reaches no field of it.
  template <typename T>
  SelectQuery& Into(T& record) {
    BindRecord(record);
    through_soci_ = true;
    return *this;
  }
  // The same, read from the statement's own columns as `columns` describe
  // them (which must outlive the query) whenever the table's declared types
  // are those SOCI reads them as; otherwise through SOCI's conversion.
  template <typename T>
  SelectQuery& Into(T& record, const Columns<T>& columns) {
    BindRecord(record);
    reader_ = std::make_unique<RecordReader<T>>(record, columns);
    return *this;
  }

  // Selects `expression` (a column name, or "COUNT(*)") into `dest`, with an
  // indicator that the query owns, so a NULL leaves `dest` alone.
  SelectQuery& Into(std::string_view expression, int& dest);

  // Runs without fetching; Fetch() then reads the rows one at a time.
  bool ExecuteWithoutPreFetch();
  // Reads the next row into the destinations; false at the end of the rows,
  // and false with GetError() set when fetching or converting a row fails.
  bool Fetch();

 protected:
  void BuildSql(std::string& sql) const override;
  void Bind(soci::statement& st) override;
  bool BindDirect(DirectBinding& binding) override;
  void ReadRow() override;

 private:
  template <typename T>
  void BindRecord(T& record) {
    columns_.clear();
    record_ = &record;
    from_base_ = [](const soci::values& row, void* r) {
      soci::type_conversion<T>::from_base(row, soci::i_ok, *static_cast<T*>(r));
    };
  }

  std::string columns_;        // the column list; empty: all columns
  bool through_soci_ = false;  // a destination only SOCI can read
  // The record bound with Into(record), and its conversion from the row
  // that SOCI fetched into row_ (when SOCI's exchange reads it).
  void* record_ = nullptr;
  void (*from_base_)(const soci::values& row, void* record) = nullptr;
  std::unique_ptr<soci::values> row_;
  std::unique_ptr<RowReader> reader_;
  std::vector<int*> ints_;  // Into(expression, dest), in column order
  // Where each of reader_'s columns is in the statement; nullptr: by SOCI.
  const std::vector<int>* positions_ = nullptr;
  // Each destination attaches itself to the statement of each call.
  std::vector<std::function<void(soci::statement& st)>> binders_;
  std::list<soci::indicator> indicators_;  // of Into(expression, dest); they stay in place
  std::string order_by_;
  Order order_ = kAscending;
};

// INSERT INTO table (columns) VALUES (...), values taken by name from a
// bound record.
class PELLDBQUERY_EXPORT InsertQuery : public Query {
 public:
  InsertQuery(const Session& session, const std::string& table);
  ~InsertQuery() override;

  InsertQuery& SetInsertAll(const std::vector<std::string>& columns);
  InsertQuery& SetInsertAll(std::vector<std::string>&& columns);

  // Binds `record`, read-only, as the source of the values: it is converted
  // with its soci::type_conversion when the statement runs, once.
  template <typename T>
  InsertQuery& Use(const T& record) {
    convert_ = &Convert<T>;
    record_ = &record;
    return *this;
  }

  // Binds `record`, read-only, as the source of the values, which
  // Write(record, values) gives in the order of the columns once the
  // statement is prepared, where Use(record) converts it; the builder binds
  // them itself. Write may throw to refuse the record, as a conversion may.
  template <typename T, void (*Write)(const T& record, ValueList& values)>
  InsertQuery& UseWritten(const T& record) {
    record_ = &record;
    write_ = [](const void* r, ValueList& values) { Write(*static_cast<const T*>(r), values); };
    direct_ = true;
    return *this;
  }

  // Binds `values`, in the order of the columns, as they are: the builder
  // checks nothing in them.
  InsertQuery& Values(ValueList&& values) {
    direct_values_ = std::move(values);
    write_ = nullptr;
    direct_ = true;
    return *this;
  }

  // Runs the insert; InsertedId() is then the new row's id.
  bool Execute();
  long long InsertedId() const { return inserted_id_; }

 protected:
  void BuildSql(std::string& sql) const override;
  void Bind(soci::statement& st) override;
  bool BindDirect(DirectBinding& binding) override;

 private:
  template <typename T>
  static void Convert(const void* record, soci::values& v, soci::indicator& ind) {
    soci::type_conversion<T>::to_base(*static_cast<const T*>(record), v, ind);
  }

  std::vector<std::string> columns_;
  void (*convert_)(const void* record, soci::values& v, soci::indicator& ind) = nullptr;
  void (*write_)(const void* record, ValueList& values) = nullptr;
  const void* record_ = nullptr;
  // The converted record; the statement refers to it, so it is released
  // after the statement (see ~InsertQuery).
  std::unique_ptr<soci::values> values_;
  bool direct_ = false;
  ValueList direct_values_;
  long long inserted_id_ = 0;
};

// UPDATE table SET column = value, ... [WHERE].
class PELLDBQUERY_EXPORT UpdateQuery : public ConditionalQuery {
 public:
  UpdateQuery(const Session& session, const std::string& table);
  ~UpdateQuery() override;

  UpdateQuery& Where(const Condition& cond) {
    ConditionalQuery::Where(cond);
    return *this;
  }
  UpdateQuery& Where(Condition&& cond) {
    ConditionalQuery::Where(std::move(cond));
    return *this;
  }

  // Adds column = value to the set-list, for T one of int, unsigned int,
  // long long, std::string. The value is copied (or moved) into the query.
  template <typename T>
  UpdateQuery& SetFactory(std::string_view column, const T& value) {
    return SetValue(column, Value(Bound(value)));
  }
  template <typename T, typename = std::enable_if_t<!std::is_lvalue_reference_v<T>>>
  UpdateQuery& SetFactory(std::string_view column, T&& value) {
    return SetValue(column, Value(Bound(std::move(value))));
  }

  using Query::Execute;

 protected:
  void BuildSql(std::string& sql) const override;
  void Bind(soci::statement& st) override;
  bool BindDirect(DirectBinding& binding) override;

 private:
  UpdateQuery& SetValue(std::string_view column, Value&& value);

  struct Assignment {
    Assignment(std::string_view c, Value&& v) : column(c), value(std::move(v)) {}
    std::string column;
    Value value;
  };
  std::vector<Assignment> set_;
};

// DELETE FROM table [WHERE].
class PELLDBQUERY_EXPORT DeleteQuery : public ConditionalQuery {
 public:
  DeleteQuery(const Session& session, const std::string& table);
  ~DeleteQuery() override;

  DeleteQuery& Where(const Condition& cond) {
    ConditionalQuery::Where(cond);
    return *this;
  }
  DeleteQuery& Where(Condition&& cond) {
    ConditionalQuery::Where(std::move(cond));
    return *this;
  }

 protected:
  void BuildSql(std::string& sql) const override;
  void Bind(soci::statement& st) override;
  bool BindDirect(DirectBinding& binding) override;
};

// The text of a statement that an operation runs on every call, written
// once from the caller's own constants around a table name (values only
// as placeholders). A connection prepares it on a table on first use and
// finds it again by the plan's number and that name: a call builds,
// copies and compares no other text. Make plans once, as constants that
// live as long as the code that runs them.
class PELLDBQUERY_EXPORT Plan {
 public:
  // The text `head` table `tail`, such as "SELECT * FROM " table " WHERE uid = ?".
  Plan(std::string_view head, std::string_view tail);
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  std::string Sql(const std::string& table) const;
  // Unique in the process, never 0.
  unsigned Number() const { return number_; }

 private:
  std::string head_;
  std::string tail_;
  unsigned number_;
};

// One run of a plan on a table, as the query of the same text runs: its
// values bound in placeholder order, the session's lock held from
// Execute() until the object goes (a select through all its fetches), the
// same checks on each row, the same failures and texts. Owned by the
// operation that builds it, on one thread; not copyable.
class PELLDBQUERY_EXPORT PlannedQuery {
 public:
  // `plan` and `table` must outlive the query. A table name that is no
  // plain identifier makes it refuse to execute.
  PlannedQuery(const Session& session, const Plan& plan, const std::string& table);
  // Both are kept by reference, so a temporary (a table name given as a
  // literal) would be gone before the query runs.
  PlannedQuery(const Session& session, const Plan& plan, const std::string&& table) = delete;
  PlannedQuery(const Session& session, const Plan&& plan, const std::string& table) = delete;
  PlannedQuery(const PlannedQuery&) = delete;
  PlannedQuery& operator=(const PlannedQuery&) = delete;
  ~PlannedQuery();

  // The next placeholder's value, for T one of int, unsigned int (bound
  // widened to long long), long long, std::string; copied into the query.
  template <typename T>
  PlannedQuery& Use(const T& value) {
    if (values_.empty()) values_.reserve(4);  // one allocation for the library's plans
    values_.emplace_back(Bound(value));
    return *this;
  }
  // All the values at once, in placeholder order, as they are.
  PlannedQuery& UseValues(ValueList&& values) {
    values_ = std::move(values);
    return *this;
  }
  // Reads each row into `record` as SelectQuery::Into(record, columns)
  // does, from the statement's columns or through the record's SOCI
  // conversion. `columns` must outlive the query.
  template <typename T>
  PlannedQuery& Into(T& record, const Columns<T>& columns) {
    record_ = &record;
    from_base_ = [](const soci::values& row, void* r) {
      soci::type_conversion<T>::from_base(row, soci::i_ok, *static_cast<T*>(r));
    };
    reader_ = std::make_unique<RecordReader<T>>(record, columns);
    return *this;
  }
  template <typename T>
  PlannedQuery& Into(T& record, const Columns<T>&& columns) = delete;  // kept by reference
  // Reads the row's first column into `dest`, as SelectQuery::Into(
  // expression, dest) does: a NULL leaves `dest` alone.
  PlannedQuery& Into(int& dest) {
    int_ = &dest;
    return *this;
  }

  // Runs the statement and reads its first row, if any, as Query::Execute().
  bool Execute();
  // Reads the next row; false at the end, and with GetError() on a failure.
  bool Fetch();

  const std::string& GetError() const { return error_; }
  // As Query::Changes() and InsertQuery::InsertedId().
  int Changes() const { return changes_; }
  long long InsertedId() const { return inserted_id_; }

 private:
  bool Step();
  void ReadRow();
  void Release(bool broken);

  const Session& session_;
  const Plan& plan_;
  const std::string& table_;
  ValueList values_;
  void* record_ = nullptr;
  void (*from_base_)(const soci::values& row, void* record) = nullptr;
  std::unique_ptr<RowReader> reader_;
  int* int_ = nullptr;
  std::unique_ptr<soci::values> row_;  // the row SOCI fetches, when it reads the record

  Session::Connection* connection_ = nullptr;
  std::unique_lock<SessionLock> lock_;
  PreparedStatement* statement_ = nullptr;
  const std::vector<int>* positions_ = nullptr;
  const char* first_step_ = "";
  int changes_ = 0;
  long long inserted_id_ = 0;
  std::string error_;
};

}  // namespace pelldbquery

#endif  // TARNWICK_PLATFORM_PELLDBQUERY_H_
