// A host that loads the library as a plug-in, uses it, unloads it, and
// then goes on with SQLite, fork() and a second load of its own; or that
// loads two copies of a plug-in that carries the library inside it, as
// plug-ins built against two releases are, and unloads one of them.
// Usage: tarnwickdb_plugin_host [--two-copies] PLUGIN DATABASE
// (exit 0: all went well)
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Loads the plug-in, counts the rows through it and unloads it again.
bool UseOnce(const char* plugin, const char* db, std::string& error) {
  void* handle = ::dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = ::dlerror();
    return false;
  }
  auto count = reinterpret_cast<int (*)(const char*)>(::dlsym(handle, "tarnwick_plugin_count"));
  const int rows = count != nullptr ? count(db) : -1;
  ::dlclose(handle);
  if (rows != 3) error = "the plug-in counted " + std::to_string(rows) + " rows, not 3";
  return rows == 3;
}

bool Create(const char* db, const char* journal_mode) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((std::string(db) + suffix).c_str());
  }
  sqlite3* conn = nullptr;
  const std::string sql = std::string("PRAGMA journal_mode = ") + journal_mode +
                          "; CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)";
  const bool made = sqlite3_open(db, &conn) == SQLITE_OK &&
                    sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(conn);
  return made;
}

using Count = int (*)(const char*);

struct Copy {
  void* handle = nullptr;
  Count count = nullptr;          // through the second session
  Count count_default = nullptr;  // through the default session
};

bool Load(const std::string& file, Copy& copy, std::string& error) {
  copy.handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (copy.handle == nullptr) {
    error = ::dlerror();
    return false;
  }
  copy.count = reinterpret_cast<Count>(::dlsym(copy.handle, "tarnwick_plugin_count"));
  copy.count_default =
      reinterpret_cast<Count>(::dlsym(copy.handle, "tarnwick_plugin_count_default"));
  if (copy.count == nullptr || copy.count_default == nullptr) error = file + " lacks its functions";
  return error.empty();
}

// The older copy opens a session while the newer one is loaded, and uses it
// after the newer one is gone: a file layer shared by name would lead it
// into the unloaded code. The file is in rollback-journal mode, so every
// read asks the file layer whether a journal is there.
int TwoCopies(const char* plugin, const char* db) {
  if (!Create(db, "DELETE")) return Fail("cannot create " + std::string(db));
  std::string error;
  // A name with a slash: dlopen() would search the library path for one without.
  const std::string base =
      std::string(db).find('/') == std::string::npos ? "./" + std::string(db) : db;
  const std::string files[2] = {base + ".older.so", base + ".newer.so"};
  for (const std::string& file : files) {
    std::ifstream in(plugin, std::ios::binary);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!(out << in.rdbuf())) return Fail("cannot copy " + std::string(plugin) + " to " + file);
  }
  Copy older, newer;
  if (!Load(files[0], older, error)) return Fail(error);
  if (older.count(db) != 3) return Fail("the older copy cannot count");
  if (!Load(files[1], newer, error)) return Fail(error);
  if (newer.count(db) != 3) return Fail("the newer copy cannot count");
  if (older.count_default(db) != 3) return Fail("the older copy's second session cannot count");
  ::dlclose(newer.handle);
  if (::dlopen(files[1].c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) {
    return Fail("the newer copy stayed loaded after dlclose");
  }
  for (int i = 0; i < 3; ++i) {
    if (older.count_default(db) != 3 || older.count(db) != 3) {
      return Fail("the older copy fails once the newer is unloaded");
    }
  }
  ::dlclose(older.handle);
  for (const std::string& file : files) ::unlink(file.c_str());
  std::puts("two copies loaded, one unloaded, the other still works");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--two-copies") return TwoCopies(argv[2], argv[3]);
  if (argc != 3) return Fail("usage: tarnwickdb_plugin_host [--two-copies] PLUGIN DATABASE");
  const char* const plugin = argv[1];
  const char* const db = argv[2];
  if (!Create(db, "WAL")) return Fail("cannot create " + std::string(db));
  sqlite3* conn = nullptr;

  std::string error;
  if (!UseOnce(plugin, db, error)) return Fail("first load: " + error);
  // Really gone: otherwise this host would test nothing.
  if (::dlopen(TARNWICK_PELLDBQUERY_SONAME, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
    return Fail("the query builder stayed loaded after dlclose");
  }
  // Walks SQLite's whole list of file systems.
  if (sqlite3_vfs_find("no-such-vfs") != nullptr)
    return Fail("found a file system by a wrong name");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(db, &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM t", -1, &stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(stmt) != SQLITE_ROW || sqlite3_column_int(stmt, 0) != 3) {
    return Fail("SQLite cannot read the file after the unload");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  // The library's fork handlers went with it.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return Fail("fork after the unload");
  }
  if (!UseOnce(plugin, db, error)) return Fail("second load: " + error);
  std::puts("loaded, used, unloaded, twice");
  return 0;
}
