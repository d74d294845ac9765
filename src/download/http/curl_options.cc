#include "download/http/transfer.h"
// This file's own header. The comment keeps it first: clang-format only
// takes a header named like the file for the file's own.

#include <algorithm>
#include <chrono>

#include "common/ascii.h"

namespace quillsum::download {

namespace {

constexpr long connectTimeoutSeconds = 30;
constexpr long keepAliveSeconds = 30;
// libcurl reads the socket into a buffer of this size, one handle's worth
// kept with its connection. Below it, the system calls and acknowledgements
// of many small reads cost a few per cent beside the digests; above it, the
// buffer no longer stays in a core's cache while it is hashed.
constexpr long receiveBufferSize = 256 * 1024;

}  // namespace

void setOptions(response::transfer& t, const httpClient::state& client) {
  CURL* e = t.pair->easy.get();
  const clientOptions& o = client.opts;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(t.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, client.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Bodies are hashed as sent: nothing is asked for compressed and nothing
  // is decoded.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, o.insecure ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.insecure ? 0L : 2L);
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(o.requestTimeout).count();
  // A paced transfer's limit moves on by the time it waited for the byte
  // cap, which libcurl's fixed limit cannot: the transfer's own check
  // (response::transfer::checkLimits) is then the only one.
  curl_easy_setopt(
      e, CURLOPT_TIMEOUT_MS,
      o.pace != nullptr ? 0L : static_cast<long>(std::max<long long>(ms, 1)));
  // Covers the TCP connect and the TLS handshake together.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(idleTimeout.count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveBufferSize);
  // Always set, so libcurl never consults the environment on its own (it
  // ignores upper-case HTTP_PROXY).
  const bool https = startsWithFoldASCII(t.url, "https://");
  curl_easy_setopt(e, CURLOPT_PROXY,
                   (https ? client.httpsProxy : client.httpProxy).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, client.noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
}

}  // namespace quillsum::download
