#include <exception>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "main/flags.h"
#include "supervise/options.h"
#include "supervise/supervisor.h"

int main(int argc, char** argv) {
  using namespace quillsum;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    result<supervise::options> opts =
        supervise::parseOptions(args, writeStderr);
    if (!opts) {
      if (opts.error().is(errorKind::helpRequested)) return 0;
      logLine(std::string("监督: ") + "设置有误: " + opts.error().text());
      return supervise::statusCannotRun;
    }
    return supervise::supervise(*opts);
  } catch (const std::exception& e) {
    logLine("监督: " + exceptionError(e).text());
    return supervise::statusCannotRun;
  }
}
