/*
 * Builds the one-line hello as a channel object holding the supervisor's version and, where they
 * apply, nested members for database TLS and pacing. A single TLS path is enough for
 * asksDatabaseTLS to bring in the TLS member.
 */
#include "supervise/hello.h"

#include <utility>

#include "common/channel.h"
#include "common/version.h"
#include "supervise/pacing.h"

namespace quillsum::supervise {

bool asksDatabaseTLS(const options& opts) {
  return !opts.mysqlTLSCA.empty() || !opts.mysqlTLSCert.empty() ||
         !opts.mysqlTLSKey.empty() || !opts.mysqlServerPublicKey.empty();
}

std::string helloLine(const options& opts, const paceSettings* pace) {
  channelObject hello("hello");
  hello.text("supervisor_version", programVersion());
  if (asksDatabaseTLS(opts)) {
    // Only what was given, so that the tool's own checks see exactly the
    // operator's combination.
    channelObject tls = channelObject::nested();
    // Holds pointers to the strings in opts, so no path is copied to build the table.
    const std::pair<const char*, const std::string*> files[] = {
        {"ca_file", &opts.mysqlTLSCA},
        {"cert_file", &opts.mysqlTLSCert},
        {"key_file", &opts.mysqlTLSKey},
        {"server_public_key_file", &opts.mysqlServerPublicKey},
    };
    for (const auto& [name, path] : files) {
      if (!path->empty()) tls.text(name, *path);
    }
    hello.raw("database_tls", tls.object());
  }
  // An unpaced run has no "pace" member at all, not an empty one.
  if (pace != nullptr) hello.raw("pace", pacing::paceMember(*pace));
  return hello.line();
}

}  // namespace quillsum::supervise
