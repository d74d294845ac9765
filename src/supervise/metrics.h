#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillsum::supervise {

// What the metrics file says about one supervised run. Counts come from the
// tool's row lines as they pass; candidates from the counting dry run or
// the summary line, whichever is known.
struct runMetrics {
  std::optional<std::int64_t> candidates;
  std::int64_t updated = 0, skipped = 0, failed = 0, listed = 0;
  // Sizes from the "完成" lines: the bytes of the files written. A row
  // hashed but then skipped is not in it (its line carries no size).
  std::int64_t bytesHashed = 0;
  double startTime = 0;  // seconds since 1970, with fractions
  std::optional<double> endTime;
  std::optional<int> exitStatus;
  bool breakerTripped = false;
  std::int64_t breakerRows = 0;  // the limit; 0 when it is off
  bool running = true;
  // Every sample's owner_id label, so that the files of runs for several
  // owners can sit in one collector folder; no label when unknown.
  std::optional<std::string> ownerID;
  // A paced run: each reason its options can give, whether it holds the
  // run back or slows it now and for how long it has over the run; each
  // named replica's lag, absent while it has none to give.
  struct throttle {
    std::string_view reason;  // the label value
    bool on = false;
    double seconds = 0;
  };
  std::vector<throttle> throttles;
  std::vector<std::pair<std::string, std::optional<double>>> replicaLags;
};

// The Prometheus text exposition format, with HELP and TYPE for each.
std::string renderMetrics(const runMetrics& m);

// Replaces path with text in one step, so that a reader (node_exporter's
// textfile collector) sees the old file or the new one, never a part: the
// text goes to a temporary file in the same folder (a name without the
// ".prom" ending, which the collector skips), which is then renamed over
// path. The file is created mode 0644 less the umask: it holds no secret,
// and who else may read it is the operator's umask to say.
[[nodiscard]] result<void> replaceFile(const std::string& path,
                                       const std::string& text);

}  // namespace quillsum::supervise
