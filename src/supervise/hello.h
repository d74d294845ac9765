#pragma once

#include <string>

#include "common/pacer.h"
#include "supervise/options.h"

namespace quillsum::supervise {

// The hello the tool reads before it connects to anything (common/channel.h):
// our version, and each setting the tool must know that early, one member
// per setting. The whole line, newline included.
// With any of the database TLS options, the member "database_tls": an
// object of the paths given, under "ca_file", "cert_file", "key_file" and
// "server_public_key_file".
// pace: the settings a paced run starts with; nullptr when it is not paced.
std::string helloLine(const options& opts, const paceSettings* pace = nullptr);

// Whether the run depends on the hello reaching the tool: without it the
// tool would connect without the TLS the options ask for.
bool asksDatabaseTLS(const options& opts);

}  // namespace quillsum::supervise
