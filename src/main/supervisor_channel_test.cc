#include "main/supervisor_channel.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/channel.h"

namespace quillsum {
namespace {

using std::chrono::milliseconds;

// Both ends of a fresh channel: the tool's, and the supervisor's to write
// the hello to and read events from.
struct channelPair {
  uniqueFd tool, supervisor;
  channelPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    tool = uniqueFd(fds[0]);
    supervisor = uniqueFd(fds[1]);
  }
  void write(std::string_view text) const {
    ASSERT_EQ(::write(supervisor.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  // Everything the tool has sent so far, without waiting.
  std::string readAll() const {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(supervisor.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

const std::string hello =
    channelObject("hello").text("supervisor_version", "t").line();

TEST(SupervisorChannel, RunsUnsupervisedUnlessTheHelloComesAndIsOurs) {
  struct {
    const char* name;
    std::string sent;
    bool close;
    bool opens;
  } cases[] = {
      {"hello", hello, false, true},
      {"hello with members we do not know",
       R"({"v":1,"type":"hello","later":{"x":[1,2]}})"
       "\n",
       false, true},
      {"nothing within the wait", "", false, false},
      {"closed before the hello", "", true, false},
      {"another version", R"({"v":2,"type":"hello"})"
                          "\n",
       false, false},
      {"another type first", R"({"v":1,"type":"pace"})"
                             "\n",
       false, false},
      {"not JSON", "hello\n", false, false},
      {"half a hello", R"({"v":1,"type":"hel)", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    channelPair p;
    p.write(tc.sent);
    if (tc.close) p.supervisor.reset();
    auto ch = supervisorChannel::open(std::move(p.tool), milliseconds(200));
    EXPECT_EQ(ch != nullptr, tc.opens);
  }
}

// The variable names nothing we may use: no channel, and the variable gone all the same so that nothing we start inherits it.
TEST(SupervisorChannel, IgnoresAVariableThatNamesNoSocket) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const uniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  int spare = ::dup(0);
  ::close(spare);  // a number that is surely closed now
  for (const std::string& value :
       {std::string("abc"), std::string("2"), std::string("-1"),
        std::string("7x"), std::to_string(spare),
        std::to_string(pipeWrite.get())}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(::setenv(channelVariable, value.c_str(), 1), 0);
    EXPECT_EQ(supervisorChannel::openFromEnvironment(), nullptr);
    EXPECT_EQ(::getenv(channelVariable), nullptr);
  }
}

TEST(SupervisorChannel, HandsControlObjectsToTheirHandlers) {
  channelPair p;
  // The hello and the first control object in one write: the reading
  // thread must get what the hello's read took beyond its line.
  p.write(hello + R"({"v":1,"type":"pace","n":1})" "\n");
  auto ch = supervisorChannel::open(std::move(p.tool), milliseconds(1000));
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->hello().textMember("supervisor_version"), "t");
  std::atomic<int> last{0}, seen{0};
  ch->onControl("pace", [&](const channelMessage& m) {
    last = static_cast<int>(m.integerMember("n").value_or(-1));
    ++seen;
  });
  ch->startReading();
  p.write(R"({"v":1,"type":"unknown","n":9})" "\n"
          R"({"v":3,"type":"pace","n":7})" "\n"
          "not json\n"
          R"({"v":1,"type":"pace","n":2})" "\n");
  for (int i = 0; i < 500 && seen < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(last.load(), 2);
}

TEST(SupervisorChannel, SendsWholeLinesAndNeverWaitsForTheReader) {
  channelPair p;
  p.write(hello);
  auto ch = supervisorChannel::open(std::move(p.tool), milliseconds(1000));
  ASSERT_NE(ch, nullptr);
  ch->startReading();
  ch->send(channelObject("row").integer("id", 1).line());
  EXPECT_EQ(p.readAll(), R"({"v":1,"type":"row","id":1})" "\n");

  // A reader that never reads: far more than the socket and the buffer
  // behind it hold goes without blocking, the rest is counted as dropped.
  const std::string big =
      channelObject("row").text("pad", std::string(1000, 'x')).line();
  const int sent = 20000;
  for (int i = 0; i < sent; ++i) ch->send(big);
  EXPECT_GT(ch->dropped(), 0);
  // What did get through is whole lines, every one of them readable.
  const std::string got = p.readAll();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n');
  std::size_t lines = 0;
  for (std::size_t start = 0, nl; (nl = got.find('\n', start)) != got.npos;
       start = nl + 1, ++lines) {
    EXPECT_TRUE(readChannelLine(std::string_view(got).substr(start, nl - start)));
  }
  // A gone reader: no SIGPIPE, every line after counted.
  const std::int64_t before = ch->dropped();
  p.supervisor.reset();
  for (int i = 0; i < 10; ++i) ch->send(big);
  EXPECT_GE(ch->dropped(), before + 10);
  EXPECT_GT(lines, 0u);
}

}  // namespace
}  // namespace quillsum
