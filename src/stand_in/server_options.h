#pragma once

#include <string>

namespace quillsum::standin {

// The keys and user that API requests must be signed with.
struct serverOptions {
  std::string accessKey;
  std::string secretKey;
  std::string owner;  // empty: any X-User-Id is accepted
};

}  // namespace quillsum::standin
