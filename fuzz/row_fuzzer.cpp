// Whole rows of the two user tables, every column's type and value chosen
// by the input, stored without the library and read back through it. The
// library may return true or false, or refuse an unreadable bookmark with
// tarnwick::Error 1100; nothing else may leave it.
//
// Input: for each column (bookmark: id, uid, name, keyword, criteria; then
// search_history: id, uid, keyword, create_time) a type byte (NULL,
// integer, real, text, blob) and its value (8 bytes, or a length byte and
// that many bytes).
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/bookmark.h"
#include "db/search_history.h"

namespace {

sqlite3* g_db = nullptr;  // the fuzzer's own connection, which writes the rows

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  // Binds the next column's value to parameter `index` of `st`.
  void Bind(sqlite3_stmt* st, int index) {
    switch (Byte() % 5) {
      case 0: sqlite3_bind_null(st, index); break;
      case 1: sqlite3_bind_int64(st, index, static_cast<sqlite3_int64>(Word())); break;
      case 2: {
        const std::uint64_t bits = Word();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        sqlite3_bind_double(st, index, d);
        break;
      }
      case 3: {
        const std::string s = Bytes();
        sqlite3_bind_text(st, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
      }
      default: {
        const std::string s = Bytes();
        sqlite3_bind_blob(st, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
      }
    }
  }

 private:
  std::uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  std::uint64_t Word() {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | Byte();
    return w;
  }
  std::string Bytes() {
    std::string s;
    for (std::size_t n = Byte(); n > 0 && p_ < end_; --n) s.push_back(static_cast<char>(*p_++));
    return s;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

void Store(Input& in, const char* sql, int columns) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(g_db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  for (int i = 1; i <= columns; ++i) in.Bind(st, i);
  sqlite3_step(st);  // a type the column refuses (a text id) leaves no row
  sqlite3_finalize(st);
}

template <typename Read>
void Expect(Read read) {
  try {
    read();
  } catch (const tarnwick::Error& e) {
    if (e.code() != tarnwick::Error::kInvalidRecord) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string path = tarnwick::db::DBSession::DefaultPath();
  std::remove(path.c_str());
  std::ifstream schema(TARNWICK_SCHEMA_PATH);
  std::stringstream text;
  text << schema.rdbuf();
  if (sqlite3_open(path.c_str(), &g_db) != SQLITE_OK ||
      sqlite3_exec(g_db, text.str().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(g_db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  sqlite3_exec(g_db, "DELETE FROM bookmark; DELETE FROM search_history", nullptr, nullptr, nullptr);
  Store(in, "INSERT INTO bookmark (id, uid, name, keyword, criteria) VALUES (?, ?, ?, ?, ?)", 5);
  Store(in, "INSERT INTO search_history (id, uid, keyword, create_time) VALUES (?, ?, ?, ?)", 4);

  static tarnwick::db::BookmarkTable bookmarks;
  static tarnwick::db::SearchHistoryTable history;
  Expect([] {
    tarnwick::db::Bookmark rec;
    bookmarks.SelectOne(rec, pelldbquery::Condition::Null());
  });
  Expect([] {
    std::vector<tarnwick::db::Bookmark> all;
    bookmarks.Select(all, pelldbquery::Condition::Null());
  });
  Expect([] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(g_db, "SELECT uid FROM bookmark", -1, &st, nullptr);
    const sqlite3_int64 uid = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    Json::Value out;
    if (uid > 0 && uid <= 4294967295LL) bookmarks.GetEntry(static_cast<unsigned int>(uid), out);
  });
  Expect([] {
    tarnwick::db::SearchHistory rec;
    history.GetLastestRecord(rec, 1);
    history.SelectOne(rec, pelldbquery::Condition::Null());
    std::vector<tarnwick::db::SearchHistory> all;
    history.Select(all, pelldbquery::Condition::Null());
  });
  return 0;
}
