#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillsum {

// Why a row failed, as the layer that saw the failure knows it: the HTTP
// layer from libcurl's result code and the proxy's answer, the downloader
// from the HTTP status and the platform's business code, the database
// layer from the server's error number. The supervisor reads these, never
// the error's text, which is for people. download/failure_kinds.h and
// database/failure_kinds.h decide each kind and say why it is or is not
// systemic.
enum class failureKind {
  other,           // none of the below: a fault of this row's own
  authentication,  // the platform refused our keys
  connection,      // refused, reset, or closed with no reply
  tls,             // handshake or certificate
  nameResolution,  // the platform's or the proxy's name
  proxy,           // the proxy refused us or the tunnel
  timeout,         // the request time limit ran out
  gateway,         // 502, 503 or 504 from in front of the platform
  httpStatus,      // any other status but 200
  business,        // the platform's own code, other than authentication
  reply,           // a reply we cannot read: bad JSON, missing members
  content,         // the file's bytes: short, long, or cut off
  database,        // the update failed in the database
  canceled,        // the run is being stopped: says nothing about the row
};

// A failure's kind and what the kind was judged from.
struct failureInfo {
  failureKind kind = failureKind::other;
  // Every further row fails the same way until someone fixes the keys, the
  // address, the certificate, the proxy or the network.
  bool systemic = false;
  // The platform path it happened at, for kinds judged per endpoint
  // (timeout, gateway); empty otherwise.
  std::string endpoint{};
  int httpStatus = 0;        // the reply's status, or the proxy's answer
  std::string businessCode{};  // the platform's code, as written in the reply
  int libraryCode = 0;       // libcurl's result code, the server's errno
};

// The kind's name on the channel and in metrics labels: lower case ASCII
// with underscores, stable across versions.
std::string_view failureKindName(failureKind kind);
// The kind of that name; nullopt for a name this version does not know.
std::optional<failureKind> failureKindNamed(std::string_view name);

}  // namespace quillsum
