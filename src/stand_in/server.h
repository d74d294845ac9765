#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stand_in/connection.h"
#include "stand_in/manifest.h"
#include "stand_in/wire.h"

namespace quillsum::standin {

struct serverOptions {
  std::string accessKey;
  std::string secretKey;
  std::string owner;  // empty: any X-User-Id is accepted
};

// One logged API request, as received.
struct requestRecord {
  std::string endpoint;  // metadata, whole, chunk, or the path when unknown
  std::string file;      // the manifest id, empty when none matched
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  int status = 0;
};

// The platform stand-in's request handling and counters. Safe for
// concurrent use: one thread per connection.
class server {
 public:
  server(manifest m, serverOptions opts);

  // Serves one accepted connection until it ends.
  void serve(int socket, SSL_CTX* tls);

 private:
  bool handle(connection& c, httpRequest& req, bool& counted);
  std::string statsJSON();
  void reset();
  // Index of the rule to apply to this request of file f, or -1.
  int pickRule(std::size_t f, endpoint e);

  const manifest files;
  const serverOptions opts;

  std::mutex mu;
  std::int64_t connections = 0;
  std::int64_t requests = 0;
  std::int64_t rejected = 0;
  std::int64_t proxied = 0;
  std::map<std::string, std::int64_t> byEndpoint;
  std::map<std::string, std::array<std::int64_t, 3>> byFile;
  std::vector<std::vector<std::int64_t>> ruleHits;
  std::vector<requestRecord> log;
};

}  // namespace quillsum::standin
