// Bookmark and BookmarkTable: each user's saved searches.
//
// A bookmark is a name, a keyword and search criteria held as a JSON value
// (stored as JSON text). A user holds at most kMaxBookmarkNum bookmarks,
// and no two of them share a name.
#ifndef TARNWICK_DB_BOOKMARK_H_
#define TARNWICK_DB_BOOKMARK_H_

#include <json/value.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "columns.h"
#include "export.h"
#include "record_base.h"
#include "table_base.h"

namespace tarnwick {
namespace db {

// One saved search of one user. A value: copies share nothing, the
// criteria included.
class TARNWICK_DB_EXPORT Bookmark : public BaseRecord {
 public:
  Bookmark();
  Bookmark(const Bookmark&) = default;
  // Never throws, so that a growing vector of bookmarks moves its elements
  // instead of copying each criteria value.
  Bookmark(Bookmark&& other) noexcept;
  Bookmark& operator=(const Bookmark&) = default;
  Bookmark& operator=(Bookmark&&) = default;

  // Setters copy their argument and return the record, so they chain.
  Bookmark& SetUID(const unsigned int& uid);
  Bookmark& SetName(const std::string& name);
  Bookmark& SetKeyword(const std::string& keyword);
  Bookmark& SetCriteria(const Json::Value& criteria);

  // Getters return copies.
  unsigned int GetUID() const { return uid_; }
  std::string GetName() const { return name_; }
  std::string GetKeyword() const { return keyword_; }
  Json::Value GetCriteria() const { return criteria_; }

  // Sets "uid", "name", "keyword" and "criteria" (as JSON text).
  void BindUpdateField(pelldbquery::UpdateQuery& query) const override;
  ~Bookmark() override;
  // "uid", "keyword", "name", "criteria": the database assigns "id".
  std::vector<std::string> GetInsertFields() const override;
  // "id", "uid", "keyword", "name" to their fields; "criteria" as the
  // criteria's JSON text, read as soci_FromBase says.
  static const pelldbquery::Columns<Bookmark>& Columns();
  // Bounds of what may be written, in bytes (the criteria as their JSON
  // text): far more than a saved search needs, and little enough that a
  // user's whole list stays small in memory. Stored rows of any size read.
  static constexpr std::size_t kMaxNameBytes = 256;
  static constexpr std::size_t kMaxKeywordBytes = 1024;
  static constexpr std::size_t kMaxCriteriaBytes = 4096;
  // Stored criteria text is read up to this size, 64 times what may be
  // written, so rows of older versions and other programs still read; a
  // longer text is unreadable like text that is not JSON, since its tree
  // of JSON values could take a hundred times its size in memory.
  static constexpr std::size_t kMaxCriteriaReadBytes = 256 * 1024;

  // A user, a name, and a keyword or criteria that are not empty
  // (JsonCpp's empty(): null, [] and {} are empty; "", 0 and false are
  // not), each within its bound; criteria that nest deeper than
  // json::kMaxDepth are not valid. Stored rows without a name still read.
  bool IsValid() const override;
  // NULL columns read as the defaults; NULL criteria read as the empty
  // text, which is not JSON. Criteria text that is not JSON, or longer
  // than kMaxCriteriaReadBytes, logs and throws tarnwick::Error 1100; a stored user id outside
  // 0..4294967295 throws soci::soci_error.
  void soci_FromBase(const soci::values& v) override;
  void soci_ToBase(soci::values& v, soci::indicator& ind) const override;

 private:
  friend class BookmarkTable;  // takes the criteria out of the records it read

  static void ReadCriteria(Bookmark& rec, std::string_view text);
  static std::string WriteCriteria(const Bookmark& rec);
  // IsValid(), for criteria already written as `criteria` (WriteCriteria).
  bool IsValidWritten(const std::string& criteria) const;

  int id_ = 0;  // row id, only ever read from rows
  unsigned int uid_ = 0;
  std::string name_;
  std::string keyword_;
  Json::Value criteria_;  // an empty array by default
};

extern template class TARNWICK_DB_EXPORT TableBase<Bookmark>;

// The bookmark table ("bookmark").
class TARNWICK_DB_EXPORT BookmarkTable : public TableBase<Bookmark> {
 public:
  static constexpr const char* kTableName = "bookmark";
  // A user who holds this many bookmarks, or more, can add no more.
  static constexpr int kMaxBookmarkNum = 100;

  BookmarkTable();
  ~BookmarkTable() override;

  // Adds `rec` for the user rec.GetUID(), in one write transaction, so the
  // rules hold when several processes add for one user at once. Throws
  // tarnwick::Error 1100 before any statement when `rec` is not valid, 1102 when the user holds
  // kMaxBookmarkNum bookmarks or more (tested first), 1103 when the name is taken; nothing is
  // written then. False for user 0 (no statement runs), and when a statement fails, the write
  // lock stays busy past the timeout or the table's own rules store no row (LastError() says
  // why; nothing is written). A `rec` of a type derived from Bookmark is asked its own
  // IsValid() first, and its insert takes its GetInsertFields() and soci_ToBase(), whose
  // check may then throw 1100 too.
  bool AddEntry(const Bookmark& rec);
  // Appends {"name", "keyword", "criteria"} for each bookmark of `uid` to
  // `out`, which must be null or an array; a user without bookmarks leaves
  // it as it is. Objects are appended only once every row has been read,
  // so `out` is unchanged when the select or a row fails (false), or a
  // row's criteria are not JSON (tarnwick::Error 1100). False for user 0.
  bool GetEntry(unsigned int uid, Json::Value& out);
  // Deletes the user's bookmark named `name`, or all of the user's
  // bookmarks when `name` is empty. True also when nothing matched; false
  // for user 0 or when the statement fails.
  bool DelEntry(unsigned int uid, const std::string& name);
};

}  // namespace db
}  // namespace tarnwick

#endif  // TARNWICK_DB_BOOKMARK_H_
