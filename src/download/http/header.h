#pragma once

#include <string>

namespace quillsum::download {

// One HTTP header, as sent or received.
struct httpHeader {
  std::string name;
  std::string value;
};

}  // namespace quillsum::download
