#pragma once

#include <memory>

#include "common/context.h"
#include "common/error.h"

namespace quillsum {

// Cancels a context when the process receives SIGINT or SIGTERM. While it
// listens, every further SIGINT or SIGTERM is absorbed as well; the
// process keeps running and decides itself how to end. Stopping (or
// destroying) the listener restores the signals' previous handling.
//
// Start it on the main thread before any other thread exists: the signals
// are blocked in the starting thread, and so in every thread started
// after it, and read by the listener's own thread. Call stop() on the
// starting thread once those threads have ended. One thread at a time.
class signalListener {
 public:
  signalListener(signalListener&& other) noexcept;
  signalListener& operator=(signalListener&&) = delete;
  ~signalListener();

  // Ends listening; a signal that arrived before is still absorbed.
  void stop();

 private:
  struct state;
  explicit signalListener(std::unique_ptr<state> s);
  friend result<signalListener> cancelOnSignals(const context& ctx);

  std::unique_ptr<state> st;
};

result<signalListener> cancelOnSignals(const context& ctx);

}  // namespace quillsum
