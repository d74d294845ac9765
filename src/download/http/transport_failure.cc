/*
 * Sorts failed transfers into failure records, so that a caller can tell trouble that would hit
 * the next rows too from trouble with one row. The proxy's CONNECT answer is weighed first, and
 * only without a refusal there does libcurl's result code pick the kind. The small functions at
 * the end build the same record for failures the HTTP layer finds by itself.
 */
#include "download/http/transport_failure.h"

namespace quillsum::download {

failureInfo transportFailure(CURLcode outcome, long connectCode) {
  failureInfo f{.libraryCode = static_cast<int>(outcome)};
  // libcurl reports a refused CONNECT as a receive error (7.88) or as
  // CURLE_PROXY (later versions): the proxy's answer decides, whichever.
  if (connectCode != 0 && connectCode != 200) {
    // With CURLE_RECV_ERROR and a 407 answer the result is proxy with httpStatus 407, not
    // connection; libraryCode still holds libcurl's code.
    f.kind = failureKind::proxy;
    f.systemic = true;
    f.httpStatus = static_cast<int>(connectCode);
    return f;
  }
  switch (outcome) {
    case CURLE_PROXY:
      f.kind = failureKind::proxy;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      f.kind = failureKind::nameResolution;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      f.kind = failureKind::connection;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      f.kind = failureKind::tls;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      f.kind = failureKind::timeout;
      break;
    case CURLE_PARTIAL_FILE:
      // The connection ended inside this file's body: its bytes are short.
      f.kind = failureKind::content;
      return f;
    default:
      f.kind = failureKind::other;
      return f;
  }
  // Only the cases that break get here. Content and other have returned already, so systemic keeps
  // its initial value for them.
  f.systemic = true;
  return f;
}

// No libcurl result lies behind this or the next two, so libraryCode is left at its default.
failureInfo requestTimeLimitFailure() {
  return {.kind = failureKind::timeout, .systemic = true};
}

failureInfo handshakeLimitFailure() {
  return {.kind = failureKind::tls, .systemic = true};
}

failureInfo noStatusLineFailure() {
  return {.kind = failureKind::connection, .systemic = true};
}

}  // namespace quillsum::download
