#include "download/http/transfer.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/ascii.h"
#include "common/deadline.h"
#include "common/format.h"
#include "common/mask.h"
#include "download/http/transport_failure.h"

namespace quillsum::download {

namespace {

constexpr std::chrono::seconds tlsHandshakeLimit{10};
constexpr std::string_view proxyUserInfoMask = "***@";

// Appends line to the list; false when there is no memory for it.
bool append(curlSlist& list, const char* line) {
  curl_slist* next = curl_slist_append(list.get(), line);
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

}  // namespace

result<std::unique_ptr<response::transfer>> response::transfer::start(
    std::shared_ptr<httpClient::state> client, const context& ctx,
    const httpRequest& req) {
  auto t = std::make_unique<transfer>();
  t->owner = std::move(client);
  t->ctx = ctx;
  t->url = req.url;
  t->body = req.body;
  t->started = clock::now();
  // Saturated: the largest limit must not wrap round into the past.
  t->deadline = deadlineAfter(t->started, t->owner->opts.requestTimeout);
  t->handshakeWatched = startsWithFoldASCII(req.url, "https://");
  for (const httpHeader& h : req.headers) {
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it
    // with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!append(t->headerList, line.c_str())) {
      return fail("构造 HTTP 请求失败");
    }
  }
  // Only the listed headers go out: no "Expect: 100-continue" round trip
  // and no "Accept: */*".
  for (const char* off : {"Expect:", "Accept:"}) {
    if (!append(t->headerList, off)) return fail("构造 HTTP 请求失败");
  }
  auto pair = t->owner->pool.lease();
  if (!pair) return fail(pair.error());
  t->pair = std::move(*pair);
  setOptions(*t, *t->owner);
  CURLMcode mc =
      curl_multi_add_handle(t->pair->multi.get(), t->pair->easy.get());
  if (mc != CURLM_OK) return fail(t->transportError(curl_multi_strerror(mc)));
  t->added = true;
  t->onCancel.emplace(ctx.token(), wake{t->pair->multi.get()});
  while (!t->headersDone && !t->done) {
    auto s = t->step(true);
    if (!s) return fail(s.error());
  }
  // Once the headers are in, a transfer that went wrong later fails the
  // body's reads instead, after the bytes that did arrive.
  if (!t->headersDone) {
    if (t->outcome != CURLE_OK) return fail(t->outcomeError());
    return fail(t->transportError("响应没有状态行", noStatusLineFailure()));
  }
  return t;
}

// Every libcurl text reaches a message through here, and libcurl quotes a
// proxy it cannot use as given ("Unsupported proxy syntax in
// 'http://user:password@host:99999'"): its credentials are masked once,
// here, as "***@".
error response::transfer::transportError(std::string_view detail,
                                         failureInfo why) const {
  std::string shown(detail);
  for (const std::string* proxy : {&owner->httpProxy, &owner->httpsProxy}) {
    maskWithin(shown, userInfoOf(*proxy), proxyUserInfoMask);
  }
  return error::make(fmt::format("Post {}: {}", quote(url), shown))
      .classified(std::move(why));
}

error response::transfer::outcomeError() const {
  if (outcome == CURLE_ABORTED_BY_CALLBACK || ctx.canceled()) {
    return error::canceled();
  }
  const std::string_view detail =
      errorText[0] != '\0' ? errorText : curl_easy_strerror(outcome);
  long connectCode = 0;
  if (pair) {
    curl_easy_getinfo(pair->easy.get(), CURLINFO_HTTP_CONNECTCODE,
                      &connectCode);
  }
  return transportError(detail, transportFailure(outcome, connectCode));
}

void response::transfer::collectOutcome() {
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(pair->multi.get(), &queued)) {
    if (m->msg == CURLMSG_DONE) {
      done = true;
      outcome = m->data.result;
    }
  }
}

