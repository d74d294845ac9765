#pragma once

#include <string_view>

#include "common/error.h"
#include "common/failure.h"

namespace quillsum::download {

// The platform's half of the failure kinds (common/failure.h): what an HTTP
// status or a business code says about the rows after this one. libcurl's
// result codes and the proxy's answer are judged in the HTTP layer
// (download/http/transport_failure.h); the database's error numbers in
// database/failure_kinds.h. docs/operations.md gives the reasons, kind by
// kind.

// A reply other than 200 at endpoint (a platform path).
//   401, 403       authentication, systemic: the keys or the clock are wrong
//                  for every file alike.
//   407            proxy, systemic: a plain-HTTP proxy refusing us.
//   502, 503, 504  gateway, systemic per endpoint: what stands in front of
//                  that endpoint is down or overloaded; one failing
//                  endpoint says nothing of another.
//   anything else  http_status, the row's own: 404 is this file missing,
//                  500 this file breaking the platform (it answers the next
//                  file).
failureInfo statusFailure(int status, std::string_view endpoint);

// The platform's business code (as written: a number or a text) other
// than 0 at endpoint. 401 and 403, however written, are authentication
// (systemic, as the statuses are); every other code is business, the
// row's own: quota, a missing file, a bad path.
failureInfo businessFailure(std::string_view rawCode,
                            std::string_view endpoint);

// e with the endpoint it happened at, for kinds judged per endpoint (a
// time-out or a gateway at one path is not one at another); e as it is
// otherwise, or when it carries no kind.
error atEndpoint(const error& e, std::string_view endpoint);

// e classified as kind (the row's own), unless a layer below classified it
// already.
error orKind(const error& e, failureKind kind);

}  // namespace quillsum::download
