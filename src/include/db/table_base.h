// TableBase<T>: the base of every table object. It binds the object to the
// process-wide session and one table, and runs the generic statements on
// records of type T: a BaseRecord, default- and copy-constructible (it is
// never assigned).
//
// An object of exactly one of the library's records (which describe their
// columns) is read and written by the builder from that description. Any
// other object, a type derived from a library record included, goes
// through its own virtual operations: an insert takes its
// GetInsertFields(), its soci_ToBase() and its IsValid(), and a row is
// read by its soci_FromBase() into the caller's object itself.
//
// Each operation builds its statements and runs them; the session keeps
// the prepared ones for the next call with the same SQL text, reset and
// unbound, so none holds a lock between calls. The tables' own operations
// that run on every search, add or start (the history update and
// lookups, the bookmark writes, the version read) run kept plans
// instead, which build no text at all. A statement that fails raises nothing:
// the result says so (false, or 0 for Count) and LastError() holds the
// database's text until the next failure; this includes a row that SOCI
// cannot convert, and a value beyond 32 bits in a column read as int (a
// row id), which would otherwise read as another row's. The records' own
// exceptions (tarnwick::Error 1100) pass through unchanged.
//
// Threading: one table object per thread (they are cheap): LastError() is
// the object's own and written unsynchronised. All table objects share one
// session, which serialises their operations: each holds the session's
// lock from its first statement to its last.
#ifndef TARNWICK_DB_TABLE_BASE_H_
#define TARNWICK_DB_TABLE_BASE_H_

#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "../platform/pelldbquery.h"
#include "export.h"
#include "record_base.h"
#include "session.h"

namespace tarnwick {
namespace db {

// The largest row id the records read (a 32-bit int).
constexpr long long kMaxRowId = 2147483647;

// The options of TableBase<T>::Select. Values of 0 or below, and an empty
// column, leave the select without that clause.
struct SelectOption {
  int offset = 0;
  int limit = 0;
  std::string order_by;
  bool ascending = true;
};

template <typename T>
class TableBase {
 public:
  // Binds the object to DBSession::Instance() (whose tarnwick::Error 1101
  // passes through when the database cannot be opened) and `table_name`.
  explicit TableBase(const std::string& table_name);
  virtual ~TableBase();

  // The number of rows matching `cond`; 0 when the statement fails.
  int Count(const pelldbquery::Condition& cond);
  // Reads the first row matching `cond` into `rec`; with no match `rec`
  // keeps its contents and the result is true. A row that the builder
  // refuses (false: an id beyond 32 bits) reaches no field of `rec`. A row
  // that cannot be converted (false) leaves a library record as it was,
  // and any other object with what its soci_FromBase set before it failed.
  bool SelectOne(T& rec, const pelldbquery::Condition& cond);
  // Replaces the contents of `out` with one record per matching row, in
  // the order the database returns them: each row is read into one record
  // and a copy of it appended. `out` is emptied first; when a row fails to
  // be read the result is false and `out` holds the rows before it.
  bool Select(std::vector<T>& out, const pelldbquery::Condition& cond,
              const SelectOption& option = SelectOption());
  // Inserts `rec`: the columns of rec.GetInsertFields(), the values of
  // rec.soci_ToBase() after its validity check (tarnwick::Error 1100),
  // which runs once the statement is prepared: on a table that cannot be
  // prepared, an invalid record fails as the statement does. A row whose
  // new id would be beyond kMaxRowId is taken out again and the result is
  // false: the library could not read it back. False too, with nothing
  // stored, when the table's own rules (a trigger, a conflict clause of
  // IGNORE) drop the row.
  bool Insert(const T& rec);

  // The error text of the last statement of this object that failed.
  const std::string& LastError() const { return last_error_; }

