// Fork handlers installed once per loaded library, safely against fork()
// itself. Not installed; in an unnamed namespace, so each library that
// includes it has its own copy and exports none of it.
#ifndef TARNWICK_PLATFORM_FORK_HANDLERS_H_
#define TARNWICK_PLATFORM_FORK_HANDLERS_H_

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace pelldbquery {
namespace {

// Neither a function-local static nor pthread_once (a sanitizer's is not):
// a fork between the choice of the thread that installs the handlers and
// their installation leaves the child waiting for an installer it does
// not have. Here that child installs them itself. The handlers go with the
// library when it is unloaded.
class ForkHandlers {
 public:
  constexpr ForkHandlers(void (*prepare)(), void (*parent)(), void (*child)())
      : prepare_(prepare), parent_(parent), child_(child) {}

  void Install() {
    for (;;) {
      pid_t state = state_.load(std::memory_order_acquire);
      if (state == kInstalled) return;
      const pid_t me = -::getpid();
      if (state == me) {
        std::this_thread::yield();  // another thread of this process installs them
        continue;
      }
      // None yet, or an installer in the parent that the fork cut short
      // (had it finished, the child's handler would have said so).
      if (state_.compare_exchange_weak(state, me)) {
        ::pthread_atfork(prepare_, parent_, child_);
        state_.store(kInstalled, std::memory_order_release);
        return;
      }
    }
  }

  // First thing in the child's handler: installed in this child too.
  void InstalledInChild() { state_.store(kInstalled, std::memory_order_relaxed); }

 private:
  // 0, minus the pid of the process whose thread installs them, or this.
  // A pid_t, not a wider type: a 64-bit atomic needs libatomic on 32-bit
  // PowerPC.
  static constexpr pid_t kInstalled = 1;

  void (*const prepare_)();
  void (*const parent_)();
  void (*const child_)();
  std::atomic<pid_t> state_{0};
};

}  // namespace
}  // namespace pelldbquery

#endif  // TARNWICK_PLATFORM_FORK_HANDLERS_H_
