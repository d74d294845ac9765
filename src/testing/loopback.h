#pragma once

#include "common/unique_fd.h"

namespace quillsum::testing {

// TCP on 127.0.0.1 only, for the helper servers and the clients that reach
// them: nothing a test opens can be reached from off the host.

struct loopbackListener {
  uniqueFd fd;   // empty when the socket could not be set up
  int port = 0;  // the one the kernel chose
};
// A listening socket on a port nobody holds, with room for backlog
// connections the kernel completes before anyone accepts them.
loopbackListener listenOnLoopback(int backlog);

// A connection to 127.0.0.1:port; empty when nothing takes it.
uniqueFd connectToLoopback(int port);

}  // namespace quillsum::testing
