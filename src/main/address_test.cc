/*
 * Tests the address checks in two ways: through settings::parse, where a refused -api_url or
 * -mysql_url gives one set message whatever was wrong with it, and directly on splitHostPort,
 * whose texts tell the causes apart. Table rows pair an input with its expected outcome. The two
 * parse tests vary one option and give the other a good value, so that a refusal points at the
 * option under test.
 */
#include "main/address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "main/test_settings.h"

namespace quillsum {
namespace {

TEST(parseConfig, apiURL) {
  struct testCase {
    std::string_view input;
    std::string_view want;  // "" when refused
  };
  const testCase cases[] = {
      {"https://10.0.0.10:8443///", "https://10.0.0.10:8443"},
      {"https://h/", "https://h"},
      {"http://h", "http://h"},
      {"HTTPS://Platform.Example", "HTTPS://Platform.Example"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://[fe80::1%25eth0]", "https://[fe80::1%25eth0]"},
      {"https://%e4%b8%ad", "https://%e4%b8%ad"},
      {"", ""},
      {"/", ""},
      {"https://", ""},
      {"https:///", ""},
      {"https:h", ""},
      {"h:443", ""},
      {"10.0.0.10", ""},
      {"ftp://h", ""},
      {"https+x://h", ""},
      {"://h", ""},
      {"https://h/api", ""},
      {"https://h//api/", ""},
      {"https://u:p@h", ""},
      {"https://@h", ""},
      {"https://h?x=1", ""},
      {"https://h?", ""},
      {"https://h#top", ""},
      {"https://h#", ""},
      {"https://:443", ""},
      {"https://[]:443", ""},
      {"https://h:port", ""},
      {"https://h h", ""},
      {"https://h\n", ""},
      {"https://%41", ""},
      {"https://[::1", ""},
      {"https://[::1]x", ""},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.input);
    settings s;
    s.env = fullEnv;
    // The value goes in as an argument of its own, so the "" row hands over an empty value instead
    // of leaving the option out.
    result<config> cfg =
        s.parse({"-api_url", std::string(tc.input), "-mysql_url=db:3306"});
    // Ends the whole test on a mismatch, since error() and the config may each be read only in the
    // matching state.
    ASSERT_EQ(cfg.has_value(), !tc.want.empty());
    if (!cfg) {
      EXPECT_EQ(cfg.error().text(), apiMessage);
      continue;
    }
    EXPECT_EQ(cfg->apiURL, tc.want);
  }
}

TEST(parseConfig, mysqlURL) {
  struct testCase {
    std::vector<std::string> args;
    std::string_view want;  // "" when refused
  };
  // Both spellings set one value and the last one given counts: a:1 followed by b:2 yields b:2. A
  // good earlier value does not rescue a bad later one, as the nocolon row shows.
  const testCase cases[] = {
      {{"-mysql_url=db:3306"}, "db:3306"},
      {{"-mysql_url=[::1]:3306"}, "[::1]:3306"},
      {{"-mysql_url=:"}, ":"},
      {{"-mysql_url=a:1", "-mysql_rul=b:2"}, "b:2"},
      {{"-mysql_rul=b:2", "--mysql_url", "a:1"}, "a:1"},
      {{"-mysql_rul=b:2"}, "b:2"},
      {{}, ""},
      {{"-mysql_url=db"}, ""},
      {{"-mysql_url=a:1", "-mysql_rul=nocolon"}, ""},
      {{"-mysql_url=a:b:c"}, ""},
      {{"-mysql_url=::1:3306"}, ""},
      {{"-mysql_url=[::1]"}, ""},
      {{"-mysql_url=[::1]x:1"}, ""},
      {{"-mysql_url=[::1:3306"}, ""},
      {{"-mysql_url=a]:1"}, ""},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.args.empty() ? "none" : tc.args.back());
    settings s;
    s.env = fullEnv;
    std::vector<std::string> args = {"-api_url=https://h"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    result<config> cfg = s.parse(args);
    ASSERT_EQ(cfg.has_value(), !tc.want.empty());
    if (!cfg) {
      EXPECT_EQ(cfg.error().text(), mysqlMessage);
      continue;
    }
    // Kept as typed, brackets included, unlike the host that splitHostPort returns.
    EXPECT_EQ(cfg->mysqlURL, tc.want);
  }
}

TEST(splitHostPort, table) {
  struct testCase {
    std::string_view input, wantHost, wantPort, wantErr;
  };
  // Brackets group a host and are dropped from it: "[::1]:3306" gives "::1" and "3306". Text
  // between the bracket and the colon, as in "[::1]x:1", counts as a missing port. An empty
  // address gets the bare reason, with no "address ...: " before it.
  const testCase cases[] = {
      {"db.local:3306", "db.local", "3306", ""},
      {"[::1]:3306", "::1", "3306", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {":3306", "", "3306", ""},
      {"db:", "db", "", ""},
      {"db", "", "", "address db: missing port in address"},
      {"", "", "", "missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1:1", "", "", "address [::1:1: missing ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"a]:1", "", "", "address a]:1: unexpected ']' in address"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.input);
    result<hostPort> got = splitHostPort(tc.input);
    ASSERT_EQ(got.has_value(), tc.wantErr.empty());
    if (!got) {
      EXPECT_EQ(got.error().text(), tc.wantErr);
      continue;
    }
    EXPECT_EQ(got->host, tc.wantHost);
    EXPECT_EQ(got->port, tc.wantPort);
  }
}

}  // namespace
}  // namespace quillsum