 protected:
  // Runs `query` once; a failure's text goes to last_error_.
  bool Execute(pelldbquery::Query& query) {
    const bool ok = query.Execute();
    if (!ok) last_error_ = query.GetError();
    return ok;
  }
  bool Execute(pelldbquery::PlannedQuery& query) {
    const bool ok = query.Execute();
    if (!ok) last_error_ = query.GetError();
    return ok;
  }
  // A planned count: its first column into `n`, as CountRows reads it.
  bool CountRows(pelldbquery::PlannedQuery& query, int& n) {
    n = 0;
    query.Into(n);
    return Execute(query);
  }
  // Runs a planned select and reads its first row into `rec`, an object of
  // exactly R, a record that describes its columns, as ReadOne does.
  template <typename R>
  bool ReadOne(pelldbquery::PlannedQuery& query, R& rec) {
    FetchInto<R> into(rec);
    query.Into(into.fetched, R::Columns());
    into.failed = !Execute(query);
    return !into.failed;
  }
  // Count, telling a failed statement (false) apart from no rows.
  bool CountRows(const pelldbquery::Condition& cond, int& n);
  // Runs `query` and reads its first row into `rec`, as SelectOne does.
  bool ReadOne(pelldbquery::SelectQuery& query, T& rec);
  // Makes `rec`, an object of exactly R, the destination of `query`'s rows:
  // through its columns when R describes them, otherwise through its SOCI
  // conversion.
  template <typename R>
  static void IntoRecord(pelldbquery::SelectQuery& query, R& rec) {
    if constexpr (HasColumns<R>::value) {
      query.Into(rec, R::Columns());
    } else {
      query.Into(rec);
    }
  }
  // Inserts `values`, written from `R`'s columns and already checked.
  bool InsertValues(pelldbquery::ValueList&& values);
  // Runs a built insert, keeping row ids within kMaxRowId.
  bool InsertRow(pelldbquery::InsertQuery& query) { return RunInsert(query); }
  bool InsertRow(pelldbquery::PlannedQuery& query) { return RunInsert(query); }
  // Takes the write lock for an operation of several statements; a
  // failure's text goes to last_error_.
  bool Begin(pelldbquery::Transaction& transaction) {
    const bool ok = transaction.Begin();
    if (!ok) last_error_ = transaction.GetError();
    return ok;
  }
  // Commits when the operation succeeded (`ok`); otherwise, and when the
  // commit fails, the transaction rolls back. The operation's result.
  bool Finish(pelldbquery::Transaction& transaction, bool ok) {
    if (!ok) return false;
    if (transaction.Commit()) return true;
    last_error_ = transaction.GetError();
    return false;
  }

  // An insert, built or planned, and the row id bound.
  template <typename Query>
  bool RunInsert(Query& query);

  // A library record fetched apart from the caller's, which receives it
  // unless the fetch failed quietly: a row that SOCI could not convert
  // leaves it as it was; a rule broken while it was read passes on with
  // the fields read so far, as before.
  template <typename R>
  struct FetchInto {
    explicit FetchInto(R& r) : rec(r), fetched(r) {}
    ~FetchInto() {
      if (!failed) rec = std::move(fetched);
    }
    FetchInto(const FetchInto&) = delete;
    FetchInto& operator=(const FetchInto&) = delete;
    R& rec;
    R fetched;
    bool failed = false;
  };

