#include "common/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillsum {
namespace {

TEST(userInfoOf, table) {
  struct testCase {
    std::string_view name, url, want;
  };
  const testCase cases[] = {
      {"user and password", "http://u:p@h:8080", "u:p@"},
      {"user only", "http://u@h", "u@"},
      {"empty user info", "http://@h", "@"},
      {"none", "http://h:8080", ""},
      {"no scheme", "u:p@h:8080", "u:p@"},
      {"at sign in the password", "http://u:p@ss@h", "u:p@ss@"},
      {"slash in the password", "http://u:p/ss@h", "u:p/ss@"},
      {"blank in the user", "http://u s:p@h", "u s:p@"},
      {"scheme in capitals", "HTTP://u:p@[::1", "u:p@"},
      {"empty", "", ""},
      {"at sign only before the scheme's end", "a@b://h", ""},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(userInfoOf(tc.url), tc.want);
  }
}

TEST(maskWithin, table) {
  struct testCase {
    std::string_view name, text, secret, mask, want;
  };
  const testCase cases[] = {
      {"once", "in 'http://u:p@h'", "u:p@", "***@", "in 'http://***@h'"},
      {"twice", "u:p@a u:p@b", "u:p@", "***@", "***@a ***@b"},
      {"mask holding the secret", "aa", "a", "a*", "a*a*"},
      {"empty secret", "text", "", "***", "text"},
      {"absent", "text", "y", "***", "text"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string text(tc.text);
    maskWithin(text, tc.secret, tc.mask);
    EXPECT_EQ(text, tc.want);
  }
}

}  // namespace
}  // namespace quillsum
