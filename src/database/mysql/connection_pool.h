#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace quillsum::database::mysql {

// How sessions protect what they send. All empty: plain TCP, and an account
// on caching_sha2_password gets the server's RSA key from the server itself.
// Every path is the operator's own file, opened by the client library on
// each connection and never copied.
struct tlsSettings {
  // Given: TLS 1.2 or later is required, and the server's certificate must
  // chain to this CA file and name the host of the address.
  std::string caFile;
  // A client certificate and its private key, both or neither; only with
  // caFile. The key must belong to the run's user and be readable by
  // nobody else.
  std::string certFile;
  std::string keyFile;
  // The server's RSA public key (PEM), used instead of asking the server
  // for it when a password goes over a connection without TLS.
  std::string serverPublicKeyFile;

  bool encrypted() const { return !caFile.empty(); }
};

// Where and as whom to connect; every other client setting is fixed.
struct poolOptions {
  std::string address;  // "host:port"; a bracketed IPv6 literal is allowed
  std::string user;
  std::string password;  // may be empty, and is then sent as empty
  tlsSettings tls;       // default: none, as before
};

class session;  // database/mysql/session.h

// The MySQL connection pool. Opening contacts nothing: connections are made
// on demand and leased for one call at a time. Copies share the pool. A
// default-made pool is only something to move an opened one into. Safe for
// concurrent use.
class pool {
 public:
  static result<pool> open(const poolOptions& opts);

  // At most maxOpen connections exist and maxIdleConnections are kept between
  // calls; a connection older than lifetime is closed instead of reused.
  void setLimits(int maxOpen, int maxIdleConnections,
                 std::chrono::nanoseconds lifetime);
  [[nodiscard]] result<void> ping(const context& ctx);
  // Closes the idle connections and refuses new leases; does nothing on a
  // default-made pool.
  void close();

  // One session for the duration of one call of this module: an idle one
  // that still looks alive, a new one while fewer than maxOpen exist, or the
  // next one handed back. Every wait ends when ctx is cancelled.
  result<session> acquire(const context& ctx) const;

  // Sessions that exist (leased or idle) and those idle; for tests and
  // benchmarks that check the limits.
  struct sessionCounts {
    int open = 0;
    int idle = 0;
  };
  sessionCounts sessions() const;

  struct state;  // database/mysql/pool_state.h

 private:
  std::shared_ptr<state> st;
};

}  // namespace quillsum::database::mysql
