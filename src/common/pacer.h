#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "common/context.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace quillsum {

// How fast a run may go, as its supervisor last said. Zero means no cap.
struct paceSettings {
  // No new row starts while it is set; rows already started finish.
  bool hold = false;
  double rowsPerSecond = 0;
  double bytesPerSecond = 0;  // body bytes, shared by every transfer

  bool operator==(const paceSettings&) const = default;
};

// The one pacer of a run: every worker asks it before taking a row, every
// transfer after each piece of body it receives. Both caps space their
// takers evenly, and save up no more than 20 ms of slots while nobody
// takes, so no second sees more than the cap, 2 % and one piece. Safe for
// concurrent use.
class pacer {
 public:
  using clock = std::chrono::steady_clock;

  // Takes effect at once, also for takers already waiting.
  void set(const paceSettings& s);
  paceSettings current() const;

  // Waits until a new row may start: while held, then for the row cap's
  // next slot. False when ctx was cancelled first.
  bool admitRow(const context& ctx);

  // Waits, once n body bytes have arrived, until the byte cap has made
  // room for them; returns how long it waited (cut short by ctx). A hold
  // does not stop a transfer that has begun.
  std::chrono::nanoseconds passBytes(const context& ctx, std::int64_t n);

  // The time rows and transfers have spent waiting here, over the run.
  struct waited {
    std::chrono::nanoseconds held{}, rowCap{}, byteCap{};
  };
  waited totals() const;

 private:
  // Waits for a slot of weight units at perSecond, where next is the
  // earliest moment the next taker may go; 0 per second ends the wait.
  std::chrono::nanoseconds takeSlot(const context& ctx,
                                    mutexLock& lock,
                                    double paceSettings::*rate,
                                    clock::time_point& next, double weight)
      REQUIRES(mu);

  mutable mutex mu;
  std::condition_variable_any changed;
  paceSettings settings GUARDED_BY(mu);
  // settings.bytesPerSecond > 0, readable without the lock: every piece of
  // every transfer of a paced run asks, and most paced runs cap no bytes.
  std::atomic<bool> bytesCapped{false};
  clock::time_point nextRow GUARDED_BY(mu){};
  clock::time_point nextByte GUARDED_BY(mu){};
  waited spent GUARDED_BY(mu);
};

}  // namespace quillsum
