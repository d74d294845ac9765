#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/pacer.h"
#include "supervise/pace_options.h"
#include "supervise/replica_watch.h"

namespace quillsum::supervise {

// Why a run is held back or slowed; each has its metric label.
enum class throttleReason { pauseFile, replicaLag, rowCap, byteCap };
std::string_view reasonLabel(throttleReason r);  // "pause_file", ...

// How the supervisor paces the tool: once a second it looks at the pause
// file, the replicas' readings and the caps of the hour, works out the
// settings the tool is to follow (common/pacer.h) and says in its own lines
// when a hold or a cap starts and ends, and why. The tool is told through
// the channel (main/pace_control.h has the members). One thread.
class pacing {
 public:
  using clock = std::chrono::steady_clock;

  // replicas: nullptr when none are named; it must outlive this.
  pacing(const paceOptions& opts, const replicaWatch* replicas);

  // Looks again, writes a line for what started or ended, and returns the
  // settings for now. minuteOfDay is local time (0 to 1439).
  paceSettings evaluate(clock::time_point now, int minuteOfDay);

  // The pace object or hello member for s.
  static channelObject paceObject(const paceSettings& s);
  static std::string paceMember(const paceSettings& s);

  // What the progress line adds while something throttles the run: "
  // 限流=暂停文件、从库延迟", or "".
  std::string progressNote() const;

  // For the metrics: every reason the options can give, whether it is in
  // force and for how long it has been over the run; each replica's lag
  // (absent when it has none to give).
  struct reasonState {
    throttleReason reason;
    bool on = false;
    double seconds = 0;
  };
  std::vector<reasonState> reasons() const { return states; }
  std::vector<std::pair<std::string, std::optional<double>>> lags() const {
    return lagSeconds;
  }

 private:
  // Why no new row may start now: one text per cause, with a key that
  // stays the same while the cause does.
  struct cause {
    std::string key, text;
  };
  std::vector<cause> holdCauses(clock::time_point now);
  void noteCap(std::optional<double>& was, double now, std::string_view unit,
               std::string_view option);

  const paceOptions& opts;
  const replicaWatch* replicas;
  std::vector<reasonState> states;
  std::vector<std::pair<std::string, std::optional<double>>> lagSeconds;
  std::vector<std::string> heldBy;        // the keys of the causes in force
  std::optional<double> rowCap, byteCap;  // as last said; nullopt: never
  std::optional<clock::time_point> last;
};

}  // namespace quillsum::supervise
