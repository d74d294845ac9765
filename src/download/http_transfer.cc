#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/format.h"
#include "download/curl_handles.h"
#include "download/http_client.h"
#include "download/http_pool.h"

namespace quillsum::download {

namespace {

using clock = steadyClock;

constexpr long connectTimeoutSeconds = 30;
constexpr std::chrono::seconds tlsHandshakeLimit{10};
constexpr long keepAliveSeconds = 30;
// The body buffer refuses more once it holds this much; libcurl keeps the
// refused piece and is paused until the reader has drained the buffer.
constexpr std::size_t bodyBufferLimit = 128 * 1024;
constexpr long receiveBufferSize = 64 * 1024;

}  // namespace

struct response::transfer {
  // Wakes the transfer's curl_multi_poll from the cancelling thread.
  struct wake {
    CURLM* multi;
    void operator()() noexcept { curl_multi_wakeup(multi); }
  };

  std::shared_ptr<httpClient::state> owner;
  std::unique_ptr<handlePair> pair;
  context ctx;
  std::string url;
  std::string body;  // libcurl reads the request body from here
  curlSlist headerList;
  bool added = false;
  std::optional<std::stop_callback<wake>> onCancel;
  clock::time_point started;
  clock::time_point deadline;
  bool handshakeWatched = false;  // https, handshake not seen done yet
  curl_socket_t newSocket = CURL_SOCKET_BAD;
  std::optional<clock::time_point> tcpUp;
  char errorText[CURL_ERROR_SIZE] = {};

  std::vector<httpHeader> headers;
  long status = 0;
  bool headersDone = false;
  bool done = false;
  CURLcode outcome = CURLE_OK;
  bool paused = false;
  std::string buffer;
  std::size_t bufferPos = 0;
  // While a reader waits on an empty buffer, body bytes go straight into
  // its span and only the overflow into buffer.
  char* direct = nullptr;
  std::size_t directCap = 0;
  std::size_t directLen = 0;

  std::size_t buffered() const { return buffer.size() - bufferPos; }

  ~transfer() { finish(); }

  error transportError(std::string_view detail) const {
    return error::make(fmt::format("Post {}: {}", quote(url), detail));
  }

  error outcomeError() const {
    if (outcome == CURLE_ABORTED_BY_CALLBACK || ctx.canceled()) {
      return error::canceled();
    }
    const std::string_view detail =
        errorText[0] != '\0' ? errorText : curl_easy_strerror(outcome);
    return transportError(detail);
  }

  // Detaches the easy handle (aborting an unfinished transfer, which makes
  // libcurl drop its connection) and hands the pair back to the pool.
  void finish() {
    onCancel.reset();  // waits for a running wake-up
    if (!pair) return;
    if (added) {
      // A short body has often arrived whole while the reader stopped
      // early; finishing it keeps the connection.
      for (int i = 0; i < 2 && !done && !paused && !ctx.canceled(); ++i) {
        int running = 0;
        if (curl_multi_perform(pair->multi.get(), &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(pair->multi.get(), &queued)) {
          if (m->msg == CURLMSG_DONE) {
            done = true;
            outcome = m->data.result;
          }
        }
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
      owner->release(std::move(pair));
    } else {
      pair.reset();  // its connection may be unusable
    }
  }

  // libcurl bounds connecting and the TLS handshake only together, and
  // sets CURLINFO_CONNECT_TIME_T only once both are done. The handshake gets
  // its own limit, counted from the moment the new socket is connected
  // until CURLINFO_APPCONNECT_TIME_T is set. A reused connection makes no
  // socket and has no handshake to wait for.
  result<void> checkHandshake(clock::time_point now) {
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
          fmt::format("TLS 握手超时 ({})", durationText(tlsHandshakeLimit))));
    }
    return {};
  }

