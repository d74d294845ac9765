#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace quillsum::database::mysql {

// What a replica's replication status says about how far behind its
// primary it applies. With several sources, the worst of them.
struct replicaStatus {
  bool configured = false;  // the server replicates from anywhere at all
  bool ioRunning = false;   // receiving the primary's binary log
  bool sqlRunning = false;  // applying it
  // The server's own estimate; absent whenever it has none, as when either
  // thread is stopped.
  std::optional<std::int64_t> lagSeconds;
};

struct connection;  // database/mysql/connection.h

// Reads one replica's status over a connection of its own, apart from any
// pool: kept from one read to the next, made again after a failure. It
// logs in without a default schema, so an account with only the global
// right to see replication status will do. Cancellation ends a read at
// once. One thread at a time.
class replicaMonitor {
 public:
  // address is "host:port", as the tool's mysql_url takes it.
  replicaMonitor(std::string address, std::string user, std::string password);
  ~replicaMonitor();
  replicaMonitor(const replicaMonitor&) = delete;
  replicaMonitor& operator=(const replicaMonitor&) = delete;

  result<replicaStatus> read(const context& ctx);

 private:
  std::string addressText, userName, passwordText;
  std::unique_ptr<connection> link;
  bool oldSyntax = false;  // the server knows only SHOW SLAVE STATUS
};

}  // namespace quillsum::database::mysql
