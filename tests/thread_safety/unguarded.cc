// Compiled by tests/thread_safety/check.sh with clang's -Wthread-safety
// -Werror, once as it is (it must build) and once for each deliberate
// fault (it must fail), so that the annotations of common/mutex.h and
// common/thread_annotations.h are known to reach the analysis.
#include <condition_variable>
#include <deque>

#include "common/mutex.h"

namespace quillsum {
namespace {

class counter {
 public:
  void add() EXCLUDES(mu) {
    mutexLock lock(mu);
    bump();
  }
  bool waitForAny(std::stop_token stop) EXCLUDES(mu) {
    mutexLock lock(mu);
    return changed.wait(lock, stop, [&]() REQUIRES(mu) { return n > 0; });
  }

#if QUILLSUM_FAULT == 1  // a guarded field read without its lock
  int peek() { return n; }
#elif QUILLSUM_FAULT == 2  // a guarded field written without its lock
  void clear() { n = 0; }
#elif QUILLSUM_FAULT == 3  // a function that needs the lock called without it
  void addUnlocked() { bump(); }
#elif QUILLSUM_FAULT == 4  // the lock taken twice
  void addTwice() EXCLUDES(mu) {
    mutexLock lock(mu);
    add();
  }
#elif QUILLSUM_FAULT == 5  // a wait's condition reading the field unannotated
  bool waitUnannotated() EXCLUDES(mu) {
    mutexLock lock(mu);
    changed.wait(lock, [&] { return n > 0; });
    return true;
  }
#elif QUILLSUM_FAULT == 6  // the field read after the lock was given back
  int late() EXCLUDES(mu) {
    mutexLock lock(mu);
    lock.unlock();
    return n;
  }
#endif

 private:
  void bump() REQUIRES(mu) {
    ++n;
    changed.notify_all();
  }

  mutex mu;
  std::condition_variable_any changed;
  int n GUARDED_BY(mu) = 0;
};

}  // namespace
}  // namespace quillsum

int main() {
  quillsum::counter c;
  c.add();
  return c.waitForAny(std::stop_token{}) ? 0 : 1;
}
