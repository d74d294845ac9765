#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/mysql/connection_pool.h"

namespace quillsum {

// The validated settings of one run.
struct config {
  std::string apiURL;    // scheme://host[:port], no trailing "/"
  std::string mysqlURL;  // "host:port"
  std::string ownerID;   // positive decimal, exactly as typed
  std::string mysqlUser;
  std::string mysqlPassword;  // may be empty
  std::string accessKey;
  std::string secretKey;
  std::string authOwner;  // signing identity
  std::int64_t workers = 4;
  std::int64_t batchSize = 100;
  std::chrono::nanoseconds requestTimeout{std::chrono::minutes(10)};
  bool insecure = false;
  bool dryRun = false;
  // Not a setting of the tool's own: the supervisor's hello carries it
  // (main/hello_settings.h); parseConfig leaves it empty, which is plain
  // TCP as always.
  database::mysql::tlsSettings databaseTLS;
};

// Reads the command line (without the program name), the environment and
// .auth-defaults.json in the working directory. A help request comes back
// as an error of kind helpRequested.
result<config> parseConfig(const std::vector<std::string>& args);

// The outside things parseConfig reads and writes, so that tests can supply
// their own instead of the process's.
struct configSources {
  // The variable's value, or nullopt when it is not set at all.
  std::function<std::optional<std::string>(const std::string&)> lookupEnv;
  // The folder that holds .auth-defaults.json.
  std::string workDir = ".";
  // Receives the option parser's problem line and usage listing.
  std::function<void(std::string_view)> writeStderr;
};

result<config> parseConfig(const std::vector<std::string>& args,
                           const configSources& sources);

}  // namespace quillsum
