/*
 * Builds the client's shared state and runs its pool of idle handle pairs. A request leases a
 * pair, which leaves the pool until it is released, so no two requests share one. Both lease and
 * release prune pairs that have idled too long; no timer does it. The mutex guards just the idle
 * list, and pairs taken off it are destroyed after unlocking, since closing a connection can take
 * time.
 */
#include "download/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "download/http_pool.h"

namespace quillsum::download {

namespace {

constexpr long maxIdleInAll = 100;

// The upper-case name wins. A variable set to nothing counts as unset, so an empty HTTP_PROXY
// falls through to http_proxy.
std::string firstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

result<std::unique_ptr<handlePair>> httpClient::state::lease() {
  std::vector<std::unique_ptr<handlePair>> expired;
  std::unique_ptr<handlePair> p;
  {
    std::lock_guard lock(mu);
    expired = takeExpired(steadyClock::now());
    if (!idle.empty()) {
      // The back was released last, so its connection has had the least time to be dropped by the
      // server.
      p = std::move(idle.back());
      idle.pop_back();
    }
  }
  if (p) return p;
  p = std::make_unique<handlePair>();
  p->multi.reset(curl_multi_init());
  p->easy.reset(curl_easy_init());
  if (!p->multi || !p->easy) return fail("初始化 HTTP 客户端失败");
  // A pair runs one transfer at a time: one cached connection is enough.
  curl_multi_setopt(p->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  return p;
}

void httpClient::state::release(std::unique_ptr<handlePair> p) {
  std::vector<std::unique_ptr<handlePair>> expired;
  {
    std::lock_guard lock(mu);
    const steadyClock::time_point now = steadyClock::now();
    expired = takeExpired(now);
    if (idle.size() < keepIdle) {
      p->idleSince = now;
      idle.push_back(std::move(p));
    }
  }
  // p (if not kept) and the expired pairs close their connections here,
  // outside the lock.
}

// Compacts idle in place and keeps its order, which lease relies on. With maxIdle at 90 s, idle
// times of 95, 90 and 20 s move the first two to out and the third to the front; erase then cuts
// off the emptied slots.
std::vector<std::unique_ptr<handlePair>> httpClient::state::takeExpired(
    steadyClock::time_point now) {
  std::vector<std::unique_ptr<handlePair>> out;
  auto keep = idle.begin();
  for (auto& p : idle) {
    if (now - p->idleSince >= maxIdle) {
      out.push_back(std::move(p));
    } else {
      *keep++ = std::move(p);
    }
  }
  idle.erase(keep, idle.end());
  return out;
}

result<httpClient> httpClient::make(const clientOptions& opts) {
  if (opts.requestTimeout <= std::chrono::nanoseconds::zero()) {
    return fail("HTTP 请求时限必须大于 0");
  }
  httpClient c;
  c.st = std::make_shared<state>();
  c.st->opts = opts;
  // The program sets no identification of its own: the library's is sent.
  c.st->userAgent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  c.st->httpProxy = firstEnv("HTTP_PROXY", "http_proxy");
  c.st->httpsProxy = firstEnv("HTTPS_PROXY", "https_proxy");
  c.st->noProxy = firstEnv("NO_PROXY", "no_proxy");
  // The clamp gives 1 for zero or negative workers and 100 for 500.
  c.st->keepIdle =
      static_cast<std::size_t>(std::clamp<long>(opts.workers, 1, maxIdleInAll));
  return c;
}

void httpClient::closeIdleConnections() {
  if (!st) return;
  std::vector<std::unique_ptr<handlePair>> all;
  {
    // Pairs out on lease are not in idle, so running requests go on undisturbed.
    std::lock_guard lock(st->mu);
    all.swap(st->idle);
  }
}

long openedConnections(const httpClient& client) {
  return client.st ? client.st->connections.load() : 0;
}

}  // namespace quillsum::download
