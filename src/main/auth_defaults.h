#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillsum {

// The members of .auth-defaults.json by name; a member that was null reads
// as the empty text.
using authDefaults = std::map<std::string, std::string>;

// Reads .auth-defaults.json in dir, following links. A file that does not
// exist (a dangling link included) gives empty defaults. Anything else that
// cannot be read, is not a regular file or holds more than 1 MiB is an error
// ("读取本地默认认证配置: <cause>"), as is content that decodeAuthDefaults
// refuses. Never blocks, and never reads more than 1 MiB and one byte.
result<authDefaults> readAuthDefaults(const std::string& dir);

// A JSON object whose members are texts or null, or the JSON literal null
// (empty defaults). Anything else, an empty text included, is refused.
// Invalid UTF-8 and unpaired surrogate escapes in texts become U+FFFD; of
// repeated members the last counts.
result<authDefaults> decodeAuthDefaults(std::string_view json);

}  // namespace quillsum
