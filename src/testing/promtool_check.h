#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace quillsum::testing {

// Test-only: runs promtool (Debian's prometheus package) with args and the
// file at input as its standard input; its exit status (128 + the signal
// number when one ended it), or -1 when it could not be run or had not
// ended within two minutes. promtool's output goes to the test's own
// output.
inline int promtool(const std::vector<std::string>& args,
                    const std::string& input = "/dev/null") {
  launchOptions o;
  o.args = {"promtool"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.searchPath = true;
  o.stdinPath = input;
  o.streams = launchOptions::output::inherit;
  const childProcess::outcome done =
      childProcess::run(o, std::chrono::minutes(2));
  return done.timedOut ? -1 : done.status;
}

}  // namespace quillsum::testing
