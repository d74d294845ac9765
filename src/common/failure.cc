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
  return "other";
}

}  // namespace quillsum
