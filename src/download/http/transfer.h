#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "download/http/client.h"
#include "download/http/client_state.h"
#include "download/http/curl_handles.h"
#include "download/http/pool.h"

namespace quillsum::download {

// One request on a leased handle pair, from sending to the end of the body.
// libcurl's callbacks fill it while step() or a read drives the multi
// handle; both run on the thread that owns the response, so it needs no
// lock. Only the cancellation wake-up comes from another thread.
struct response::transfer {
  using clock = steadyClock;

  // Wakes the transfer's curl_multi_poll from the cancelling thread.
  struct wake {
    CURLM* multi;
    void operator()() noexcept { curl_multi_wakeup(multi); }
  };

  // Sends req over a pair leased from client and waits for the response
  // headers.
  static result<std::unique_ptr<transfer>> start(
      std::shared_ptr<httpClient::state> client, const context& ctx,
      const httpRequest& req);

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
  std::int64_t bodyBytes = 0;  // taken from libcurl so far
  // Body bytes no reader was waiting for. Only small reads leave any: a copy
  // takes everything up to its limit.
  std::string buffer;
  std::size_t bufferPos = 0;

  // Where libcurl's bytes go while a read or a copy waits on the body. A
  // read takes them into buf, and only what it does not take goes into
  // buffer. A copy hands them to its sink where libcurl put them, in pieces
  // of at most maxPiece bytes, so that a copy never pauses the transfer and
  // moves no byte.
  struct destination {
    std::span<char> buf{};           // a read's
    std::size_t filled = 0;          // a read's bytes in buf
    std::size_t maxPiece = 0;        // a copy's
    std::int64_t wanted = 0;         // bytes it still takes
    const bodySink* sink = nullptr;  // none: a read, which stops when full
    std::optional<error> failed;     // why a callback ended the transfer
  };
  destination* into = nullptr;

  // Points libcurl's bytes at d, and resumes a paused transfer, for as long
  // as it is in scope.
  struct receiving {
    receiving(transfer& tr, destination& d);
    ~receiving();
    transfer& t;
  };

  std::size_t buffered() const { return buffer.size() - bufferPos; }

  ~transfer() { finish(); }

  // why: the failure's kind (download/http/transport_failure.h); other
  // when none fits.
  error transportError(std::string_view detail,
                       failureInfo why = failureInfo{}) const;
  error outcomeError() const;

  // Takes libcurl's word that the transfer has ended, and how.
  void collectOutcome();

  // Detaches the easy handle (aborting an unfinished transfer, which makes
  // libcurl drop its connection) and hands the pair back to the pool.
  void finish();

  // Fails once the TLS handshake of a new connection has taken too long.
  result<void> checkHandshake(clock::time_point now);

  // Fails on cancellation and once the time limit has passed.
  result<void> checkLimits(clock::time_point now) const;

  // Passes up to n bytes to d (no more than it wants): into a read's buffer,
  // or to a copy's sink; the number passed, or the sink's failure.
  static result<std::size_t> deliver(destination& d, const char* data,
                                     std::size_t n);

  // One round: let libcurl work, then, unless that brought what the caller
  // waits for (the headers, or body bytes), wait for the socket, a wake-up
  // or the next timer. Fails on cancellation and on the time limit.
  result<void> step(bool forHeaders);
};

// Sets the easy handle's options for t's request, its callbacks among them
// (download/http/curl_options.cc).
void setOptions(response::transfer& t, const httpClient::state& client);

// libcurl's callbacks; user is the transfer (download/http/callbacks.cc).
size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose);

}  // namespace quillsum::download
