#pragma once

#include <chrono>

#include "common/pacer.h"

namespace quillsum::download {

// How a client sends: set once, when it is made.
struct clientOptions {
  bool insecure = false;  // skip verification of the server certificate
  std::chrono::nanoseconds requestTimeout{};  // whole request, body included
  int maxIdleConnections = 1;  // connections kept open between requests
  // Every body byte passes its byte cap; the time a transfer waits there is
  // added to its time limit, so that pacing never times a request out.
  // None: unpaced. It must outlive the client.
  pacer* pace = nullptr;
};

}  // namespace quillsum::download
