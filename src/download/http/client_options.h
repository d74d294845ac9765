#pragma once

#include <chrono>

namespace quillsum::download {

// How a client sends: set once, when it is made.
struct clientOptions {
  bool insecure = false;  // skip verification of the server certificate
  std::chrono::nanoseconds requestTimeout{};  // whole request, body included
  int workers = 1;                            // idle connections kept per host
};

}  // namespace quillsum::download
