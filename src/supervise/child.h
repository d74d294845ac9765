#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace quillsum::supervise {

// The tool running as our child, its standard error coming to us through a
// pipe and its events through our end of the channel (common/channel.h).
// The child inherits the environment (with QUILLSUM_SUPERVISOR_FD naming its
// end of the channel), the working directory, standard input and output;
// nothing else of ours (every descriptor of ours is close-on-exec).
struct toolChild {
  pid_t pid = -1;
  uniqueFd stderrPipe;  // the reading end
  uniqueFd channel;     // our end of the socket pair; the hello not yet sent
};

// How the child's signals are set up, whatever ours are.
struct childSignals {
  sigset_t mask;  // the mask to start with: the one we started with
  struct sigaction sigpipe {};  // SIGPIPE's handling we started with
};

// Starts path with args (no shell; exec error reported back through a
// pipe). In the child SIGHUP is ignored, so that a hang-up reaches the tool
// only as the SIGTERM we send for it, and the child gets SIGTERM should we
// die before it (a kill -9 of the supervisor must not leave it running
// unwatched).
result<toolChild> startTool(const std::string& path,
                            const std::vector<std::string>& args,
                            const childSignals& sigs);

}  // namespace quillsum::supervise
