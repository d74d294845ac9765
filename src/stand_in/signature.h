#pragma once

#include <string>

#include "stand_in/wire.h"

namespace quillsum::standin {

// The keys and user that API requests must be signed with.
struct serverOptions {
  std::string accessKey;
  std::string secretKey;
  std::string owner;  // empty: any X-User-Id is accepted
};

// Whether req is a POST of JSON with the access key, a decimal timestamp,
// the user and a signature made with the secret key. The signature covers
// the path, the body, both keys, the timestamp and the user.
bool signedCorrectly(const httpRequest& req, const serverOptions& opts);

}  // namespace quillsum::standin
