#pragma once

#include "stand_in/server_options.h"
#include "stand_in/wire.h"

namespace quillsum::standin {

// Whether req is a POST of JSON with the access key, a decimal timestamp,
// the user and a signature made with the secret key. The signature covers
// the path, the body, both keys, the timestamp and the user.
bool signedCorrectly(const httpRequest& req, const serverOptions& opts);

}  // namespace quillsum::standin
