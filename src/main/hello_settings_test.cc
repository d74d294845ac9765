/*
 * Runs hello lines through readChannelLine and then databaseTLSFromHello, and compares either the
 * four paths or the error text. The table covers absent, complete, partly unknown and malformed
 * members.
 */
#include "main/hello_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/channel.h"

namespace quillsum {
namespace {

TEST(databaseTLSFromHello, table) {
  struct testCase {
    const char* name;
    std::string line;
    // When false, want is not looked at and the error text is checked instead.
    bool wantOK;
    database::mysql::tlsSettings want;
  };
  // Must stay equal to the text in databaseTLSFromHello, which has its own copy.
  const std::string invalid = "监督程序传来的 database_tls 无效";
  const testCase cases[] = {
      {"no member: plain, as unsupervised",
       R"({"v":1,"type":"hello","supervisor_version":"t"})",
       true,
       {}},
      {"every file",
       R"({"v":1,"type":"hello","database_tls":{"ca_file":"/c/ca.pem",)"
       R"("cert_file":"/c/me.pem","key_file":"/c/me.key",)"
       R"("server_public_key_file":"/c/rsa.pem"}})",
       true,
       {.caFile = "/c/ca.pem",
        .certFile = "/c/me.pem",
        .keyFile = "/c/me.key",
        .serverPublicKeyFile = "/c/rsa.pem"}},
      {"a later member is ignored",
       R"({"v":1,"type":"hello","database_tls":{"ca_file":"/ca","later":1}})",
       true,
       {.caFile = "/ca"}},
      {"escaped path",
       R"({"v":1,"type":"hello","database_tls":{"ca_file":"/a\"b\u00e9"}})",
       true,
       {.caFile = "/a\"b\xc3\xa9"}},
      {"not an object",
       R"({"v":1,"type":"hello","database_tls":"/ca"})",
       false,
       {}},
      {"null", R"({"v":1,"type":"hello","database_tls":null})", false, {}},
      {"a path that is a number",
       R"({"v":1,"type":"hello","database_tls":{"ca_file":5}})",
       false,
       {}},
      {"an empty path",
       R"({"v":1,"type":"hello","database_tls":{"key_file":""}})",
       false,
       {}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    result<channelMessage> hello = readChannelLine(tc.line);
    // Even the rows that want a failure must parse as lines; the refusal has to come from
    // databaseTLSFromHello.
    ASSERT_TRUE(hello.has_value()) << hello.error().text();
    result<database::mysql::tlsSettings> got = databaseTLSFromHello(*hello);
    ASSERT_EQ(got.has_value(), tc.wantOK);
    if (!got) {
      EXPECT_EQ(got.error().text(), invalid);
      continue;
    }
    // Fields a row does not name are compared as well: the row with only "/ca" demands that the
    // other three keep their defaults.
    EXPECT_EQ(got->caFile, tc.want.caFile);
    EXPECT_EQ(got->certFile, tc.want.certFile);
    EXPECT_EQ(got->keyFile, tc.want.keyFile);
    EXPECT_EQ(got->serverPublicKeyFile, tc.want.serverPublicKeyFile);
  }
}

}  // namespace
}  // namespace quillsum
