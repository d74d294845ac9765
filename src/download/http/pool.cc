#include "download/http/pool.h"

#include <utility>

namespace quillsum::download {

result<std::unique_ptr<handlePair>> handlePool::lease() {
  std::vector<std::unique_ptr<handlePair>> expired;
  std::unique_ptr<handlePair> p;
  {
    mutexLock lock(mu);
    expired = takeExpired(steadyClock::now());
    if (!idle.empty()) {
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

void handlePool::release(std::unique_ptr<handlePair> p) {
  std::vector<std::unique_ptr<handlePair>> expired;
  {
    mutexLock lock(mu);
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

void handlePool::closeIdle() {
  std::vector<std::unique_ptr<handlePair>> all;
  {
    mutexLock lock(mu);
    all.swap(idle);
  }
}

std::vector<std::unique_ptr<handlePair>> handlePool::takeExpired(
    steadyClock::time_point now) {
  std::vector<std::unique_ptr<handlePair>> out;
  auto keep = idle.begin();
  for (auto& p : idle) {
    if (now - p->idleSince >= idleTimeout) {
      out.push_back(std::move(p));
    } else {
      *keep++ = std::move(p);
    }
  }
  idle.erase(keep, idle.end());
  return out;
}

}  // namespace quillsum::download
