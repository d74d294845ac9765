#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "common/error.h"

namespace quillsum {

// A cancellation context, passed first to every operation that may block.
// Copies share one cancellation state; a child is cancelled with its parent
// but cancelling the child leaves the parent alone. Safe for concurrent use.
class context {
 public:
  // A root context: cancelled only through cancel().
  context();

  context child() const;
  void cancel() const;
  bool canceled() const;
  // The error a cancelled operation reports ("context canceled").
  error err() const { return error::canceled(); }
  // For stop_callback and condition_variable_any waits.
  std::stop_token token() const;

  // Waits for d, or less if the context is cancelled first; false then.
  bool sleepFor(std::chrono::nanoseconds d) const;

 private:
  struct state;
  std::shared_ptr<state> st;
};

}  // namespace quillsum
