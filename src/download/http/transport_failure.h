#pragma once

#include "common/failure.h"
#include "download/http/curl_handles.h"

namespace quillsum::download {

// What libcurl's result code for a transfer, and the proxy's answer to our
// CONNECT (0 when there was none), say about the rows after this one: the
// HTTP layer's half of the failure kinds (download/failure_kinds.h has the
// platform's).
//   a CONNECT answer other than 200, or CURLE_PROXY
//                    proxy, systemic: the proxy refused us (407) or the
//                    tunnel; no file gets through it.
//   COULDNT_RESOLVE_HOST, COULDNT_RESOLVE_PROXY
//                    name_resolution, systemic.
//   COULDNT_CONNECT, SEND_ERROR, RECV_ERROR, GOT_NOTHING
//                    connection, systemic: refused, reset, or closed with
//                    no reply.
//   the SSL_* codes, PEER_FAILED_VERIFICATION
//                    tls, systemic: a certificate or handshake problem is
//                    the server's or ours, never one file's.
//   OPERATION_TIMEDOUT
//                    timeout, systemic per endpoint (the downloader adds
//                    the endpoint).
//   PARTIAL_FILE     content, the row's own: this body was cut short.
//   anything else    other, the row's own.
failureInfo transportFailure(CURLcode outcome, long connectCode);

// Our own limits and findings, as the same kinds.
failureInfo requestTimeLimitFailure();   // timeout
failureInfo handshakeLimitFailure();     // tls
failureInfo noStatusLineFailure();       // connection

}  // namespace quillsum::download
