/*
 * Reads TLS file paths from a hello message, keeping an absent member, which leaves the default,
 * apart from a malformed one, which fails the whole call.
 */
#include "main/hello_settings.h"

#include <optional>
#include <string>
#include <utility>

namespace quillsum {

result<database::mysql::tlsSettings> databaseTLSFromHello(
    const channelMessage& hello) {
  constexpr const char* invalidText = "监督程序传来的 database_tls 无效";
  if (!hello.member("database_tls")) return database::mysql::tlsSettings{};
  const std::optional<channelMessage> tls = hello.objectMember("database_tls");
  if (!tls) return fail(invalidText);
  database::mysql::tlsSettings out;
  const std::pair<const char*, std::string*> files[] = {
      {"ca_file", &out.caFile},
      {"cert_file", &out.certFile},
      {"key_file", &out.keyFile},
      {"server_public_key_file", &out.serverPublicKeyFile},
  };
  for (const auto& [name, field] : files) {
    // Presence is asked separately, so that a value of the wrong type reaches textMember and fails
    // instead of passing for absent.
    if (!tls->member(name)) continue;
    std::optional<std::string> path = tls->textMember(name);
    // An empty path fails too.
    if (!path || path->empty()) return fail(invalidText);
    *field = std::move(*path);
  }
  return out;
}

}  // namespace quillsum