  // One round: let libcurl work, then, unless that brought what the caller
  // waits for (the headers, or body bytes), wait for the socket, a wake-up
  // or the next timer. Fails on cancellation and on the time limit.
  result<void> step(bool forHeaders) {
    if (ctx.canceled()) return fail(error::canceled());
    const clock::time_point now = clock::now();
    if (now >= deadline) {
      return fail(transportError(fmt::format(
          "请求超时 ({})", durationText(owner->opts.requestTimeout))));
    }
    if (handshakeWatched) {
      auto h = checkHandshake(now);
      if (!h) return h;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(pair->multi.get(), &running);
    if (mc != CURLM_OK) return fail(transportError(curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(pair->multi.get(), &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        outcome = m->data.result;
      }
    }
    if (done || (forHeaders ? headersDone : buffered() > 0 || directLen > 0)) {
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
};

namespace {

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<response::transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->pair->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    // An interim 1xx block is followed by the real one.
    if (code >= 200) {
      t->status = code;
      t->headersDone = true;
    }
    return n;
  }
  if (startsWithNoCase(line, "HTTP/")) {
    t->headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  t->headers.push_back(
      {std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<response::transfer*>(user);
  const std::size_t n = size * count;
  std::size_t taken = 0;
  if (t->direct != nullptr && t->directLen < t->directCap) {
    taken = std::min(n, t->directCap - t->directLen);
    std::copy_n(data, taken, t->direct + t->directLen);
    t->directLen += taken;
  } else if (t->buffered() > 0 && t->buffered() + n > bodyBufferLimit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->bufferPos == t->buffer.size()) {
    t->buffer.clear();
    t->bufferPos = 0;
  }
  t->buffer.append(data + taken, n - taken);
  return n;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<response::transfer*>(user);
  if (t != nullptr && purpose == CURLSOCKTYPE_IPCXN) {
    t->newSocket = fd;
    t->tcpUp.reset();
  }
  return CURL_SOCKOPT_OK;
}

void setOptions(response::transfer& t, const httpClient::state& cl) {
  CURL* e = t.pair->easy.get();
  const clientOptions& o = cl.opts;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(t.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, cl.userAgent.c_str());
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
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<long long>(ms, 1)));
  // Covers the TCP connect and the TLS handshake together.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(maxIdle.count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveBufferSize);
  // Always set, so libcurl never consults the environment on its own (it
  // ignores upper-case HTTP_PROXY).
  const bool https = startsWithNoCase(t.url, "https://");
  curl_easy_setopt(e, CURLOPT_PROXY,
                   (https ? cl.httpsProxy : cl.httpProxy).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, cl.noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
}

}  // namespace

result<response> send(const httpClient& client, const context& ctx,
                      const httpRequest& req) {
  if (!client.st) return fail("HTTP 客户端未初始化");
  if (ctx.canceled()) return fail(error::canceled());
  auto t = std::make_unique<response::transfer>();
  t->owner = client.st;
  t->ctx = ctx;
  t->url = req.url;
  t->body = req.body;
  t->started = clock::now();
  t->deadline = t->started + std::chrono::ceil<clock::duration>(
                                 client.st->opts.requestTimeout);
  t->handshakeWatched = startsWithNoCase(req.url, "https://");
  for (const httpHeader& h : req.headers) {
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it
    // with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(t->headerList.get(), line.c_str());
    if (next == nullptr) return fail("构造 HTTP 请求失败");
    t->headerList.release();
    t->headerList.reset(next);
  }
  // Only the listed headers go out: no "Expect: 100-continue" round trip
  // and no "Accept: */*".
  for (const char* off : {"Expect:", "Accept:"}) {
    curl_slist* next = curl_slist_append(t->headerList.get(), off);
    if (next == nullptr) return fail("构造 HTTP 请求失败");
    t->headerList.release();
    t->headerList.reset(next);
  }
  auto pair = client.st->lease();
  if (!pair) return fail(pair.error());
  t->pair = std::move(*pair);
  setOptions(*t, *client.st);
  CURLMcode mc =
      curl_multi_add_handle(t->pair->multi.get(), t->pair->easy.get());
  if (mc != CURLM_OK) return fail(t->transportError(curl_multi_strerror(mc)));
  t->added = true;
  t->onCancel.emplace(ctx.token(),
                      response::transfer::wake{t->pair->multi.get()});
  while (!t->headersDone && !t->done) {
    auto s = t->step(true);
    if (!s) return fail(s.error());
  }
  // Once the headers are in, a transfer that went wrong later fails the
  // body's reads instead, after the bytes that did arrive.
  if (!t->headersDone) {
    if (t->outcome != CURLE_OK) return fail(t->outcomeError());
    return fail(t->transportError("响应没有状态行"));
  }
  return response(std::move(t));
}

response::response(std::unique_ptr<transfer> t) : xfer(std::move(t)) {}
response::response(response&&) noexcept = default;
response& response::operator=(response&&) noexcept = default;
response::~response() = default;

int response::status() const {
  return xfer ? static_cast<int>(xfer->status) : 0;
}

bool response::usedHTTP2() const {
  if (!xfer || !xfer->pair) return false;
  long version = 0;
  curl_easy_getinfo(xfer->pair->easy.get(), CURLINFO_HTTP_VERSION, &version);
  return version == CURL_HTTP_VERSION_2_0;
}

std::optional<std::string_view> response::header(std::string_view name) const {
  if (!xfer) return std::nullopt;
  for (const httpHeader& h : xfer->headers) {
    if (h.name.size() == name.size() &&
        ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return std::string_view(h.value);
    }
  }
  return std::nullopt;
}

result<std::size_t> response::read(std::span<char> buf) {
  if (!xfer) return fail("响应已关闭");
  transfer& t = *xfer;
  if (buf.empty()) return 0;
  if (t.buffered() == 0 && !t.done) {
    t.direct = buf.data();
    t.directCap = buf.size();
    t.directLen = 0;
    struct undirect {
      transfer& t;
      ~undirect() {
        t.direct = nullptr;
        t.directCap = 0;
      }
    } guard{t};
    if (t.paused) {
      t.paused = false;
      // May hand the held-back piece to onBody right away.
      curl_easy_pause(t.pair->easy.get(), CURLPAUSE_CONT);
    }
    while (t.directLen == 0 && t.buffered() == 0 && !t.done) {
      auto s = t.step(false);
      if (!s) return fail(s.error());
    }
    if (t.directLen > 0) return t.directLen;
  }
  if (t.buffered() == 0) {
    if (t.outcome != CURLE_OK) return fail(t.outcomeError());
    return 0;
  }
  const std::size_t n = std::min(buf.size(), t.buffered());
  std::copy_n(t.buffer.data() + t.bufferPos, n, buf.data());
  t.bufferPos += n;
  return n;
}

void response::close() { xfer.reset(); }

}  // namespace quillsum::download
