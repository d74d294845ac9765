#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/log.h"
#include "common/version.h"
#include "database/mysql/library_scope.h"
#include "download/http/library_scope.h"
#include "flags/flags.h"
#include "flags/standard_descriptors.h"
#include "supervise/options.h"
#include "supervise/supervisor.h"

int main(int argc, char** argv) {
  using namespace quillsum;
  // First of all, as the tool does: a closed standard descriptor would be
  // taken by our first pipe or signal descriptor, and the lines of both
  // programs would go into it.
  if (const int e = openStandardDescriptors(); e != 0) {
    logLine(std::string("监督: ") + "open /dev/null: " + std::strerror(e));
    return supervise::statusCannotRun;
  }
  if (!loadTimeZone()) {
    logLine(std::string("监督: ") +
            "无法加载本地时区（内存不足），日志时间按 UTC 记录");
  }
  // For the Pushgateway client; before any other library call.
  const download::libraryScope curlLibrary;
  // Before the replicas' watch starts its threads.
  const database::mysql::libraryScope mysqlLibrary;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    result<supervise::options> opts =
        supervise::parseOptions(args, writeStderr);
    if (!opts) {
      if (opts.error().is(errorKind::helpRequested)) return 0;
      logLine(std::string("监督: ") + "设置有误: " + opts.error().text());
      return supervise::statusCannotRun;
    }
    if (opts->version) {
      fmt::print("quillsum-supervise {}\n", programVersion());
      return 0;
    }
    return supervise::supervise(*opts);
  } catch (const std::exception& e) {
    logLine("监督: " + exceptionError(e).text());
    return supervise::statusCannotRun;
  }
}
