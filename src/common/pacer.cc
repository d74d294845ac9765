#include "common/pacer.h"

#include <algorithm>
#include <optional>

namespace quillsum {

namespace {

constexpr std::chrono::milliseconds catchUp{20};

pacer::clock::duration secondsOf(double s) {
  return std::chrono::duration_cast<pacer::clock::duration>(
      std::chrono::duration<double>(s));
}

// The debt left from the last take, restated at the new rate: a cap that
// was raised must not keep its takers waiting for a slot of the old one.
void rescale(pacer::clock::time_point& next, double from, double to) {
  const pacer::clock::time_point now = pacer::clock::now();
  if (next <= now || from <= 0 || to <= 0) return;
  next = now + std::chrono::duration_cast<pacer::clock::duration>((next - now) *
                                                                  (from / to));
}

}  // namespace

void pacer::set(const paceSettings& s) {
  {
    mutexLock lock(mu);
    rescale(nextRow, settings.rowsPerSecond, s.rowsPerSecond);
    rescale(nextByte, settings.bytesPerSecond, s.bytesPerSecond);
    settings = s;
    bytesCapped.store(s.bytesPerSecond > 0, std::memory_order_relaxed);
  }
  changed.notify_all();
}

paceSettings pacer::current() const {
  mutexLock lock(mu);
  return settings;
}

std::chrono::nanoseconds pacer::takeSlot(const context& ctx,
                                         mutexLock& lock,
                                         double paceSettings::*rate,
                                         clock::time_point& next,
                                         double weight) {
  std::optional<clock::time_point> began;
  for (;;) {
    const double perSecond = settings.*rate;
    if (perSecond <= 0 || ctx.canceled()) break;
    const clock::time_point now = clock::now();
    // A slot not taken when it came is kept for catchUp only: enough to
    // make up for a waiter woken a little late (at hundreds of megabytes a
    // second, pieces come every few tens of microseconds), too little for
    // an idle spell to let a burst through afterwards.
    const clock::time_point slot = std::max(next, now - catchUp);
    if (slot <= now) {
      next = slot + secondsOf(weight / perSecond);
      break;
    }
    if (!began) began = now;
    // Woken early by a change of settings, the slot is worked out again.
    changed.wait_until(lock, ctx.token(), slot,
                       [&]() REQUIRES(mu) { return settings.*rate != perSecond; });
  }
  if (!began) return {};
  return clock::now() - *began;
}

bool pacer::admitRow(const context& ctx) {
  mutexLock lock(mu);
  for (;;) {
    if (settings.hold) {
      const clock::time_point began = clock::now();
      changed.wait(lock, ctx.token(), [&]() REQUIRES(mu) { return !settings.hold; });
      spent.held += clock::now() - began;
    }
    if (ctx.canceled()) return false;
    spent.rowCap +=
        takeSlot(ctx, lock, &paceSettings::rowsPerSecond, nextRow, 1);
    if (ctx.canceled()) return false;
    // A hold that came while the row waited for its slot still stops it.
    if (!settings.hold) return true;
  }
}

std::chrono::nanoseconds pacer::passBytes(const context& ctx, std::int64_t n) {
  // Uncapped, the slot below would be free at once and cost nothing; a cap
  // set while this piece passes applies from the next one.
  if (!bytesCapped.load(std::memory_order_relaxed)) return {};
  mutexLock lock(mu);
  const std::chrono::nanoseconds w =
      takeSlot(ctx, lock, &paceSettings::bytesPerSecond, nextByte,
               static_cast<double>(n));
  spent.byteCap += w;
  return w;
}

pacer::waited pacer::totals() const {
  mutexLock lock(mu);
  return spent;
}

}  // namespace quillsum
