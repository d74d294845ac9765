#include "download/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "download/http/client_state.h"
#include "download/http/transfer.h"

namespace quillsum::download {

namespace {

constexpr long maxIdleInAll = 100;

std::string firstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

httpClient::state::state(const clientOptions& o)
    : opts(o),
      // The program sets no identification of its own: the library's is
      // sent.
      userAgent(std::string("libcurl/") +
                curl_version_info(CURLVERSION_NOW)->version),
      httpProxy(firstEnv("HTTP_PROXY", "http_proxy")),
      httpsProxy(firstEnv("HTTPS_PROXY", "https_proxy")),
      noProxy(firstEnv("NO_PROXY", "no_proxy")),
      pool(static_cast<std::size_t>(
          std::clamp<long>(o.maxIdleConnections, 1, maxIdleInAll))) {}

result<httpClient> httpClient::make(const clientOptions& opts) {
  if (opts.requestTimeout <= std::chrono::nanoseconds::zero()) {
    return fail("HTTP 请求时限必须大于 0");
  }
  httpClient c;
  c.st = std::make_shared<state>(opts);
  return c;
}

result<response> httpClient::send(const context& ctx,
                                  const httpRequest& req) const {
  if (!st) return fail("HTTP 客户端未初始化");
  if (ctx.canceled()) return fail(error::canceled());
  auto t = response::transfer::start(st, ctx, req);
  if (!t) return fail(t.error());
  return response(std::move(*t));
}

void httpClient::closeIdleConnections() {
  if (st) st->pool.closeIdle();
}

long httpClient::openedConnections() const {
  return st ? st->connections.load() : 0;
}

}  // namespace quillsum::download
