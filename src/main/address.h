#pragma once

#include <string_view>

#include "common/error.h"
#include "common/host_port.h"

namespace quillsum {

// The settings check's reading of "host:port": being well formed is enough,
// so either part may be empty (":" passes). Fails for a missing port, a
// colon too many outside brackets, or a stray bracket, with texts like
// "address db: missing port in address".
result<hostPort> splitHostPort(std::string_view address);

// True for an http or https root address (scheme in any letter case): a
// host name, an optional port, and no user information, path, query or
// fragment, not even an empty "?" or "#".
bool isRootURL(std::string_view url);

}  // namespace quillsum
