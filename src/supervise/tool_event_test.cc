#include "supervise/tool_event.h"

#include <gtest/gtest.h>

#include <string>

#include "common/channel.h"

namespace quillsum::supervise {
namespace {

channelMessage line(std::string_view text) {
  result<channelMessage> m = readChannelLine(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : channelMessage{};
}

// What the supervisor takes from a row event is what the tool meant, and a
// member it cannot use never turns into a label promtool refuses.
TEST(readRowEvent, table) {
  struct {
    std::string text;
    rowOutcome::outcome result;
    std::string kindName;
    bool systemic;
    std::string endpoint;
  } cases[] = {
      {R"({"v":1,"type":"row","id":1,"outcome":"updated","attempts":1,"bytes":5})",
       rowOutcome::outcome::updated, "", false, ""},
      {R"({"v":1,"type":"row","id":2,"outcome":"failed","failure":{"kind":"timeout","systemic":true,"endpoint":"/a"}})",
       rowOutcome::outcome::failed, "timeout", true, "/a"},
      // A kind of a later version: counted under its name, not systemic
      // unless the tool says so.
      {R"({"v":1,"type":"row","id":3,"outcome":"failed","failure":{"kind":"quota_later"}})",
       rowOutcome::outcome::failed, "quota_later", false, ""},
      {R"({"v":1,"type":"row","id":4,"outcome":"failed","failure":{"kind":"a\"b\n\u00ff"}})",
       rowOutcome::outcome::failed, "invalid", false, ""},
      {R"({"v":1,"type":"row","id":5,"outcome":"failed"})",
       rowOutcome::outcome::failed, "other", false, ""},
      {R"({"v":1,"type":"row","id":6,"outcome":"failed","failure":{"kind":7,"systemic":"yes"}})",
       rowOutcome::outcome::failed, "other", false, ""},
      {R"({"v":1,"type":"row","id":7,"outcome":"eaten"})",
       rowOutcome::outcome::unknown, "", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    const rowOutcome r = readRowEvent(line(tc.text));
    EXPECT_EQ(r.result, tc.result);
    EXPECT_EQ(r.kindName, tc.kindName);
    EXPECT_EQ(r.systemic, tc.systemic);
    EXPECT_EQ(r.endpoint, tc.endpoint);
  }
}

TEST(readRowEvent, negativeCountsReadAsZero) {
  const rowOutcome r = readRowEvent(line(
      R"({"v":1,"type":"row","outcome":"updated","bytes":-4,"attempts":-1,"download_seconds":-2.5})"));
  EXPECT_EQ(r.bytes, 0);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.downloadSeconds, 0);
}

}  // namespace
}  // namespace quillsum::supervise
