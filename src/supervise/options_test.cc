/*
 * Tests the path from the command line to what the tool is told. Argument lists go through
 * parseOptions, and the resulting options are checked directly or passed on to helloLine, whose
 * output is compared byte for byte. toolOwnerID and findTool are tested on their own, as they take
 * plain arguments and no parsed options. The tables name their cases through SCOPED_TRACE, so a
 * failure says which row it came from.
 */
#include "supervise/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/version.h"
#include "supervise/hello.h"

namespace quillsum::supervise {
namespace {

// An accepted case is judged by the arguments left for the tool, a refused one by its full error
// text, so a change of wording in parseOptions has to be made here too.
TEST(parseOptions, table) {
  struct testCase {
    std::string_view name;
    std::vector<std::string> args;
    std::string wantError;  // empty: accepted
    std::vector<std::string> wantToolArgs;
  };
  // One and two dashes, and values after "=" or as the next argument, are mixed on purpose, since
  // all of them are accepted. --workers=2 is a tool option, so before "--" it is unknown; the
  // error names it with one dash although two were given.
  const testCase cases[] = {
      {"tool options after --",
       {"--breaker_rows=3", "-metrics_file", "/m.prom", "--", "--workers", "2"},
       "",
       {"--workers", "2"}},
      {"nothing for the tool", {"--count_first"}, "", {}},
      {"a word before --",
       {"--count_first", "workers"},
       R"(quillsum 的选项须写在 -- 之后: ["workers"])",
       {}},
      {"secret key option",
       {"--", "--api_url", "http://h", "--external_secret_key", "sk"},
       "external_secret_key 不能写在命令行上（本机任何用户都能用 ps "
       "看到）；请改用环境变量 EXTERNAL_SECRET_KEY 或 .auth-defaults.json",
       {}},
      {"secret key option with =",
       {"--", "-external_secret_key=sk"},
       "external_secret_key 不能写在命令行上（本机任何用户都能用 ps "
       "看到）；请改用环境变量 EXTERNAL_SECRET_KEY 或 .auth-defaults.json",
       {}},
      {"access key is no secret",
       {"--", "--external_access_key", "ak"},
       "",
       {"--external_access_key", "ak"}},
      {"interval zero",
       {"--metrics_interval=0"},
       "metrics_interval 必须大于零",
       {}},
      {"negative breaker",
       {"--breaker_rows=-1"},
       "breaker_rows 不能为负数",
       {}},
      {"negative progress",
       {"--progress_interval=-5"},
       "progress_interval 不能为负数",
       {}},
      {"unknown option",
       {"--workers=2"},
       "flag provided but not defined: -workers",
       {}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string printed;
    result<options> got =
        parseOptions(tc.args, [&](std::string_view s) { printed += s; });
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), tc.wantError);
      // A refused result holds no options, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->toolArgs, tc.wantToolArgs);
  }
}

// The defaults are read after a parse of no arguments, so they are those of the flag declarations
// in parseOptions; the initialisers in the options struct have to agree with them.
TEST(parseOptions, defaultsAndHelp) {
  const std::vector<std::string> none;
  result<options> got = parseOptions(none, [](std::string_view) {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->breakerRows, 10);
  EXPECT_EQ(got->metricsInterval, 5);
  EXPECT_EQ(got->progressInterval, 0);
  EXPECT_FALSE(got->countFirst);
  std::string printed;
  // Help comes back as an error of its own kind, by which a caller can tell it from a mistake,
  // while the usage text goes to the sink.
  const std::vector<std::string> help{"--help"};
  result<options> h =
      parseOptions(help, [&](std::string_view s) { printed += s; });
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().is(errorKind::helpRequested));
  EXPECT_TRUE(printed.starts_with("Usage of quillsum-supervise:\n")) << printed;
  EXPECT_NE(printed.find("  -breaker_rows int\n"), std::string::npos);
}

// The TLS files travel as absolute paths, only those given, and the hello
// stays as it was without them.
TEST(helloLine, carriesTheDatabaseTLSFilesGiven) {
  // A relative path is resolved against the working directory, so the expected value is built from
  // it: ca.pem becomes this folder plus "/ca.pem".
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  struct testCase {
    std::string_view name;
    std::vector<std::string> args;
    std::string wantTLS;  // the member's value; empty: no member
  };
  // Doubled braces appear only in the strings given to fmt::format, which prints them as one; the
  // plain raw strings have single ones.
  const testCase cases[] = {
      {"none", {}, ""},
      {"CA alone, relative",
       {"--mysql_tls_ca", "ca.pem"},
       fmt::format(R"({{"ca_file":"{}/ca.pem"}})", here)},
      {"all four",
       {"--mysql_tls_ca=/t/ca.pem", "--mysql_tls_cert=/t/c.pem",
        "--mysql_tls_key=/t/c.key", "--mysql_server_public_key=/t/rsa.pem"},
       R"({"ca_file":"/t/ca.pem","cert_file":"/t/c.pem","key_file":"/t/c.key",)"
       R"("server_public_key_file":"/t/rsa.pem"})"},
      {"pinned key alone",
       {"--mysql_server_public_key=/t/rsa.pem"},
       R"({"server_public_key_file":"/t/rsa.pem"})"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    result<options> got = parseOptions(tc.args, [](std::string_view) {});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    const std::string line = helloLine(*got);
    // asksDatabaseTLS must say yes exactly when the hello has the database_tls member.
    EXPECT_EQ(asksDatabaseTLS(*got), !tc.wantTLS.empty());
    // The closing brace is left off, so that either the end of the object or the database_tls
    // member can follow.
    const std::string start =
        fmt::format(R"({{"v":1,"type":"hello","supervisor_version":"{}")",
                    programVersion());
    const std::string want =
        tc.wantTLS.empty()
            ? start + "}\n"
            : fmt::format(R"({},"database_tls":{}}})", start, tc.wantTLS) +
                  "\n";
    EXPECT_EQ(line, want);
  }
}

TEST(toolOwnerID, table) {
  struct testCase {
    std::string_view name;
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  // In "the last wins" the value 1 is read first and then replaced by 2, across both spellings. In
  // "after -- it is no option" the scan stops at "--", so 1 stays.
  const testCase cases[] = {
      {"none", {"--workers", "2"}, std::nullopt},
      {"separate value", {"--owner_id", "42", "--dry_run"}, "42"},
      {"with =", {"-owner_id=7"}, "7"},
      {"the last wins", {"--owner_id=1", "-owner_id", "2"}, "2"},
      {"after -- it is no option", {"--owner_id=1", "--", "--owner_id=2"}, "1"},
      {"among other options",
       {"--api_url", "http://h", "--owner_id", "3", "--workers", "2"},
       "3"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(toolOwnerID(tc.args), tc.want);
  }
}

// A name with a slash is taken as it is, while a bare name is looked up on PATH, where the folder
// differs between hosts; hence only its ending is compared. value_or turns an error into an empty
// string, which fails the comparison instead of being dereferenced.
TEST(findTool, table) {
  EXPECT_EQ(findTool("/bin/true").value_or(""), "/bin/true");
  EXPECT_EQ(findTool("true").value_or("").ends_with("/true"), true);
  result<std::string> missing = findTool("/no/such/quillsum");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "/no/such/quillsum 不可执行");
}

}  // namespace
}  // namespace quillsum::supervise
