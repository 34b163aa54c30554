#include "db/search_history.h"

#include <ctime>
#include <typeinfo>

#include "db/columns.h"

namespace tarnwick {
namespace db {

using pelldbquery::Condition;
using pelldbquery::Plan;
using pelldbquery::PlannedQuery;

namespace {

// The history update's statements, each prepared once per connection and
// table: building them anew on every call cost more than running some.
const std::string kWhereUser = std::string(" WHERE ") + column::kUID + " = ?";
const std::string kWhereKeyword = kWhereUser + " AND " + column::kKeyword + " = ?";
const std::string kByTime = std::string(" ORDER BY ") + column::kCreateTime;
const Plan kCountOfUser("SELECT COUNT(*) FROM ", kWhereUser);
const Plan kCountOfKeyword("SELECT COUNT(*) FROM ", kWhereKeyword);
const Plan kOfKeyword("SELECT * FROM ", kWhereKeyword);
const Plan kLatest("SELECT * FROM ", kWhereUser + kByTime + " DESC");
const Plan kOldest("SELECT * FROM ", kWhereUser + kByTime + " ASC");
const Plan kUpdate("UPDATE ", std::string(" SET ") + column::kKeyword + " = ?, " +
                                  column::kCreateTime + " = ? WHERE " + column::kID + " = ?");
const Plan kInsert("INSERT INTO ", std::string(" (") + column::kUID + ", " + column::kKeyword +
                                       ", " + column::kCreateTime + ") VALUES (:" + column::kUID +
                                       ", :" + column::kKeyword + ", :" + column::kCreateTime +
                                       ")");

}  // namespace

// ---------------------------------------------------------- SearchHistory

void SearchHistory::BindUpdateField(pelldbquery::UpdateQuery& query) const {
  query.SetFactory<std::string>(column::kKeyword, keyword_);
  query.SetFactory<long long>(column::kCreateTime, create_time_);
}

SearchHistory::~SearchHistory() = default;

std::vector<std::string> SearchHistory::GetInsertFields() const {
  return InsertColumns<SearchHistory>();
}

const pelldbquery::Columns<SearchHistory>& SearchHistory::Columns() {
  static const pelldbquery::Columns<SearchHistory> columns = {
      {column::kID, &SearchHistory::id_},
      {column::kUID, &SearchHistory::uid_},
      {column::kKeyword, &SearchHistory::keyword_},
      {column::kCreateTime, &SearchHistory::create_time_},
  };
  return columns;
}

namespace {
// Described when the library is loaded: a fork() while another thread made
// the function-local static would leave the child waiting for good on its
// guard.
[[maybe_unused]] const pelldbquery::Columns<SearchHistory>& columns_at_load =
    SearchHistory::Columns();
}  // namespace

bool SearchHistory::IsValid() const {
  return uid_ != 0 && !keyword_.empty() && keyword_.size() <= kMaxKeywordBytes && create_time_ != 0;
}

void SearchHistory::soci_FromBase(const soci::values& v) { ReadColumns(*this, v); }

void SearchHistory::soci_ToBase(soci::values& v, soci::indicator& ind) const {
  WriteColumns(*this, v, ind);
}

template class TableBase<SearchHistory>;

// ----------------------------------------------------- SearchHistoryTable

SearchHistoryTable::SearchHistoryTable() : TableBase<SearchHistory>(kTableName) {}

SearchHistoryTable::~SearchHistoryTable() = default;

bool SearchHistoryTable::GetEdgeRecord(SearchHistory& rec, unsigned int uid,
                                       pelldbquery::SelectBase::Order order) {
  if (typeid(rec) == typeid(SearchHistory)) {
    PlannedQuery query(db_session_->session_,
                       order == pelldbquery::SelectBase::kDescending ? kLatest : kOldest,
                       table_name_);
    query.Use(uid);
    return ReadOne(query, rec);
  }
  pelldbquery::SelectQuery query(db_session_->session_, table_name_);
  query.Where(Condition::ConditionFactory<unsigned int>(column::kUID, "=", uid))
      .OrderBy(column::kCreateTime, order);
  return ReadOne(query, rec);
}

bool SearchHistoryTable::GetLastestRecord(SearchHistory& rec, unsigned int uid) {
  return GetEdgeRecord(rec, uid, pelldbquery::SelectBase::kDescending);
}

bool SearchHistoryTable::GetOldestRecord(SearchHistory& rec, unsigned int uid) {
  return GetEdgeRecord(rec, uid, pelldbquery::SelectBase::kAscending);
}

bool SearchHistoryTable::UpdateRow(const SearchHistory& rec, int id) {
  int changes = 0;
  if (typeid(rec) == typeid(SearchHistory)) {
    // What BindUpdateField sets, in its order.
    PlannedQuery query(db_session_->session_, kUpdate, table_name_);
    query.Use(rec.keyword_).Use(rec.create_time_).Use(id);
    if (!Execute(query)) return false;
    changes = query.Changes();
  } else {
    pelldbquery::UpdateQuery query(db_session_->session_, table_name_);
    query.Where(Condition::Equal(column::kID, id));
    rec.BindUpdateField(query);
    if (!Execute(query)) return false;
    changes = query.Changes();
  }
  if (changes > 0) return true;
  // The id was read from this table within the same transaction. A table
  // whose "id" is not its INTEGER PRIMARY KEY leaves new rows without one,
  // and they read as id 0, which no row holds.
  last_error_ = "no row of " + table_name_ + " has the id " + std::to_string(id) +
                " read from it, so the search was not stored: the table's \"id\" column must be "
                "its INTEGER PRIMARY KEY";
  return false;
}

bool SearchHistoryTable::UpdateWithTime(SearchHistory& rec, int max) {
  if (rec.uid_ == 0) return false;
  // Every path writes rec's keyword and time, the updates too: an empty or
  // oversized keyword must not replace a real search.
  // Logged with the conversion's condition text, which log readers match.
  if (!rec.IsValid()) {
    FailCheck(__FILE__, __LINE__, "(ind != i_ok || !object.IsValid())", Error::kInvalidRecord,
              "record is not valid");
  }

  // The decisions below rest on counts and entries that no other process
  // may change before the write: two tabs, or search-as-you-type, record
  // for one user at the same moment.
  pelldbquery::Transaction transaction(db_session_->session_);
  if (!Begin(transaction)) return false;
  int count = 0;
  // A failed count is no empty history: inserting then would break the
  // bound.
  {
    PlannedQuery query(db_session_->session_, kCountOfUser, table_name_);
    if (!CountRows(query.Use(rec.uid_), count)) return false;
  }
  if (count == 0) return Finish(transaction, InsertSearch(rec));

  SearchHistory latest;
  if (!GetLastestRecord(latest, rec.uid_)) return false;
  SearchHistory oldest;
  if (!GetOldestRecord(oldest, rec.uid_)) return false;
  // 64-bit whatever the target's time_t, so the rule holds past 2038.
  const long long now = static_cast<long long>(std::time(nullptr));

  int same = 0;
  {
    PlannedQuery query(db_session_->session_, kCountOfKeyword, table_name_);
    if (!CountRows(query.Use(rec.uid_).Use(rec.keyword_), same)) return false;
  }
  if (same > 0) {
    SearchHistory existing;
    PlannedQuery query(db_session_->session_, kOfKeyword, table_name_);
    if (!ReadOne(query.Use(rec.uid_).Use(rec.keyword_), existing)) return false;
    return Finish(transaction, UpdateRow(rec, existing.id_));
  }
  if (latest.create_time_ >= now - 2) return Finish(transaction, UpdateRow(rec, latest.id_));
  if (max <= count) return Finish(transaction, UpdateRow(rec, oldest.id_));
  return Finish(transaction, InsertSearch(rec));
}

bool SearchHistoryTable::InsertSearch(const SearchHistory& rec) {
  // Any other type through its own operations.
  if (typeid(rec) != typeid(SearchHistory)) return Insert(rec);
  pelldbquery::ValueList values;
  WriteChecked(rec, values);
  PlannedQuery query(db_session_->session_, kInsert, table_name_);
  return InsertRow(query.UseValues(std::move(values)));
}

namespace {

// The least string above every string that begins with `prefix`, in byte
// order: its last byte below 0xff raised by one, the 0xff bytes after it
// dropped. False when there is none (an empty prefix, or one of 0xff bytes
// only): every string from `prefix` on begins with it.
bool PrefixEnd(const std::string& prefix, std::string& end) {
  end = prefix;
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (end.empty()) return false;
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return true;
}

}  // namespace

bool SearchHistoryTable::Suggest(std::vector<SearchHistory>& out, unsigned int uid,
                                 const std::string& prefix, int limit) {
  out.clear();
  if (uid == 0) return false;
  if (limit <= 0) limit = kDefaultSuggestions;
  if (limit > kMaxSuggestions) limit = kMaxSuggestions;

  // A range on the keyword, which the column's binary collation compares
  // byte by byte, as the (uid, keyword) index orders it: LIKE and GLOB
  // would read the caller's text as a pattern, and LIKE folds ASCII case
  // and cannot use that index.
  Condition cond = Condition::Equal(column::kUID, uid);
  if (!prefix.empty()) {
    cond = std::move(cond) && Condition::ConditionFactory(column::kKeyword, ">=", prefix);
    std::string end;
    if (PrefixEnd(prefix, end)) {
      cond = std::move(cond) && Condition::ConditionFactory(column::kKeyword, "<", end);
    }
  }
  pelldbquery::SelectQuery query(db_session_->session_, table_name_);
  query.Where(std::move(cond))
      .OrderBy(column::kCreateTime, pelldbquery::SelectBase::kDescending)
      .ThenBy(column::kID, pelldbquery::SelectBase::kDescending)
      .Limit(limit);
  SearchHistory fetched;
  IntoRecord(query, fetched);
  if (!query.ExecuteWithoutPreFetch()) {
    last_error_ = query.GetError();
    return false;
  }
  while (query.Fetch()) out.push_back(std::move(fetched));
  if (!query.GetError().empty()) {
    last_error_ = query.GetError();
    return false;
  }
  return true;
}

bool SearchHistoryTable::Prune(const Condition& cond, int& removed) {
  removed = 0;
  // BEGIN IMMEDIATE waits for other writers as the history update does,
  // longer than a lone statement would.
  pelldbquery::Transaction transaction(db_session_->session_);
  if (!Begin(transaction)) return false;
  pelldbquery::DeleteQuery query(db_session_->session_, table_name_);
  query.Where(cond);
  if (!Finish(transaction, Execute(query))) return false;
  removed = query.Changes();
  return true;
}

bool SearchHistoryTable::PruneBefore(unsigned int uid, long long time, int& removed) {
  removed = 0;
  if (uid == 0) return false;
  return Prune(Condition::Equal(column::kUID, uid) &&
                   Condition::ConditionFactory(column::kCreateTime, "<", time),
               removed);
}

bool SearchHistoryTable::PruneAllBefore(long long time, int& removed) {
  return Prune(Condition::ConditionFactory(column::kCreateTime, "<", time), removed);
}

}  // namespace db
}  // namespace tarnwick
