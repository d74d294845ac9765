#pragma once

#include <mutex>

#include "common/thread_annotations.h"

namespace quillsum {

// std::mutex with the annotations that libstdc++ leaves out, so that clang's
// -Wthread-safety can check every GUARDED_BY field against it. Every lock in
// the tool is one of these; std::mutex directly would escape the check.
class CAPABILITY("mutex") mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() ACQUIRE() { mu.lock(); }
  void unlock() RELEASE() { mu.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu.try_lock(); }

 private:
  std::mutex mu;
};

// Holds a mutex from construction to the end of its scope. A
// std::condition_variable_any waits on it directly: the wait releases the
// mutex through unlock() and takes it again through lock() before it
// returns, so the guarded fields are held again when the wait ends.
class SCOPED_CAPABILITY mutexLock {
 public:
  explicit mutexLock(mutex& m) ACQUIRE(m) : locked(m) { locked.lock(); }
  ~mutexLock() RELEASE() {
    if (held) locked.unlock();
  }
  mutexLock(const mutexLock&) = delete;
  mutexLock& operator=(const mutexLock&) = delete;

  void lock() ACQUIRE() {
    locked.lock();
    held = true;
  }
  void unlock() RELEASE() {
    held = false;
    locked.unlock();
  }

 private:
  mutex& locked;
  bool held = true;
};

}  // namespace quillsum
