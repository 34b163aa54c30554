// Adds and lists a bookmark through the installed library.
#include <iostream>

#include "db/bookmark.h"
#include "db/json.h"

int main() {
  try {
    tarnwick::db::BookmarkTable table;
    tarnwick::db::Bookmark mark;
    mark.SetUID(7).SetName("installed").SetKeyword("k");
    Json::Value list;
    if (!table.DelEntry(7, "") || !table.AddEntry(mark) || !table.GetEntry(7, list)) {
      std::cerr << table.LastError() << '\n';
      return 1;
    }
    std::cout << tarnwick::db::json::ToString(list) << '\n';
    return 0;
  } catch (const tarnwick::Error& e) {
    std::cerr << "error " << static_cast<int>(e.code()) << ": " << e.what() << '\n';
    return 3;
  }
}
