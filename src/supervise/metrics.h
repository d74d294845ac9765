#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillsum::supervise {

// Counts of observations at or below each bound (a Prometheus histogram).
struct histogram {
  static constexpr std::array<double, 13> bounds{
      0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};
  std::array<std::int64_t, bounds.size()> atOrBelow{};
  std::int64_t count = 0;
  double sum = 0;
  void observe(double seconds);
};

// What the metrics file says about one supervised run. Counts come from the
// tool's events as they come; candidates from the counting dry run or the
// summary, whichever is known.
struct runMetrics {
  std::optional<std::int64_t> candidates;
  // Candidates paged so far: a lower bound of candidates while the run
  // goes on, known without a counting dry run.
  std::optional<std::int64_t> candidatesPaged;
  std::int64_t updated = 0, skipped = 0, failed = 0, listed = 0;
  // The sizes of the files whose digests were written. A row hashed but
  // then skipped is not in it.
  std::int64_t bytesHashed = 0;
  // Failed rows by the kind the tool gave (a label-safe name).
  std::map<std::string, std::int64_t> failedByKind;
  std::int64_t attempts = 0;  // download attempts, every row's
  histogram rowSeconds, downloadSeconds, updateSeconds;
  std::string supervisorVersion;
  std::optional<std::string> toolVersion;  // from the start event
  // When the last event came, in seconds since 1970; a run whose tool has
  // stopped telling anything shows here.
  std::optional<double> lastEventTime;
  double startTime = 0;  // seconds since 1970, with fractions
  std::optional<double> endTime;
  std::optional<int> exitStatus;
  bool breakerTripped = false;
  std::int64_t breakerRows = 0;  // the limit; 0 when it is off
  bool running = true;
  // What lets an alert tell a live run from a dead supervisor's last file
  // and judge a run's age: when this text was made (the supervisor's
  // heartbeat), how often it is made, the deadline (0: none), and how many
  // writes of the file and pushes have failed so far in this run.
  double writtenTime = 0;
  std::int64_t interval = 0;
  std::int64_t deadline = 0;
  std::int64_t fileFailures = 0, pushFailures = 0;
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

// The Prometheus text exposition format, with HELP and TYPE for each: the
// one text both the metrics file and any other sink publish. Every label
// value is valid UTF-8 (other bytes become U+FFFD) and escaped, so that the
// text passes promtool whatever the options said.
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
