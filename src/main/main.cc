#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pacer.h"
#include "database/mysql/library_scope.h"
#include "download/http/library_scope.h"
#include "flags/standard_descriptors.h"
#include "main/config.h"
#include "main/events.h"
#include "main/hello_settings.h"
#include "main/pace_control.h"
#include "main/run.h"
#include "main/signals.h"
#include "main/supervisor_channel.h"

namespace {

int stop(const quillsum::error& e) {
  try {
    quillsum::logLine("停止: " + e.text());
  } catch (...) {
    // Too little memory even for the line's text.
    quillsum::logLine("停止: 内存不足");
  }
  quillsum::sendStopEvent(1, &e);
  return 1;
}

// The supervisor's channel, when there is one, taking events for as long
// as it lives.
struct channelScope {
  std::unique_ptr<quillsum::supervisorChannel> channel;
  explicit channelScope(std::unique_ptr<quillsum::supervisorChannel> ch)
      : channel(std::move(ch)) {
    quillsum::installEventChannel(channel.get());
  }
  ~channelScope() { quillsum::installEventChannel(nullptr); }
};

int runProgram(int argc, char** argv) {
  using namespace quillsum;
  // First of all, before anything opens a descriptor.
  if (const int e = openStandardDescriptors(); e != 0) {
    std::string reason = std::strerror(e);
    if (!reason.empty()) reason[0] = lowerASCII(reason[0]);
    return stop(error::make("open /dev/null: " + reason));
  }
  // Before threads and buffers take the memory that reading it needs.
  if (!loadTimeZone())
    logLine("无法加载本地时区（内存不足），日志时间按 UTC 记录");
  // Before the channel, whose reading thread sets it.
  pacer pace;
  // Before any thread (it changes the environment) and before anything
  // connects: the hello carries settings a connection may need. Handlers
  // for the supervisor's control objects are registered before
  // startReading.
  const channelScope supervised(supervisorChannel::openFromEnvironment());
  const bool paced =
      supervised.channel && followPace(*supervised.channel, pace);
  if (supervised.channel) supervised.channel->startReading();
  // Before the listener's thread and run's threads start, so that the
  // client libraries outlive both.
  const database::mysql::libraryScope mysqlLibrary;
  const download::libraryScope curlLibrary;
  const std::vector<std::string> args(argv + 1, argv + argc);
  result<config> cfg = parseConfig(args);
  if (!cfg) {
    // The option parser has printed the usage already.
    if (cfg.error().is(errorKind::helpRequested)) {
      sendStopEvent(0, nullptr);
      return 0;
    }
    return stop(cfg.error());
  }
  if (supervised.channel) {
    result<database::mysql::tlsSettings> tls =
        databaseTLSFromHello(supervised.channel->hello());
    if (!tls) return stop(tls.error());
    cfg->databaseTLS = std::move(*tls);
  }
  const context root;
  result<signalListener> listener = cancelOnSignals(root);
  if (!listener) return stop(listener.error());
  const result<void> done = run(root, *cfg, paced ? &pace : nullptr);
  listener->stop();
  if (!done) return stop(done.error());
  sendStopEvent(0, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The last resort: errors are values, but a library call may still throw
  // (short of memory, most likely), and that must end in a stop line too.
  try {
    return runProgram(argc, argv);
  } catch (const std::exception& e) {
    return stop(quillsum::exceptionError(e));
  } catch (...) {
    return stop(quillsum::error::make("未知异常"));
  }
}
