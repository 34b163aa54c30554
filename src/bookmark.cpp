#include "db/bookmark.h"

#include <typeinfo>

#include "db/json.h"

namespace tarnwick {
namespace db {

using pelldbquery::Condition;
using pelldbquery::Plan;
using pelldbquery::PlannedQuery;

namespace {

// The writes' statements, each prepared once per connection and table.
const std::string kWhereUser = std::string(" WHERE ") + column::kUID + " = ?";
const std::string kWhereName = kWhereUser + " AND " + column::kName + " = ?";
const Plan kCountOfUser("SELECT COUNT(*) FROM ", kWhereUser);
const Plan kCountOfName("SELECT COUNT(*) FROM ", kWhereName);
const Plan kDeleteOfUser("DELETE FROM ", kWhereUser);
const Plan kDeleteOfName("DELETE FROM ", kWhereName);

// The insert of InsertColumns<Bookmark>(), as the builder writes it.
std::string InsertTail() {
  std::string names;
  std::string placeholders;
  for (const std::string& column : InsertColumns<Bookmark>()) {
    names.append(names.empty() ? "" : ", ").append(column);
    placeholders.append(placeholders.empty() ? ":" : ", :").append(column);
  }
  return " (" + names + ") VALUES (" + placeholders + ")";
}
const Plan kInsert("INSERT INTO ", InsertTail());

}  // namespace

// --------------------------------------------------------------- Bookmark

Bookmark::Bookmark() : criteria_(Json::arrayValue) {}

// Json::Value's move swaps and cannot fail, but is not declared so.
Bookmark::Bookmark(Bookmark&& other) noexcept
    : BaseRecord(other),
      id_(other.id_),
      uid_(other.uid_),
      name_(std::move(other.name_)),
      keyword_(std::move(other.keyword_)),
      criteria_(std::move(other.criteria_)) {}

Bookmark::~Bookmark() = default;

Bookmark& Bookmark::SetUID(const unsigned int& uid) {
  uid_ = uid;
  return *this;
}

Bookmark& Bookmark::SetName(const std::string& name) {
  name_ = name;
  return *this;
}

Bookmark& Bookmark::SetKeyword(const std::string& keyword) {
  keyword_ = keyword;
  return *this;
}

Bookmark& Bookmark::SetCriteria(const Json::Value& criteria) {
  criteria_ = criteria;
  return *this;
}

void Bookmark::BindUpdateField(pelldbquery::UpdateQuery& query) const {
  query.SetFactory<unsigned int>(column::kUID, uid_);
  query.SetFactory<std::string>(column::kName, name_);
  query.SetFactory<std::string>(column::kKeyword, keyword_);
  query.SetFactory<std::string>(column::kCriteria, json::ToString(criteria_));
}

std::vector<std::string> Bookmark::GetInsertFields() const { return InsertColumns<Bookmark>(); }

const pelldbquery::Columns<Bookmark>& Bookmark::Columns() {
  static const pelldbquery::Columns<Bookmark> columns = {
      {column::kID, &Bookmark::id_},
      {column::kUID, &Bookmark::uid_},
      {column::kKeyword, &Bookmark::keyword_},
      {column::kName, &Bookmark::name_},
      {column::kCriteria, pelldbquery::Column<Bookmark>::Text{&ReadCriteria, &WriteCriteria}},
  };
  return columns;
}

namespace {
// Described when the library is loaded: a fork() while another thread made
// the function-local static would leave the child waiting for good on its
// guard.
[[maybe_unused]] const pelldbquery::Columns<Bookmark>& columns_at_load = Bookmark::Columns();
}  // namespace

void Bookmark::ReadCriteria(Bookmark& rec, std::string_view text) {
  // Refused before it is parsed: the bound is on what reading may cost.
  if (text.size() > kMaxCriteriaReadBytes || !json::FromString(rec.criteria_, text)) {
    FailCheck(__FILE__, __LINE__, "!criteria_.fromString(v.get<string>(column::kCriteria, \"\"))",
              Error::kInvalidRecord, "record is not valid");
  }
}

// No text: criteria that could not be read back, which the conversion then
// refuses as not valid.
std::string Bookmark::WriteCriteria(const Bookmark& rec) { return json::ToString(rec.criteria_); }

bool Bookmark::IsValid() const { return IsValidWritten(WriteCriteria(*this)); }

bool Bookmark::IsValidWritten(const std::string& criteria) const {
  // An empty name could not be deleted on its own: DelEntry(uid, "") means
  // every bookmark of the user.
  if (uid_ == 0 || name_.empty()) return false;
  if (name_.size() > kMaxNameBytes || keyword_.size() > kMaxKeywordBytes) return false;
  if (keyword_.empty() && criteria_.empty()) return false;
  // Criteria that nest too deep to be read back are written as no text.
  return !criteria.empty() && criteria.size() <= kMaxCriteriaBytes;
}

void Bookmark::soci_FromBase(const soci::values& v) { ReadColumns(*this, v); }

void Bookmark::soci_ToBase(soci::values& v, soci::indicator& ind) const {
  WriteColumns(*this, v, ind);
}

template class TableBase<Bookmark>;

// ---------------------------------------------------------- BookmarkTable

BookmarkTable::BookmarkTable() : TableBase<Bookmark>(kTableName) {}

BookmarkTable::~BookmarkTable() = default;

bool BookmarkTable::AddEntry(const Bookmark& rec) {
  const unsigned int uid = rec.GetUID();
  if (uid == 0) return false;
  // A Bookmark itself is written from its description, its criteria once
  // for the check and the insert. A type derived from it is asked itself:
  // its IsValid() now, its columns and soci_ToBase by the insert.
  const bool described = typeid(rec) == typeid(Bookmark);
  pelldbquery::ValueList values;
  bool valid = false;
  if (described) {
    soci::indicator ind = soci::i_ok;
    values = WriteColumns(rec, ind);
    const auto& criteria = std::get<std::string>(WrittenValue<Bookmark>(values, column::kCriteria));
    valid = ind == soci::i_ok && rec.IsValidWritten(criteria);
  } else {
    valid = rec.IsValid();
  }
  // Refused before any statement: the rules below need not run for it.
  // Logged with the conversion's condition text, which log readers match.
  if (!valid) {
    FailCheck(__FILE__, __LINE__, "(ind != i_ok || !object.IsValid())", Error::kInvalidRecord,
              "record is not valid");
  }
  // The counts and the insert see one state: no other process adds for
  // this user in between, so the limit and the unique name hold.
  pelldbquery::Transaction transaction(db_session_->session_);
  if (!Begin(transaction)) return false;
  int count = 0;
  // A count that failed is no count of 0: the limit could not be checked.
  {
    PlannedQuery query(db_session_->session_, kCountOfUser, table_name_);
    if (!CountRows(query.Use(uid), count)) return false;
  }
  // At or above the limit: a user may hold more from older data or an
  // import, and must still add no more. The log keeps its usual text.
  if (count >= kMaxBookmarkNum) {
    FailCheck(__FILE__, __LINE__, "Count(Condition::Equal(column::kUID, uid)) == kMaxBookmarkNum",
              Error::kBookmarkLimit);
  }
  {
    PlannedQuery query(db_session_->session_, kCountOfName, table_name_);
    if (!CountRows(query.Use(uid).Use(rec.GetName()), count)) return false;
  }
  if (count > 0) {
    FailCheck(__FILE__, __LINE__,
              "Count(Condition::Equal(column::kUID, uid) && "
              "Condition::Equal(column::kName, rec.GetName())) > 0",
              Error::kBookmarkNameTaken);
  }
  if (!described) return Finish(transaction, Insert(rec));
  PlannedQuery insert(db_session_->session_, kInsert, table_name_);
  return Finish(transaction, InsertRow(insert.UseValues(std::move(values))));
}

bool BookmarkTable::GetEntry(unsigned int uid, Json::Value& out) {
  if (uid == 0) return false;
  // Each row straight into a list of this call's own, which `out` takes
  // once every row has been read.
  Json::Value list(Json::arrayValue);
  Bookmark fetched;
  pelldbquery::SelectQuery query(db_session_->session_, table_name_);
  query.Where(Condition::Equal(column::kUID, static_cast<long long>(uid)));
  IntoRecord(query, fetched);
  if (!query.ExecuteWithoutPreFetch()) {
    last_error_ = query.GetError();
    return false;
  }
  while (query.Fetch()) {
    Json::Value& entry = list.append(Json::Value(Json::objectValue));
    entry["name"] = fetched.name_;
    entry["keyword"] = fetched.keyword_;
    // Each row reads the criteria anew: the tree moves instead of copying.
    entry["criteria"] = std::move(fetched.criteria_);
  }
  // A fetch that failed ends the rows too: the list is then incomplete.
  if (!query.GetError().empty()) {
    last_error_ = query.GetError();
    return false;
  }
  if (list.empty()) return true;
  if (out.isNull() || (out.isArray() && out.empty())) {
    out.swap(list);
  } else {
    for (Json::Value& entry : list) out.append(std::move(entry));
  }
  return true;
}

bool BookmarkTable::DelEntry(unsigned int uid, const std::string& name) {
  if (uid == 0) return false;
  PlannedQuery query(db_session_->session_, name.empty() ? kDeleteOfUser : kDeleteOfName,
                     table_name_);
  query.Use(uid);
  if (!name.empty()) query.Use(name);
  return Execute(query);
}

}  // namespace db
}  // namespace tarnwick
