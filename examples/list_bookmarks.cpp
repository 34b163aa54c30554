// Lists a user's bookmarks: list_bookmarks FILE (a database that
// `tarnwickdb init` made; without SetDefaultPath, the package's own file).
#include <tarnwickdb/db/bookmark.h>
#include <tarnwickdb/db/json.h>
#include <tarnwickdb/db/session.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tarnwick::db::DBSession::SetDefaultPath(argv[1]);  // before the first table object
  try {
    tarnwick::db::BookmarkTable bookmarks;  // throws tarnwick::Error 1101 if the file is unusable
    Json::Value list;
    if (!bookmarks.GetEntry(1026, list)) {         // false when a statement failed...
      std::cerr << bookmarks.LastError() << '\n';  // ...and then LastError() says why
      return 1;
    }
    for (const Json::Value& mark : list) {
      std::cout << mark["name"].asString() << ": " << tarnwick::db::json::ToString(mark["criteria"])
                << '\n';
    }
    return 0;
  } catch (const tarnwick::Error& e) {  // a broken rule, already logged
    std::cerr << "error " << e.code() << ": " << e.what() << '\n';
    return 3;
  }
}
