#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/mysql/connection_pool.h"
#include "database/mysql/mysql_handles.h"

namespace quillsum::database::mysql {

// Where and as whom every connection of a pool logs in.
struct mysqlAddress {
  std::string host;
  unsigned int port = 0;
  std::string user;
  std::string password;
  tlsSettings tls;
  // The session's default schema; empty for none, as a replica's status
  // needs only a global privilege and no right on any schema.
  std::string schema = "zelkova_db";
};

// Splits "host:port" into the two values mysql_real_connect takes apart,
// by the same rules as the settings check (parseHostPort). The host may be
// a bracketed IPv6 literal (passed on without brackets) or empty for this
// machine. The port must be a number from 1 to 65535: given 0, the client
// would connect to its own configured default port, one the operator never
// named.
result<mysqlAddress> parseAddress(std::string_view address);

// One server session in non-blocking mode, plus the eventfd a cancellation
// callback signals to wake a wait on its socket. One thread at a time: a
// connection is leased from the pool for one call.
struct connection {
  mysqlHandle handle;
  uniqueFd wake;
  std::chrono::steady_clock::time_point born;
  // Set when a call was cut short (cancellation, a lost server): the
  // session's protocol state is unknown, so it must never be reused.
  bool broken = false;

  MYSQL* get() const { return handle.get(); }
};

// Logs in with every fixed client setting and runs "SET NAMES utf8mb4".
// The TLS files are checked first (tls_files.h); nothing is sent when one
// is refused.
// Cancellation aborts the handshake and discards the half-made session.
result<std::unique_ptr<connection>> connect(const context& ctx,
                                            const mysqlAddress& where);

// A cheap test before reuse: an idle session's socket has nothing to read
// unless the server closed it or sent an error, so no round trip is needed.
bool looksAlive(const connection& c);

// The client's text for the last failure on the session or statement. A
// failure of the client itself (lost server, time-out, bad packet) marks the
// connection broken; a statement the server refused leaves it usable.
error clientError(connection& c);
error statementError(connection& c, MYSQL_STMT* s);

// Runs one non-blocking Connector/C operation to its end. `start` begins it
// and `resume(readyEvents)` continues it; both return the events the client
// waits for, 0 when finished. Waits honour the client's own time-outs and
// end early, with the cancellation error, when ctx is cancelled; the
// connection is then marked broken.
template <class Start, class Resume>
result<void> drive(const context& ctx, connection& c, Start start,
                   Resume resume);

// Waits for the events in `status` or the client's time-out; returns the
// events that occurred, or the cancellation error.
result<int> waitEvents(const context& ctx, connection& c, int status);

// Arms ctx's cancellation to signal c.wake for the lifetime of the object.
class cancelWatch {
 public:
  cancelWatch(const context& ctx, connection& c);

 private:
  struct signal {
    int fd;
    void operator()() noexcept;
  };
  std::stop_callback<signal> callback;
};

// Marks the session broken and shuts its socket, so that whatever the
// client still sends or reads on it before it is closed (a statement's
// close, the goodbye) fails at once instead of waiting on the server.
void abandon(connection& c);

template <class Start, class Resume>
result<void> drive(const context& ctx, connection& c, Start start,
                   Resume resume) {
  if (ctx.canceled()) {
    abandon(c);
    return std::unexpected(ctx.err());
  }
  cancelWatch watch(ctx, c);
  int status = start();
  while (status != 0) {
    result<int> ready = waitEvents(ctx, c, status);
    if (!ready) {
      abandon(c);
      return std::unexpected(ready.error());
    }
    status = resume(*ready);
  }
  return {};
}

// A parameterless statement sent as a plain text query; the stored result
// (nullptr for statements without rows).
result<mysqlResult> textQuery(const context& ctx, connection& c,
                              std::string_view sql);

}  // namespace quillsum::database::mysql
