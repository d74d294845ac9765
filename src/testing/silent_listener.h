#pragma once

#include <chrono>

#include "common/unique_fd.h"

namespace quillsum::testing {

// A loopback port whose TCP connections the kernel completes but nobody
// ever answers: a client's handshake (TLS or MySQL) waits there until
// something else ends it. One thread at a time.
class silentListener {
 public:
  silentListener();
  silentListener(const silentListener&) = delete;
  silentListener& operator=(const silentListener&) = delete;

  // 0 when the socket could not be set up.
  int port() const { return portNumber; }
  // Takes the first connection; true once a client has connected within
  // limit. The connection stays open, silent, until destruction.
  bool waitForClient(std::chrono::milliseconds limit);

 private:
  uniqueFd listener, accepted;
  int portNumber = 0;
};

}  // namespace quillsum::testing
