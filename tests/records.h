// The records the tests write, made one way for the test programs and the
// worker process alike (which links no test framework).
#ifndef TARNWICK_TESTS_RECORDS_H_
#define TARNWICK_TESTS_RECORDS_H_

#include <json/value.h>

#include <string>

#include "db/bookmark.h"
#include "db/search_history.h"

namespace tarnwick_test {

inline tarnwick::db::Bookmark Mark(unsigned int uid, const std::string& name,
                                   const std::string& keyword = "k",
                                   const Json::Value& criteria = Json::Value(Json::arrayValue)) {
  tarnwick::db::Bookmark rec;
  rec.SetUID(uid).SetName(name).SetKeyword(keyword).SetCriteria(criteria);
  return rec;
}

inline tarnwick::db::SearchHistory Search(unsigned int uid, const std::string& keyword,
                                          long long time) {
  tarnwick::db::SearchHistory rec;
  rec.uid_ = uid;
  rec.keyword_ = keyword;
  rec.create_time_ = time;
  return rec;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_RECORDS_H_
