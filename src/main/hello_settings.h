#pragma once

#include "common/channel.h"
#include "common/error.h"
#include "database/mysql/connection_pool.h"

namespace quillsum {

// The database TLS files a supervisor's hello names in its member
// "database_tls" ({"ca_file", "cert_file", "key_file",
// "server_public_key_file"}, each a path, each optional); none when the
// member is absent. A member that is there but not an object, or a file
// that is not a text, fails: the settings asked for TLS, and running in the
// clear instead is no fall-back. Members it does not know are ignored, as
// everywhere on the channel.
result<database::mysql::tlsSettings> databaseTLSFromHello(
    const channelMessage& hello);

}  // namespace quillsum
