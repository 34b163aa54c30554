// Preloaded into a program under test: the program is killed at its Nth
// sync of a file (TARNWICK_KILL_AT_SYNC=N), just before that sync, as a
// power cut at that moment would leave it.
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

void MaybeDie() {
  static int remaining = [] {
    const char* n = std::getenv("TARNWICK_KILL_AT_SYNC");
    return n != nullptr ? std::atoi(n) : 0;
  }();
  if (remaining > 0 && --remaining == 0) ::raise(SIGKILL);
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  MaybeDie();
  static const auto real = Real<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  MaybeDie();
  static const auto real = Real<int (*)(int)>("fdatasync");
  return real(fd);
}
