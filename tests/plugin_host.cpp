// A host that loads the library as a plug-in, uses it, unloads it, and
// then goes on with SQLite, fork() and a second load of its own.
// Usage: tarnwickdb_plugin_host PLUGIN DATABASE   (exit 0: all went well)
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: tarnwickdb_plugin_host PLUGIN DATABASE");
  const char* const plugin = argv[1];
  const char* const db = argv[2];
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((std::string(db) + suffix).c_str());
  sqlite3* conn = nullptr;
  if (sqlite3_open(db, &conn) != SQLITE_OK ||
      sqlite3_exec(
          conn, "PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)",
          nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail("cannot create " + std::string(db));
  }
  sqlite3_close(conn);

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
