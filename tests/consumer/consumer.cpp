// Adds and lists a bookmark through the installed library, in the database
// file named on the command line.
#include <tarnwickdb/db/bookmark.h>
#include <tarnwickdb/db/json.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    tarnwick::db::DBSession::SetDefaultPath(argv[1]);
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
