#pragma once

#include "common/error.h"
#include "database/mysql/connection_pool.h"

namespace quillsum::database::mysql {

// Checks the files of tls before the client library is given their paths,
// and so before anything is sent: the combination is one the settings
// allow, each file is a regular file this process can read, the private
// key belongs to the effective user and grants nobody else any access
// (the rule ssh applies to its keys), and the pinned public key is a PEM
// public key. The client library itself falls back to asking the server
// for the RSA key when it cannot read the pinned file, so an unreadable
// pin must be refused here. Only the public key is read; the private key
// is opened for its owner and mode alone.
[[nodiscard]] result<void> checkTLSFiles(const tlsSettings& tls);

}  // namespace quillsum::database::mysql
