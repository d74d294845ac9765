#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "stand_in/endpoints.h"
#include "stand_in/manifest.h"
#include "stand_in/wire.h"

namespace quillsum::standin {

// One API request as the counters see it.
struct countedRequest {
  const httpRequest& request;
  bool newConnection;  // the first API request of its connection
  int status;          // 200, or the status it is refused with
  std::optional<std::size_t> endpoint;  // index in endpoints; unset: unknown
  std::optional<std::size_t> file;      // index in the manifest; unset: none
};

// What the stand-in was asked since it started or was last reset: the
// counts, the request log and each fault rule's uses. Safe for concurrent
// use.
class counters {
 public:
  // files must outlive the counters.
  explicit counters(const manifest& files);

  // Counts and logs one request. A request for a file also uses up the first
  // of its fault rules that applies, returned (null when none).
  const faultRule* count(const countedRequest& r) EXCLUDES(mu);
  // The statistics as JSON.
  std::string json() EXCLUDES(mu);
  void reset() EXCLUDES(mu);

 private:
  // One logged API request, as received.
  struct requestRecord {
    std::string endpoint;  // its name, or the path when unknown
    std::string file;      // the manifest id, empty when none matched
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    int status = 0;
  };
  using perEndpoint = std::array<std::int64_t, endpoints.size()>;

  // Index of the rule to apply to this request of file f, or -1.
  int pickRule(std::size_t f, std::size_t e) REQUIRES(mu);

  const manifest& files;

  mutex mu;
  std::int64_t connections GUARDED_BY(mu) = 0;
  std::int64_t requests GUARDED_BY(mu) = 0;
  std::int64_t rejected GUARDED_BY(mu) = 0;
  std::int64_t proxied GUARDED_BY(mu) = 0;
  perEndpoint byEndpoint GUARDED_BY(mu){};
  std::map<std::string, perEndpoint> byFile GUARDED_BY(mu);
  // Per file, per rule.
  std::vector<std::vector<std::int64_t>> ruleHits GUARDED_BY(mu);
  std::vector<requestRecord> log GUARDED_BY(mu);
};

}  // namespace quillsum::standin
