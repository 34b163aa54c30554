// tarnwick::Mutex: the package's plain, non-recursive mutex. It meets the
// standard's Lockable requirements, so std::lock_guard and
// std::unique_lock work with it. Not copyable, not movable.
#ifndef TARNWICK_PLATFORM_MUTEX_H_
#define TARNWICK_PLATFORM_MUTEX_H_

#include <mutex>

#include "export.h"

namespace tarnwick {

class TARNWICK_PREF_EXPORT Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
};

}  // namespace tarnwick

#endif  // TARNWICK_PLATFORM_MUTEX_H_