  DBSession* db_session_;  // not owned; outlives the table object
  std::string table_name_;
  std::string last_error_;
};

template <typename T>
TableBase<T>::TableBase(const std::string& table_name)
    : db_session_(&DBSession::Instance()), table_name_(table_name) {}

template <typename T>
TableBase<T>::~TableBase() = default;

template <typename T>
int TableBase<T>::Count(const pelldbquery::Condition& cond) {
  int n = 0;
  return CountRows(cond, n) ? n : 0;
}

template <typename T>
bool TableBase<T>::CountRows(const pelldbquery::Condition& cond, int& n) {
  pelldbquery::SelectQuery query(db_session_->session_, table_name_);
  // The neutral condition joined with `cond` is `cond` itself: copied once.
  query.Where(cond);
  n = 0;
  query.Into("COUNT(*)", n);
  return this->Execute(query);
}

template <typename T>
bool TableBase<T>::SelectOne(T& rec, const pelldbquery::Condition& cond) {
  pelldbquery::SelectQuery query(db_session_->session_, table_name_);
  query.Where(cond);
  return ReadOne(query, rec);
}

template <typename T>
bool TableBase<T>::ReadOne(pelldbquery::SelectQuery& query, T& rec) {
  if constexpr (HasColumns<T>::value) {
    if (typeid(rec) == typeid(T)) {
      FetchInto<T> into(rec);
      query.Into(into.fetched, T::Columns());
      into.failed = !this->Execute(query);
      return !into.failed;
    }
  }
  // Any other object is the destination itself, so that its own
  // soci_FromBase reads the row into it, whatever type it is.
  query.Into(rec);
  return this->Execute(query);
}

template <typename T>
bool TableBase<T>::Select(std::vector<T>& out, const pelldbquery::Condition& cond,
                          const SelectOption& option) {
  T fetched;
  pelldbquery::SelectQuery query(db_session_->session_, table_name_);
  query.Where(cond);
  if (option.offset > 0) query.Offset(option.offset);
  if (option.limit > 0) query.Limit(option.limit);
  if (!option.order_by.empty()) {
    query.OrderBy(option.order_by, option.ascending ? pelldbquery::SelectBase::kAscending
                                                    : pelldbquery::SelectBase::kDescending);
  }
  IntoRecord(query, fetched);
  out.clear();
  const bool ok = query.ExecuteWithoutPreFetch();
  if (!ok) {
    last_error_ = query.GetError();
    return false;
  }
  if constexpr (HasColumns<T>::value) {
    // A library record has every field read anew from each row, so moving
    // it out appends what a copy would.
    while (query.Fetch()) out.push_back(std::move(fetched));
  } else {
    // Another type's conversion may keep state from row to row.
    while (query.Fetch()) out.push_back(fetched);
  }
  // A fetch that failed ends the rows too: the listing is then incomplete
  // and must not pass for the whole.
  if (!query.GetError().empty()) {
    last_error_ = query.GetError();
    return false;
  }
  return true;
}

template <typename T>
bool TableBase<T>::Insert(const T& rec) {
  pelldbquery::InsertQuery query(db_session_->session_, table_name_);
  if constexpr (HasColumns<T>::value) {
    if (typeid(rec) == typeid(T)) {
      query.SetInsertAll(InsertColumns<T>());
      query.UseWritten<T, &WriteChecked<T>>(rec);
      return InsertRow(query);
    }
  }
  // Any other object through its own operations: its columns, its
  // soci_ToBase and its IsValid().
  query.SetInsertAll(rec.GetInsertFields());
  query.Use(rec);
  return InsertRow(query);
}

template <typename T>
bool TableBase<T>::InsertValues(pelldbquery::ValueList&& values) {
  pelldbquery::InsertQuery query(db_session_->session_, table_name_);
  if constexpr (HasColumns<T>::value) query.SetInsertAll(InsertColumns<T>());
  query.Values(std::move(values));
  return InsertRow(query);
}

template <typename T>
template <typename Query>
bool TableBase<T>::RunInsert(Query& query) {
  if (!query.Execute()) {
    last_error_ = query.GetError();
    return false;
  }
  if (query.Changes() == 0) {
    // The table's own rules may drop a row without an error: a trigger
    // that raises IGNORE, a conflict clause of IGNORE in its declaration.
    last_error_ = "the insert into " + table_name_ +
                  " stored no row: the table's own rules (a trigger or a conflict clause) "
                  "dropped it";
    return false;
  }
  const long long id = query.InsertedId();
  if (id <= kMaxRowId) return true;
  // SQLite gives a new row the largest id plus one: one stored row at the
  // bound (older data, another program) would make every later row
  // unreadable. The operations' transactions roll it back as well.
  pelldbquery::DeleteQuery undo(db_session_->session_, table_name_);
  undo.Where(pelldbquery::Condition::Equal("rowid", id));
  const bool undone = undo.Execute() && undo.Changes() > 0;
  last_error_ = "the new row's id " + std::to_string(id) + " is beyond " +
                std::to_string(kMaxRowId) + ", the largest this library reads, so " +
                (undone ? "nothing was stored" : "it could not be read back") + "; the rows of " +
                table_name_ +
                " must be renumbered below it (tarnwickdb check shows the largest id)";
  return false;
}

}  // namespace db
}  // namespace tarnwick

#endif  // TARNWICK_DB_TABLE_BASE_H_
