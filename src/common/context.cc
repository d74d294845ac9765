#include "common/context.h"

#include <condition_variable>
#include <optional>

#include "common/deadline.h"
#include "common/mutex.h"

namespace quillsum {

namespace {
struct requestStop {
  std::stop_source target;
  void operator()() noexcept { target.request_stop(); }
};
}  // namespace

struct context::state {
  std::stop_source source;
  // Forwards the parent's cancellation; deregistered when this state dies,
  // so a parent never outlives-references a dead child.
  std::optional<std::stop_callback<requestStop>> parentLink;
};

context::context() : st(std::make_shared<state>()) {}

context context::child() const {
  context c;
  c.st->parentLink.emplace(st->source.get_token(), requestStop{c.st->source});
  return c;
}

void context::cancel() const { st->source.request_stop(); }

bool context::canceled() const { return st->source.stop_requested(); }

std::stop_token context::token() const { return st->source.get_token(); }

bool context::sleepFor(std::chrono::nanoseconds d) const {
  // Guards nothing: the wait only needs a lock to wait with.
  mutex m;
  std::condition_variable_any cv;
  mutexLock lock(m);
  // wait_for would add d to the clock's now and wrap for a huge d.
  cv.wait_until(lock, token(),
                deadlineAfter(std::chrono::steady_clock::now(), d),
                [] { return false; });
  return !canceled();
}

}  // namespace quillsum
