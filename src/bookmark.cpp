#include "db/bookmark.h"

#include "db/json.h"

namespace tarnwick {
namespace db {

using pelldbquery::Condition;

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

std::vector<std::string> Bookmark::GetInsertFields() const {
  return {column::kUID, column::kKeyword, column::kName, column::kCriteria};
}

bool Bookmark::IsValid() const {
  // An empty name could not be deleted on its own: DelEntry(uid, "") means
  // every bookmark of the user.
  if (uid_ == 0 || name_.empty()) return false;
  if (name_.size() > kMaxNameBytes || keyword_.size() > kMaxKeywordBytes) return false;
  if (keyword_.empty() && criteria_.empty()) return false;
  // Criteria that nest too deep to be read back are written as no text.
  const std::size_t written = json::ToString(criteria_).size();
  return written > 0 && written <= kMaxCriteriaBytes;
}

void Bookmark::soci_FromBase(const soci::values& v) {
  id_ = v.get<int>(column::kID, 0);
  uid_ = v.get<unsigned int>(column::kUID, 0u);
  name_ = v.get<std::string>(column::kName, std::string());
  keyword_ = v.get<std::string>(column::kKeyword, std::string());
  const std::string criteria = v.get<std::string>(column::kCriteria, std::string());
  // Refused before it is parsed: the bound is on what reading may cost.
  if (criteria.size() > kMaxCriteriaReadBytes || !json::FromString(criteria_, criteria)) {
    FailCheck(__FILE__, __LINE__, "!criteria_.fromString(v.get<string>(column::kCriteria, \"\"))",
              Error::kInvalidRecord, "record is not valid");
  }
}

void Bookmark::soci_ToBase(soci::values& v, soci::indicator& ind) const {
  v.set(column::kUID, static_cast<long long>(uid_), soci::i_ok);
  v.set(column::kKeyword, keyword_, soci::i_ok);
  std::string criteria = json::ToString(criteria_);
  // No text: criteria that could not be read back, which the conversion
  // then refuses as not valid.
  const bool written = !criteria.empty();
  v.set(column::kCriteria, std::move(criteria), soci::i_ok);
  v.set(column::kName, name_, soci::i_ok);
  ind = written ? soci::i_ok : soci::i_null;
}

template class TableBase<Bookmark>;

// ---------------------------------------------------------- BookmarkTable

BookmarkTable::BookmarkTable() : TableBase<Bookmark>(kTableName) {}

BookmarkTable::~BookmarkTable() = default;

bool BookmarkTable::AddEntry(const Bookmark& rec) {
  const unsigned int uid = rec.GetUID();
  if (uid == 0) return false;
  // Refused before any statement: the rules below need not run for it.
  // Logged with the conversion's condition text, which log readers match.
  if (!rec.IsValid()) {
    FailCheck(__FILE__, __LINE__, "(ind != i_ok || !object.IsValid())", Error::kInvalidRecord,
              "record is not valid");
  }
  // The counts and the insert see one state: no other process adds for
  // this user in between, so the limit and the unique name hold.
  pelldbquery::Transaction transaction(db_session_->session_);
  if (!Begin(transaction)) return false;
  int count = 0;
  // A count that failed is no count of 0: the limit could not be checked.
  if (!CountRows(Condition::Equal(column::kUID, uid), count)) return false;
  // At or above the limit: a user may hold more from older data or an
  // import, and must still add no more. The log keeps its usual text.
  if (count >= kMaxBookmarkNum) {
    FailCheck(__FILE__, __LINE__, "Count(Condition::Equal(column::kUID, uid)) == kMaxBookmarkNum",
              Error::kBookmarkLimit);
  }
  if (!CountRows(
          Condition::Equal(column::kUID, uid) && Condition::Equal(column::kName, rec.GetName()),
          count)) {
    return false;
  }
  if (count > 0) {
    FailCheck(__FILE__, __LINE__,
              "Count(Condition::Equal(column::kUID, uid) && "
              "Condition::Equal(column::kName, rec.GetName())) > 0",
              Error::kBookmarkNameTaken);
  }
  return Finish(transaction, Insert(rec));
}

bool BookmarkTable::GetEntry(unsigned int uid, Json::Value& out) {
  if (uid == 0) return false;
  std::vector<Bookmark> records;
  records.reserve(kMaxBookmarkNum);  // what a user holds, older data aside
  if (!Select(records, Condition::Equal(column::kUID, static_cast<long long>(uid)))) return false;
  for (Bookmark& record : records) {
    // The records are this call's own: their fields, the criteria's tree of
    // JSON values above all, move into the list instead of being copied.
    Json::Value entry(Json::objectValue);
    entry["name"] = std::move(record.name_);
    entry["keyword"] = std::move(record.keyword_);
    entry["criteria"] = std::move(record.criteria_);
    out.append(std::move(entry));
  }
  return true;
}

bool BookmarkTable::DelEntry(unsigned int uid, const std::string& name) {
  if (uid == 0) return false;
  pelldbquery::DeleteQuery query(db_session_->session_, table_name_);
  query.Where(name.empty()
                  ? Condition::Equal(column::kUID, uid)
                  : Condition::Equal(column::kUID, uid) && Condition::Equal(column::kName, name));
  return Execute(query);
}

}  // namespace db
}  // namespace tarnwick
