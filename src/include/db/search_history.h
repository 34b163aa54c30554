// SearchHistory and SearchHistoryTable: each user's recent searches.
//
// The history update keeps a user's entries to a bound, refreshes the entry
// of a keyword searched again, and folds a search made within two seconds
// of the newest entry into that entry. It never deletes a row: at the bound
// it overwrites the oldest entry, keeping its id.
#ifndef TARNWICK_DB_SEARCH_HISTORY_H_
#define TARNWICK_DB_SEARCH_HISTORY_H_

#include <cstddef>
#include <string>
#include <vector>

#include "export.h"
#include "record_base.h"
#include "table_base.h"

namespace tarnwick {
namespace db {

// One search of one user. A value; copy freely.
class TARNWICK_DB_EXPORT SearchHistory : public BaseRecord {
 public:
  // Sets "keyword", then "create_time"; never "uid" or "id".
  void BindUpdateField(pelldbquery::UpdateQuery& query) const override;
  ~SearchHistory() override;
  // "uid", "keyword", "create_time": the database assigns "id".
  std::vector<std::string> GetInsertFields() const override;
  // "id", "uid", "keyword", "create_time", each to its field below.
  static const pelldbquery::Columns<SearchHistory>& Columns();
  // The longest keyword that may be written, in bytes: far more than a
  // search needs. Stored rows of any size read.
  static constexpr std::size_t kMaxKeywordBytes = 1024;

  // A user, a keyword within its bound and a non-zero time.
  bool IsValid() const override;
  // NULL columns read as the defaults below. A stored user id outside
  // 0..4294967295 throws soci::soci_error "Value outside of allowed range.".
  void soci_FromBase(const soci::values& v) override;
  void soci_ToBase(soci::values& v, soci::indicator& ind) const override;

  int id_ = 0;                 // row id, assigned by the database
  unsigned int uid_ = 0;       // the user; 0 is no user
  std::string keyword_;        // stored unchanged
  long long create_time_ = 0;  // seconds since the Unix epoch
};

extern template class TARNWICK_DB_EXPORT TableBase<SearchHistory>;

// The search history table ("search_history").
class TARNWICK_DB_EXPORT SearchHistoryTable : public TableBase<SearchHistory> {
 public:
  static constexpr const char* kTableName = "search_history";

  SearchHistoryTable();
  ~SearchHistoryTable() override;

  // Reads the entry of `uid` with the greatest create time into `rec`
  // (ties: whichever the database returns first). With no entry `rec`
  // keeps its contents. False when the statement fails. A `rec` of a type
  // derived from SearchHistory is read by its own soci_FromBase().
  bool GetLastestRecord(SearchHistory& rec, unsigned int uid);
  // The same for the smallest create time.
  bool GetOldestRecord(SearchHistory& rec, unsigned int uid);

  // Records the search `rec` (uid_, keyword_, create_time_) under the
  // history's rules, tried in this order:
  //   - the user's first entry is inserted, whatever `max`;
  //   - an entry with the same keyword gets rec's keyword and time;
  //   - else a newest entry at most 2 seconds older than the clock (or
  //     newer) gets them;
  //   - else, when the user already holds `max` entries or more, the oldest
  //     entry gets them;
  //   - else rec is inserted.
  // A record that is not valid throws tarnwick::Error 1100 before any
  // statement, whichever rule would apply. The statements run in one write
  // transaction: another process's search for the same user waits, so no
  // keyword is held twice and the bound holds. True when the final insert
  // or update succeeded and was committed; false for uid_ 0 (no statement
  // runs), a failed statement (a count included), a write lock that stays
  // busy past the timeout, a stored id that does not fit 32 bits, and an
  // insert or update that changed no row (a table whose "id" is not its
  // INTEGER PRIMARY KEY: its rows read as id 0); nothing is written then.
  // `rec` is not modified.
  bool UpdateWithTime(SearchHistory& rec, int max);

  // What a `limit` of 0 or below gives, and the most one call gives: a
  // search box shows a handful, and a longer list is a listing.
  static constexpr int kDefaultSuggestions = 10;
  static constexpr int kMaxSuggestions = 100;

  // Replaces the contents of `out` with the entries of `uid` whose keyword
  // begins with the bytes of `prefix`, newest first (equal times: the
  // greater id first), at most `limit` of them (capped at kMaxSuggestions).
  // The prefix is literal: `%`, `_`, `\` and quotes match themselves, and
  // the match is byte for byte, as the keyword's uniqueness is: no case
  // folding and no Unicode normalisation, so "Photo" does not suggest
  // "photos". An empty prefix gives the user's most recent searches. It
  // reads the history's indexes: its cost grows with the user's entries
  // that match, not with the table. False for uid 0 (no statement runs),
  // and with LastError() when the statement or the reading of a row fails;
  // `out` then holds the rows read before it.
  bool Suggest(std::vector<SearchHistory>& out, unsigned int uid, const std::string& prefix,
               int limit = kDefaultSuggestions);

  // Removes the entries of `uid` made before `time` (create_time < time:
  // an entry made at `time` stays) in one write transaction, and sets
  // `removed` to their number. Another process's search waits for it or
  // goes first: an entry it stores with a time from `time` on is never
  // removed, even one that overwrites an old entry's row. Entries without
  // a time stay. False for uid 0 (no statement runs), and with LastError()
  // when the statement fails or the write lock stays busy past the
  // timeout; nothing is removed then and `removed` is 0.
  bool PruneBefore(unsigned int uid, long long time, int& removed);
  // The same for the entries of every user.
  bool PruneAllBefore(long long time, int& removed);

 private:
  bool GetEdgeRecord(SearchHistory& rec, unsigned int uid, pelldbquery::SelectBase::Order order);
  bool UpdateRow(const SearchHistory& rec, int id);
  bool InsertSearch(const SearchHistory& rec);
  bool Prune(const pelldbquery::Condition& cond, int& removed);
};

}  // namespace db
}  // namespace tarnwick

#endif  // TARNWICK_DB_SEARCH_HISTORY_H_
