/*
 * Checks the parsing of pace objects by table, then the whole path from a socket to the pacer. In
 * the second test one thread plays the supervisor on one end of a socket pair while the channel
 * reads the other, so results that arrive through the reading thread are polled for.
 */
#include "main/pace_control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/channel.h"

namespace quillsum {
namespace {

using namespace std::chrono_literals;

TEST(readPace, table) {
  struct testCase {
    const char* name;
    std::string line;
    // nullopt means the object is refused, which differs from default settings: an object without
    // members is valid and yields the defaults.
    std::optional<paceSettings> want;
  };
  const testCase cases[] = {
      {"everything",
       R"({"v":1,"type":"pace","hold":true,"rows_per_second":50,"bytes_per_second":1048576})",
       paceSettings{
           .hold = true, .rowsPerSecond = 50, .bytesPerSecond = 1048576}},
      {"absent members are off", R"({"v":1,"type":"pace"})", paceSettings{}},
      {"a fraction of a row", R"({"v":1,"type":"pace","rows_per_second":0.5})",
       paceSettings{.rowsPerSecond = 0.5}},
      {"members we do not know",
       R"({"v":1,"type":"pace","hold":false,"why":["x"]})", paceSettings{}},
      {"negative cap", R"({"v":1,"type":"pace","rows_per_second":-1})",
       std::nullopt},
      {"cap as text", R"({"v":1,"type":"pace","bytes_per_second":"10M"})",
       std::nullopt},
      {"hold as number", R"({"v":1,"type":"pace","hold":1})", std::nullopt},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    result<channelMessage> m = readChannelLine(tc.line);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(readPace(*m), tc.want);
  }
}

// The hello's settings hold from the start, each later pace object
// replaces them, and a bad one changes nothing; a hello without the member
// leaves the run unpaced.
TEST(followPace, takesTheHelloThenEachPaceObject) {
  // fds[0] becomes the channel's end, fds[1] the supervisor's.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const uniqueFd supervisor(fds[1]);
  const auto write = [&](const std::string& text) {
    // A failed ASSERT here leaves only the lambda; the test itself goes on.
    ASSERT_EQ(::write(supervisor.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  };
  // Written before open is called, since no other thread could send the hello while open runs.
  write(channelObject("hello")
            .text("supervisor_version", "t")
            .raw("pace", channelObject::nested()
                             .boolean("hold", false)
                             .number("rows_per_second", 20)
                             .object())
            .line());
  // Declared before ch and so destroyed after it: the registered handler keeps a reference to p.
  pacer p;
  std::unique_ptr<supervisorChannel> ch =
      supervisorChannel::open(uniqueFd(fds[0]), 2000ms);
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(followPace(*ch, p));
  // Checked before startReading, so the value can only come from the hello.
  EXPECT_EQ(p.current(), paceSettings{.rowsPerSecond = 20});
  ch->startReading();

  const auto waitFor = [&](const paceSettings& want) {
    // Polls up to 200 times 10 ms, about 2 seconds, and then compares once more to report a
    // mismatch.
    for (int i = 0; i < 200 && p.current() != want; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(p.current(), want);
  };
  write(channelObject("pace").boolean("hold", true).line());
  // The row cap of 20 must be gone, as the new object did not repeat it.
  waitFor({.hold = true});
  // Refused for its negative cap. The valid object sent behind it must still get through, and its
  // expected value has hold off again.
  write(R"({"v":1,"type":"pace","rows_per_second":-3})"
        "\n");
  write(channelObject("pace").number("bytes_per_second", 4096).line());
  waitFor({.bytesPerSecond = 4096});

  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  const uniqueFd plainEnd(other[1]);
  const std::string plain =
      channelObject("hello").text("supervisor_version", "t").line();
  ASSERT_EQ(::write(plainEnd.get(), plain.data(), plain.size()),
            static_cast<ssize_t>(plain.size()));
  // A second channel whose hello has no "pace" member; reading need not start, since followPace
  // decides from the hello alone.
  pacer unpaced;
  std::unique_ptr<supervisorChannel> plainCh =
      supervisorChannel::open(uniqueFd(other[0]), 2000ms);
  ASSERT_NE(plainCh, nullptr);
  EXPECT_FALSE(followPace(*plainCh, unpaced));
}

}  // namespace
}  // namespace quillsum
