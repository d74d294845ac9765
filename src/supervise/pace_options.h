#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "flags/flags.h"
#include "supervise/cap_schedule.h"

namespace quillsum::supervise {

// How the supervisor paces the run; every part is off unless given.
struct paceOptions {
  std::string rowsText, bytesText;    // as given; parsed into rows and bytes
  capSchedule rows, bytes;            // per second
  std::string pauseFile;              // no new row starts while it exists
  std::vector<std::string> replicas;  // "host:port"
  std::int64_t maxReplicaLag = 0;     // seconds

  // Whether the run is paced at all, so that the tool is told.
  bool any() const;
};

void declarePaceFlags(flagSet& fs, paceOptions& p);
// After parsing: reads the schedules and checks the rest.
[[nodiscard]] result<void> checkPaceOptions(const flagSet& fs, paceOptions& p);

// Where the replicas' account comes from: the environment, never the
// command line, where every user of the host could read it (ps).
inline constexpr const char* replicaUserVariable = "QUILLSUM_REPLICA_USER";
inline constexpr const char* replicaPasswordVariable =
    "QUILLSUM_REPLICA_PASSWORD";

}  // namespace quillsum::supervise
