#include "download/failure_kinds.h"

#include <string>

#include "common/json_scan.h"

namespace quillsum::download {

namespace {

// A code as written: a JSON text is read as the text it holds, anything
// else as written ("401", "\"401\"" and "401" alike).
std::string codeValue(std::string_view raw) {
  const scanResult sc = scanValue(raw, 0, true);
  if (sc.status == scanStatus::ok && kindOf(raw) == jsonKind::text) {
    return decodeText(raw);
  }
  return std::string(raw);
}

}  // namespace

failureInfo statusFailure(int status, std::string_view endpoint) {
  failureInfo f{.httpStatus = status};
  switch (status) {
    case 401:
    case 403:
      f.kind = failureKind::authentication;
      f.systemic = true;
      break;
    case 407:
      f.kind = failureKind::proxy;
      f.systemic = true;
      break;
    case 502:
    case 503:
    case 504:
      f.kind = failureKind::gateway;
      f.systemic = true;
      f.endpoint = std::string(endpoint);
      break;
    default:
      f.kind = failureKind::httpStatus;
  }
  return f;
}

failureInfo businessFailure(std::string_view rawCode,
                            std::string_view endpoint) {
  const std::string code = codeValue(rawCode);
  failureInfo f{.businessCode = code};
  if (code == "401" || code == "403") {
    f.kind = failureKind::authentication;
    f.systemic = true;
  } else {
    f.kind = failureKind::business;
    f.endpoint = std::string(endpoint);
  }
  return f;
}

error atEndpoint(const error& e, std::string_view endpoint) {
  const failureInfo* f = e.failure();
  if (f == nullptr || !f->endpoint.empty()) return e;
  if (f->kind != failureKind::timeout && f->kind != failureKind::gateway) {
    return e;
  }
  failureInfo here = *f;
  here.endpoint = std::string(endpoint);
  return e.classified(std::move(here));
}

error orKind(const error& e, failureKind kind) {
  if (e.failure() != nullptr) return e;
  return e.classified({.kind = kind});
}

}  // namespace quillsum::download