void response::transfer::finish() {
  onCancel.reset();  // waits for a running wake-up
  if (!pair) return;
  if (added) {
    // A short body has often arrived whole while the reader stopped
    // early; finishing it keeps the connection.
    for (int i = 0; i < 2 && !done && !paused && !ctx.canceled(); ++i) {
      int running = 0;
      if (curl_multi_perform(pair->multi.get(), &running) != CURLM_OK) break;
      collectOutcome();
    }
    long fresh = 0;
    curl_easy_getinfo(pair->easy.get(), CURLINFO_NUM_CONNECTS, &fresh);
    owner->connections.fetch_add(fresh);
    curl_multi_remove_handle(pair->multi.get(), pair->easy.get());
    added = false;
  }
  // The easy handle must not point at this transfer any longer.
  CURL* e = pair->easy.get();
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, nullptr);
  if (done && outcome == CURLE_OK) {
    owner->pool.release(std::move(pair));
  } else {
    pair.reset();  // its connection may be unusable
  }
}

// libcurl bounds connecting and the TLS handshake only together, and sets
// CURLINFO_CONNECT_TIME_T only once both are done. The handshake gets its
// own limit, counted from the moment the new socket is connected until
// CURLINFO_APPCONNECT_TIME_T is set. A reused connection makes no socket
// and has no handshake to wait for.
result<void> response::transfer::checkHandshake(clock::time_point now) {
  CURL* e = pair->easy.get();
  curl_off_t tls = 0;
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tls);
  if (headersDone || tls > 0) {
    handshakeWatched = false;
    return {};
  }
  if (newSocket == CURL_SOCKET_BAD) return {};
  if (!tcpUp) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(newSocket, reinterpret_cast<sockaddr*>(&peer), &len) !=
        0) {
      return {};
    }
    tcpUp = now;
  }
  if (now - *tcpUp >= tlsHandshakeLimit) {
    return fail(transportError(
        fmt::format("TLS 握手超时 ({})", durationText(tlsHandshakeLimit)),
        handshakeLimitFailure()));
  }
  return {};
}

result<void> response::transfer::checkLimits(clock::time_point now) const {
  if (ctx.canceled()) return fail(error::canceled());
  if (now >= deadline) {
    return fail(transportError(fmt::format(
                           "请求超时 ({})",
                           durationText(owner->opts.requestTimeout)),
                       requestTimeLimitFailure()));
  }
  return {};
}

result<std::size_t> response::transfer::deliver(destination& d,
                                                const char* data,
                                                std::size_t n) {
  std::size_t taken = 0;
  while (taken < n && d.wanted > 0) {
    const std::size_t room =
        d.sink != nullptr ? d.maxPiece : d.buf.size() - d.filled;
    if (room == 0) break;
    const std::size_t k =
        std::min({n - taken, room, static_cast<std::size_t>(d.wanted)});
    if (d.sink != nullptr) {
      // Handed on where libcurl put them: gathering them in a buffer first
      // took another pass over every byte, about 1.5% of a download's time
      // beside the digests.
      auto w = (*d.sink)(std::span<const char>(data + taken, k));
      if (!w) return fail(w.error());
    } else {
      std::copy_n(data + taken, k, d.buf.data() + d.filled);
      d.filled += k;
    }
    d.wanted -= static_cast<std::int64_t>(k);
    taken += k;
  }
  return taken;
}

response::transfer::receiving::receiving(transfer& tr, destination& d) : t(tr) {
  t.into = &d;
  if (t.paused) {
    t.paused = false;
    // May hand the held-back piece to onBody right away.
    curl_easy_pause(t.pair->easy.get(), CURLPAUSE_CONT);
  }
}

response::transfer::receiving::~receiving() { t.into = nullptr; }

result<void> response::transfer::step(bool forHeaders) {
  const clock::time_point now = clock::now();
  auto limits = checkLimits(now);
  if (!limits) return limits;
  if (handshakeWatched) {
    auto h = checkHandshake(now);
    if (!h) return h;
  }
  const std::int64_t before = bodyBytes;
  int running = 0;
  CURLMcode mc = curl_multi_perform(pair->multi.get(), &running);
  if (mc != CURLM_OK) return fail(transportError(curl_multi_strerror(mc)));
  collectOutcome();
  if (done ||
      (forHeaders ? headersDone : bodyBytes != before || buffered() > 0)) {
    return {};
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
          .count() +
      1;
  const int wait = static_cast<int>(std::clamp<long long>(left, 1, 1000));
  mc = curl_multi_poll(pair->multi.get(), nullptr, 0, wait, nullptr);
  if (mc != CURLM_OK) return fail(transportError(curl_multi_strerror(mc)));
  return {};
}

}  // namespace quillsum::download
