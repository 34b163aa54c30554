// How a program of the package uses the library: record searches, save,
// list and delete bookmarks, and handle both ways of failing.
//
// Build it against the installed package (examples/CMakeLists.txt:
// find_package(tarnwickdb), tarnwick::tarnwickdb) and run it on a database
// made by `tarnwickdb init`: basic_usage FILE.
#include <tarnwickdb/db/bookmark.h>
#include <tarnwickdb/db/json.h>
#include <tarnwickdb/db/search_history.h>
#include <tarnwickdb/db/session.h>

#include <cstdio>
#include <ctime>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: basic_usage FILE   (a database made by `tarnwickdb init`)\n";
    return 2;
  }
  // Before the first table object: every one of them uses this file.
  tarnwick::db::DBSession::SetDefaultPath(argv[1]);
  const unsigned int uid = 1026;  // the user the request came from
  try {
    // Table objects are cheap: they share the process-wide session, which
    // the first one opens (tarnwick::Error 1101 when it cannot).
    tarnwick::db::SearchHistoryTable history;
    tarnwick::db::SearchHistory search;
    search.uid_ = uid;
    search.keyword_ = "holiday photos";
    search.create_time_ = static_cast<long long>(std::time(nullptr));
    // A statement that fails returns false; the table says why.
    if (!history.UpdateWithTime(search, /*max=*/100)) {
      std::cerr << "could not record the search: " << history.LastError() << '\n';
      return 1;
    }

    tarnwick::db::BookmarkTable bookmarks;
    Json::Value criteria;
    tarnwick::db::json::FromString(criteria, R"({"ext":["jpg","png"],"modified":"last_year"})");
    tarnwick::db::Bookmark mark;
    mark.SetUID(uid).SetName("Holidays").SetKeyword("holiday photos").SetCriteria(criteria);
    try {
      if (!bookmarks.AddEntry(mark)) {
        std::cerr << "could not save the bookmark: " << bookmarks.LastError() << '\n';
        return 1;
      }
    } catch (const tarnwick::Error& e) {
      // A broken rule: the user is at 100 bookmarks, or the name is taken.
      // It has been logged already; tell the user.
      if (e.code() != tarnwick::Error::kBookmarkNameTaken &&
          e.code() != tarnwick::Error::kBookmarkLimit) {
        throw;
      }
      std::cout << "not saved: " << e.what() << '\n';
    }

    Json::Value list;  // GetEntry appends; null becomes an array
    if (!bookmarks.GetEntry(uid, list)) {
      std::cerr << "could not list the bookmarks: " << bookmarks.LastError() << '\n';
      return 1;
    }
    std::cout << "user " << uid << " has " << list.size() << " bookmark(s):\n";
    for (const Json::Value& entry : list) {
      std::cout << "  " << entry["name"].asString() << ": " << entry["keyword"].asString() << ' '
                << tarnwick::db::json::ToString(entry["criteria"]) << '\n';
    }

    // An empty name would delete all of the user's bookmarks.
    if (!bookmarks.DelEntry(uid, "Holidays")) {
      std::cerr << "could not delete the bookmark: " << bookmarks.LastError() << '\n';
      return 1;
    }
    return 0;
  } catch (const tarnwick::Error& e) {
    std::cerr << "error " << static_cast<int>(e.code()) << ": " << e.what() << '\n';
    return 3;
  }
}
