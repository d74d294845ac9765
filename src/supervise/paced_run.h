#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/pacer.h"
#include "supervise/metrics.h"
#include "supervise/pace_options.h"
#include "supervise/pacing.h"
#include "supervise/replica_watch.h"
#include "supervise/watch.h"

namespace quillsum::supervise {

// Everything pacing adds to a supervised run: the replicas' watch, the
// settings worked out once a second, and what the tool was last told.
// One thread (the supervisor's loop).
class pacedRun {
 public:
  using clock = std::chrono::steady_clock;

  // Takes the replicas' account from the environment and removes it from
  // there, so that the tool never inherits it; starts their watch and waits
  // for the first readings (a few seconds at most), so that the hello
  // already holds the run back if one lags. Nothing when opts pace nothing.
  static result<std::unique_ptr<pacedRun>> start(const paceOptions& opts);

  // The settings the tool starts with, for the hello.
  const paceSettings& settings() const { return now; }
  clock::time_point nextTick() const { return next; }
  // Looks again and tells the tool what changed; an object the tool did
  // not take is sent again on the next tick.
  void tick(const watchedChild& tool);
  // The settings the tool was given in its hello.
  void told(const paceSettings& s) { sent = s; }
  // The tool has sent an event: it took the hello, and with it the pace.
  void heard() { accepted = true; }
  // True once, when the tool closed the channel without ever sending an
  // event: it did not take the hello (a tool too old, or one that is not
  // quillsum) and runs unpaced, which the operator did not ask for.
  bool refused(const watchedChild& tool);
  void fill(runMetrics& m) const;
  std::string progressNote() const { return rules.progressNote(); }

 private:
  pacedRun(const paceOptions& opts, std::unique_ptr<replicaWatch> w);
  void look();

  std::unique_ptr<replicaWatch> watch;
  pacing rules;
  paceSettings now;
  std::optional<paceSettings> sent;
  bool accepted = false, refusalSeen = false;
  clock::time_point next;
};

}  // namespace quillsum::supervise
