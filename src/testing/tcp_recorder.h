#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"

namespace quillsum::testing {

// A loopback relay that records what clients send: each connection to
// port() is carried on to 127.0.0.1:targetPort, byte for byte both ways,
// and every byte from a client is appended to sent(). It is a capture of
// the wire as a packet sniffer would show it, without the privileges and
// the host-wide reach of one. Connections are served one after another on
// one thread (enough for a client that opens one session at a time); the
// destructor ends them. Safe for concurrent use.
class tcpRecorder {
 public:
  explicit tcpRecorder(int targetPort);
  ~tcpRecorder();
  tcpRecorder(const tcpRecorder&) = delete;
  tcpRecorder& operator=(const tcpRecorder&) = delete;

  // 0 when the socket could not be set up.
  int port() const { return portNumber; }
  // Everything clients have sent so far, connections one after another.
  std::string sent() const;
  // The number of connections accepted so far.
  int connections() const;

 private:
  void serve();
  void relay(int client);

  int target;
  uniqueFd listener;
  int portNumber = 0;
  std::atomic<bool> stopping{false};
  mutable mutex mu;
  std::string bytes GUARDED_BY(mu);
  int accepted GUARDED_BY(mu) = 0;
  std::thread worker;
};

}  // namespace quillsum::testing
