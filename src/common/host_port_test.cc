#include "common/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quillsum {
namespace {

TEST(parseHostPort, table) {
  struct testCase {
    std::string_view input, wantHost, wantPort;
    std::optional<hostPortFault> wantFault;
  };
  using enum hostPortFault;
  const testCase cases[] = {
      {"db.local:3306", "db.local", "3306", {}},
      {"[::1]:3306", "::1", "3306", {}},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", {}},
      {"[]:3306", "", "3306", {}},
      {":3306", "", "3306", {}},
      {":", "", "", {}},
      {"db:", "db", "", {}},
      {"db:+1", "db", "+1", {}},  // the port is not examined here
      {"", "", "", missingPort},
      {"db", "", "", missingPort},
      {"[::1]", "", "", missingPort},
      {"[::1]x:1", "", "", missingPort},
      {"a:b:c", "", "", tooManyColons},
      {"::1:3306", "", "", tooManyColons},
      {"[::1]:1:2", "", "", tooManyColons},
      {"a[b:1:2", "", "", tooManyColons},  // colons are judged first
      {"[::1:1", "", "", missingBracket},
      {"a[b:1", "", "", strayOpen},
      {"[a[b]:1", "", "", strayOpen},
      {"a]:1", "", "", strayClose},
      {"[a]:1]", "", "", strayClose},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.input);
    std::expected<hostPort, hostPortFault> got = parseHostPort(tc.input);
    ASSERT_EQ(got.has_value(), !tc.wantFault.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), *tc.wantFault);
      continue;
    }
    EXPECT_EQ(got->host, tc.wantHost);
    EXPECT_EQ(got->port, tc.wantPort);
  }
}

TEST(portNumber, table) {
  struct testCase {
    std::string_view input;
    std::optional<unsigned int> want;
  };
  const testCase cases[] = {
      {"1", 1},
      {"3306", 3306},
      {"65535", 65535},
      {"03306", 3306},
      {"", {}},
      {"0", {}},
      {"00", {}},
      {"65536", {}},
      {"4294967297", {}},  // wraps to 1 if read modulo 2^32
      {"99999999999999999999", {}},
      {"+1", {}},
      {"-1", {}},
      {" 1", {}},
      {"1 ", {}},
      {"33a", {}},
      {"0x10", {}},
      {"١", {}},  // an Arabic-Indic digit one
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.input);
    EXPECT_EQ(portNumber(tc.input), tc.want);
  }
}

}  // namespace
}  // namespace quillsum
