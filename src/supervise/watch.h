#pragma once

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "common/channel.h"
#include "common/error.h"
#include "common/unique_fd.h"
#include "supervise/child.h"

namespace quillsum::supervise {

// SIGINT, SIGTERM, SIGHUP and SIGCHLD, blocked in this (single-threaded)
// process and read through a descriptor, so that none of them can end the
// supervisor before its child. SIGPIPE is ignored: a closed standard error
// or output must not end it either. childSignals() is what the child is
// to start with instead.
class signalReader {
 public:
  static result<signalReader> open();
  int fd() const { return reader.get(); }
  const childSignals& forChild() const { return child; }

 private:
  signalReader() = default;
  uniqueFd reader;
  childSignals child{};
};

// The child as we see it: a signal goes to it only until it has been
// reaped, since its PID may name another process afterwards.
class watchedChild {
 public:
  watchedChild(pid_t id, int channelFd) : pid(id), channel(channelFd) {}
  void signal(int sig) const;
  // Sends one control object to the tool without blocking; false when it
  // did not go whole (the tool has gone, or has not read what it was sent:
  // the object is then lost, and the run goes on).
  bool send(const channelObject& control) const;
  // The tool's end of the channel has closed: nothing more goes to it.
  void channelClosed() { channel = -1; }
  bool channelOpen() const { return channel >= 0; }
  bool reaped() const { return waitStatus.has_value(); }
  int status() const { return *waitStatus; }  // as waitpid gives it
  // Reaps the child if it has ended.
  void poll();

 private:
  pid_t pid;
  int channel;  // -1 once the tool has closed its end
  std::optional<int> waitStatus;
};

// What watchChild calls while the child runs, all on the calling thread.
struct watchHooks {
  // Each line of the child's standard error without its newline; a last
  // line without one (cut off by the child's end) too.
  std::function<void(std::string_view line)> line;
  std::function<void(const signalfd_siginfo&, const watchedChild&)> signal;
  // Each object the tool sends on the channel (common/channel.h), parsed;
  // may be empty. Lines that are not objects of our version go to
  // badEvent, with why, and are otherwise ignored.
  std::function<void(const channelMessage& event, const watchedChild& child)>
      event;
  std::function<void(const error& why)> badEvent;
  // When to call tick next; nullopt for never.
  std::function<std::optional<std::chrono::steady_clock::time_point>()>
      nextTick;
  std::function<void(const watchedChild& child)> tick;
};

// Writes the hello (hello, a whole line) to the tool's end of the channel
// right after it started. False when the tool cannot get it (the tool then
// runs as it would unsupervised, with no events).
bool sendHello(const toolChild& child, std::string_view hello);

// Reads the child's standard error, its events and our signals until the
// child has closed its standard error and been reaped; returns its wait
// status. Events still unread then are read first.
int watchChild(toolChild& child, const signalReader& signals,
               const watchHooks& hooks);

}  // namespace quillsum::supervise
