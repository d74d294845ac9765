/*
 * Maps failure kinds to their names and back. The reverse lookup searches through failureKindName,
 * so the switch is the only list of names.
 */
#include "common/failure.h"

namespace quillsum {

std::string_view failureKindName(failureKind kind) {
  switch (kind) {
    case failureKind::other:
      return "other";
    case failureKind::authentication:
      return "authentication";
    case failureKind::connection:
      return "connection";
    case failureKind::tls:
      return "tls";
    case failureKind::nameResolution:
      return "name_resolution";
    case failureKind::proxy:
      return "proxy";
    case failureKind::timeout:
      return "timeout";
    case failureKind::gateway:
      return "gateway";
    case failureKind::httpStatus:
      return "http_status";
    case failureKind::business:
      return "business";
    case failureKind::reply:
      return "reply";
    case failureKind::content:
      return "content";
    case failureKind::database:
      return "database";
    case failureKind::canceled:
      return "canceled";
  }
  // Reached only by a value that matches no enumerator, since every case above returns.
  return "other";
}

std::optional<failureKind> failureKindNamed(std::string_view name) {
  // Relies on the enumerators running from 0 without gaps and on canceled being the last; a kind
  // added after it would have a name but not be found here.
  for (int k = 0; k <= static_cast<int>(failureKind::canceled); ++k) {
    const auto kind = static_cast<failureKind>(k);
    if (failureKindName(kind) == name) return kind;
  }
  return std::nullopt;
}

}  // namespace quillsum
