#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.h"
#include "common/unique_fd.h"

namespace quillsum {

// The tool's end of the channel to its supervisor (common/channel.h has the
// contract). Safe for concurrent use: any thread may send; handlers run on
// the channel's own reading thread, one at a time.
class supervisorChannel {
 public:
  using handler = std::function<void(const channelMessage&)>;

  // Reads QUILLSUM_SUPERVISOR_FD and removes it from the environment, then
  // waits for the hello (at most helloWait). Nothing, and the descriptor
  // closed, when the variable is unset or is not an open socket above the
  // standard descriptors, or the hello does not come or is not one; in
  // every such case the run goes on as an unsupervised one, silently. Call
  // it before any thread starts (it changes the environment).
  static std::unique_ptr<supervisorChannel> openFromEnvironment();
  // The same over a descriptor already known (tests); takes it.
  static std::unique_ptr<supervisorChannel> open(uniqueFd fd,
                                                 std::chrono::milliseconds wait);

  supervisorChannel(const supervisorChannel&) = delete;
  supervisorChannel& operator=(const supervisorChannel&) = delete;
  // Stops the reading thread and closes the descriptor; lines still in the
  // buffer are dropped.
  ~supervisorChannel();

  // The supervisor's hello, with the settings it carries.
  const channelMessage& hello() const { return helloMessage; }

  // What to do with each later object of this type. Only before
  // startReading; a second handler for a type replaces the first.
  void onControl(std::string type, handler h);
  // Starts the thread that reads control objects and hands them to their
  // handlers; objects of other types are dropped. Once.
  void startReading();

  // Queues one whole line (newline included) without ever blocking: what
  // the socket does not take at once waits in a small buffer for the next
  // send; what does not fit there either is dropped and counted. After the
  // supervisor has gone every line is dropped.
  void send(std::string_view line) noexcept;
  // Lines dropped so far.
  std::int64_t dropped() const { return droppedLines.load(); }

 private:
  explicit supervisorChannel(uniqueFd fd) : socket(std::move(fd)) {}
  bool readHello(std::chrono::milliseconds wait);
  void readControl();
  // Sends what is buffered as far as the socket takes it; mu held.
  void flushLocked();

  uniqueFd socket;
  channelMessage helloMessage;
  std::string unread;  // bytes after the hello, for the reading thread
  std::map<std::string, handler, std::less<>> handlers;
  uniqueFd wakeRead, wakeWrite;  // ends the reading thread
  std::thread reader;

  std::mutex mu;
  std::string pending;  // GUARDED_BY(mu): a line's rest and lines after it
  bool gone = false;    // GUARDED_BY(mu): the supervisor's end has closed
  std::atomic<std::int64_t> droppedLines{0};
};

}  // namespace quillsum
