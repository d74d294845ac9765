#include "supervise/push.h"

#include <gtest/gtest.h>

#include <string>

namespace quillsum::supervise {
namespace {

// The Pushgateway decodes a label value in the path with base64url, padding
// included; the empty value is "=". Any owner text must come back whole,
// "/" and bytes that are not UTF-8 among it.
TEST(base64URL, table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "="},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"1817807339049136130", "MTgxNzgwNzMzOTA0OTEzNjEzMA=="},
      {"a/b", "YS9i"},
      {"\xfb\xff", "-_8="},
      {"\xff\xfe\xfd", "__79"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64URL(c.in), c.want) << c.in;
  }
}

// Only an http(s) address is taken; the group is the job and the owner.
TEST(metricsPush, groupURL) {
  auto p = metricsPush::make("http://127.0.0.1:9091/", std::string("a/b"));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->url(),
            "http://127.0.0.1:9091/metrics/job/quillsum/owner_id@base64/YS9i");
  auto none = metricsPush::make("http://pg:9091", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->url(), "http://pg:9091/metrics/job/quillsum");
  EXPECT_FALSE(metricsPush::make("pg:9091", std::nullopt).has_value());
}

}  // namespace
}  // namespace quillsum::supervise
