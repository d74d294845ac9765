#pragma once

#include <string>
#include <vector>

#include "download/http/header.h"

namespace quillsum::download {

// One POST: headers are sent in the order given; the client adds only Host,
// Content-Length and its User-Agent.
struct httpRequest {
  std::string url;
  std::vector<httpHeader> headers;
  std::string body;
};

}  // namespace quillsum::download
