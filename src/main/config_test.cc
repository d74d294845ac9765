/*
 * Pins down what parseConfig accepts, what it refuses and with which exact words. Each test fills
 * a settings object with an environment and at times a defaults file, parses a command line
 * through it, and compares the resulting config or error text, in several tests also what went to
 * stderr. The tables lean on the order of checks in parseConfig: a case with two mistakes expects
 * the message of the earlier check, so moving a check there changes results here.
 */
#include "main/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/test_settings.h"

namespace quillsum {
namespace {

using namespace std::chrono_literals;

// Compared whole with the error text, so a change of wording in parseConfig has to be made here as
// well.
constexpr std::string_view ownerMessage = "owner_id 必须是有效的正整数 ID";
constexpr std::string_view userMessage =
    "请设置 MYSQL_USER 和 MYSQL_PASSWORD 环境变量";
constexpr std::string_view credentialsMessage =
    "请通过认证启动参数、.auth-defaults.json 或环境变量设置完整的 "
    "owner、AccessKey、SecretKey";

// The listing is sorted by option name, not by the order of declaration, so a new option goes in
// at its alphabetical place. A default is shown only where it says something: empty strings and
// false switches have none, and ten minutes prints as 10m0s.
constexpr std::string_view wantUsage =
    "Usage of quillsum:\n"
    "  -api_url string\n"
    "    \t平台地址，例如 https://10.0.0.10\n"
    "  -batch_size int\n"
    "    \t每批读取的数据库记录数 (default 100)\n"
    "  -dry_run\n"
    "    \t仅列出和统计候选记录，不下载、不更新\n"
    "  -external_access_key string\n"
    "    \t覆盖平台 AccessKey；未指定时使用环境变量或本地默认配置\n"
    "  -external_owner string\n"
    "    \t覆盖平台签名身份，不改变 owner_id 数据筛选\n"
    "  -external_secret_key string\n"
    "    \t覆盖平台 SecretKey；未指定时使用环境变量或本地默认配置\n"
    "  -insecure\n"
    "    \t跳过平台 HTTPS 证书验证，仅用于已确认的自签名环境\n"
    "  -mysql_rul string\n"
    "    \tmysql_url 的兼容别名\n"
    "  -mysql_url string\n"
    "    \tMySQL host:port，例如 10.0.0.20:3306\n"
    "  -owner_id string\n"
    "    \t待处理记录的 create_user (default \"1817807339049136130\")\n"
    "  -request_timeout duration\n"
    "    \t每次下载 HTTP 请求的超时 (default 10m0s)\n"
    "  -workers int\n"
    "    \t同时下载、计算和更新的协程数 (default 4)\n";

// Mixes the accepted spellings: a value as the next word or after an equals sign, a bare switch,
// and a switch turned off with =false.
TEST(parseConfig, validRunKeepsEveryValue) {
  settings s;
  s.env = fullEnv;
  result<config> cfg = s.parse(
      validArgs({"-owner_id", "0042", "-workers=8", "-batch_size", "0x20",
                 "-request_timeout=90s", "-insecure", "-dry_run=false"}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->apiURL, "https://10.0.0.10");
  EXPECT_EQ(cfg->mysqlURL, "10.0.0.20:3306");
  EXPECT_EQ(cfg->ownerID, "0042");
  EXPECT_EQ(cfg->mysqlUser, "u");
  EXPECT_EQ(cfg->mysqlPassword, "p");
  EXPECT_EQ(cfg->accessKey, "ak");
  EXPECT_EQ(cfg->secretKey, "sk");
  // No owner is configured here, so the identity falls back to owner_id as text, which is why it
  // is 0042 and not 42.
  EXPECT_EQ(cfg->authOwner, "0042");
  EXPECT_EQ(cfg->workers, 8);
  // Counts may be typed in hexadecimal, unlike owner_id: 0x20 is 2 * 16 = 32.
  EXPECT_EQ(cfg->batchSize, 32);
  EXPECT_EQ(cfg->requestTimeout, 90s);
  EXPECT_TRUE(cfg->insecure);
  EXPECT_FALSE(cfg->dryRun);
  // A successful parse writes nothing to stderr.
  EXPECT_EQ(s.stderrText, "");
}

TEST(parseConfig, defaultsWhenOptionsAreLeftOut) {
  settings s;
  s.env = fullEnv;
  result<config> cfg = s.parse(validArgs());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->ownerID, "1817807339049136130");
  // Follows the default owner_id, since nothing else names an owner.
  EXPECT_EQ(cfg->authOwner, "1817807339049136130");
  EXPECT_EQ(cfg->workers, 4);
  EXPECT_EQ(cfg->batchSize, 100);
  EXPECT_EQ(cfg->requestTimeout, 10min);
  EXPECT_FALSE(cfg->insecure);
  EXPECT_FALSE(cfg->dryRun);
}

TEST(parseConfig, helpPrintsTheUsageAndIsRecognisable) {
  for (std::string_view flag : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(flag);
    // No environment is set and no address is given, yet the result is the help error: parsing
    // returns before the other checks run.
    settings s;
    result<config> cfg = s.parse({std::string(flag)});
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().is(errorKind::helpRequested));
    // The kind has to survive wrapping, so that a caller that adds context can still tell help
    // from a failure.
    EXPECT_TRUE(error::wrap("x", cfg.error()).is(errorKind::helpRequested));
    EXPECT_EQ(s.stderrText, wantUsage);
  }
}

// The secret key is masked wherever a mistyped command line would echo it.
TEST(parseConfig, parseProblemIsReturnedUnchanged) {
  struct testCase {
    std::vector<std::string> args;
    std::string line;
  };
  // In the last case the equals sign ends the key's value as empty, so the next word, -S3cr3t, is
  // read as an option of its own. Its name may be the secret typed after a stray equals sign, so
  // it is masked too.
  const testCase cases[] = {
      {{"-workers", "four"},
       R"(invalid value "four" for flag -workers: parse error)"},
      {{"---external_secret_key=S3cr3t"},
       "bad flag syntax: ---external_secret_key=***"},
      {validArgs({"----external_secret_key=S3cr3t"}),
       "bad flag syntax: ----external_secret_key=***"},
      {validArgs({"--external_secret_key=", "-S3cr3t"}),
       "flag provided but not defined: -***"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.line);
    settings s;
    result<config> cfg = s.parse(tc.args);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), tc.line);
    // The usage listing is printed here as well, so the kind is what separates a mistake from a
    // request for help.
    EXPECT_FALSE(cfg.error().is(errorKind::helpRequested));
    // The parser writes its problem line first and the full listing after it, and nothing more.
    EXPECT_EQ(s.stderrText, tc.line + "\n" + std::string(wantUsage));
  }
}

// Each check in its order; the environment is complete unless a case
// takes something away.
TEST(parseConfig, checksInOrder) {
  struct testCase {
    // Shown by SCOPED_TRACE when an expectation fails, so it should tell the case from its
    // neighbours.
    std::string_view name;
    std::vector<std::string> args;
    std::string_view want;
  };
  // A switch takes a value only after an equals sign, so in -dry_run false the word false is
  // positional and ends the parsing: whatever follows is listed, not applied. A key among those
  // words is masked although it was never parsed. With the option typed twice, the second spelling
  // counts as the first one's value and S3cr3t as the second one's, hence two masks in a row.
  // Further down, 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  const testCase cases[] = {
      {"one positional", validArgs({"extra"}), R"(不支持位置参数: ["extra"])"},
      {"boolean leaves its word", validArgs({"-dry_run", "false", "x y"}),
       R"(不支持位置参数: ["false" "x y"])"},
      {"after double dash",
       {"--", "-workers=0"},
       R"(不支持位置参数: ["-workers=0"])"},
      {"positional before the url check", {"x"}, R"(不支持位置参数: ["x"])"},
      // The secret key is masked, however it ended up in the list.
      {"secret after a boolean given a word",
       validArgs({"--insecure", "true", "--external_secret_key", "S3cr3t"}),
       R"(不支持位置参数: ["true" "--external_secret_key" "***"])"},
      {"secret joined to its option",
       validArgs({"-dry_run", "false", "-external_secret_key=S3cr3t", "x"}),
       R"(不支持位置参数: ["false" "-external_secret_key=***" "x"])"},
      {"secret after double dash",
       {"--", "-external_secret_key", "S3cr3t", "--external_owner=o"},
       R"(不支持位置参数: ["-external_secret_key" "***" "--external_owner=o"])"},
      {"parsed secret typed again",
       validArgs({"--external_secret_key", "S3cr3t", "S3cr3t"}),
       R"(不支持位置参数: ["***"])"},
      {"unparsed secret typed again",
       validArgs({"--insecure", "true", "--external_secret_key", "S3cr3t", "-x",
                  "S3cr3t"}),
       R"(不支持位置参数: ["true" "--external_secret_key" "***" "-x" "***"])"},
      {"joined unparsed secret typed again",
       validArgs(
           {"--insecure", "true", "-external_secret_key=S3cr3t", "S3cr3t"}),
       R"(不支持位置参数: ["true" "-external_secret_key=***" "***"])"},
      {"secret after its option typed twice (found by fuzzing)",
       validArgs({"--insecure", "true", "--external_secret_key",
                  "-external_secret_key", "S3cr3t"}),
       R"(不支持位置参数: ["true" "--external_secret_key" "***" "***"])"},
      {"secret inside another argument (found by fuzzing)",
       validArgs({"x", "---external_secret_key=S3cr3t",
                  "_---external_secret_key=S3cr3t"}),
       R"(不支持位置参数: ["x" "---external_secret_key=***" "_---external_secret_key=***"])"},
      {"secret after a blank equals sign",
       validArgs({"--external_secret_key=", "S3cr3t", "x"}),
       R"(不支持位置参数: ["***" "x"])"},
      {"other values are shown", validArgs({"x", "-external_access_key=AK"}),
       R"(不支持位置参数: ["x" "-external_access_key=AK"])"},
      {"url before mysql", {"-mysql_url=nocolon"}, apiMessage},
      {"mysql before owner",
       {"-api_url=https://h", "-owner_id=0"},
       mysqlMessage},
      {"owner before counts", validArgs({"-owner_id=x", "-workers=0"}),
       ownerMessage},
      {"owner zero", validArgs({"-owner_id=0"}), ownerMessage},
      {"owner negative", validArgs({"-owner_id=-5"}), ownerMessage},
      {"owner letters", validArgs({"-owner_id=abc"}), ownerMessage},
      {"owner empty", validArgs({"-owner_id="}), ownerMessage},
      {"owner hexadecimal", validArgs({"-owner_id=0x10"}), ownerMessage},
      {"owner underscores", validArgs({"-owner_id=1_0"}), ownerMessage},
      {"owner past 64 bits", validArgs({"-owner_id=9223372036854775808"}),
       ownerMessage},
      {"owner blank", validArgs({"-owner_id= 7"}), ownerMessage},
      {"workers zero", validArgs({"-workers=0"}), positiveMessage},
      {"batch negative", validArgs({"-batch_size=-1"}), positiveMessage},
      {"timeout zero", validArgs({"-request_timeout=0s"}), positiveMessage},
      {"timeout negative", validArgs({"-request_timeout=-1ms"}),
       positiveMessage},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    settings s;
    // With a complete environment, the mistake in the arguments is what ends the parse.
    s.env = fullEnv;
    result<config> cfg = s.parse(tc.args);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), tc.want);
    // These errors are made by parseConfig itself and wrap no other error.
    EXPECT_EQ(cfg.error().cause(), nullptr);
    // Unlike a parser problem, a refused value prints no usage listing; the returned error is the
    // whole report.
    EXPECT_EQ(s.stderrText, "");
  }
}

TEST(parseConfig, ownerIDIsKeptAsTyped) {
  // A leading zero, a plus sign and the largest signed 64-bit value, 2^63 - 1, pass the check and
  // must come back unchanged. Storing the parsed number instead of the text would turn 007 into 7.
  for (std::string_view owner : {"007", "+7", "9223372036854775807"}) {
    SCOPED_TRACE(owner);
    settings s;
    s.env = fullEnv;
    result<config> cfg = s.parse(validArgs({"-owner_id", std::string(owner)}));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->ownerID, owner);
    EXPECT_EQ(cfg->authOwner, owner);
  }
}

// Where accessKey, secretKey and authOwner come from. Every case has
// MYSQL_USER set and runs the command line of validArgs plus extra.
TEST(parseConfig, credentialPrecedence) {
  struct testCase {
    std::string_view name;
    envMap env;
    // Left as nullopt, no defaults file is written, which is a valid state and not an error.
    std::optional<std::string> file;
    std::vector<std::string> extra;
    // When wantErr is set, the other three are not compared; they only show what the layers would
    // have come to.
    std::string_view wantAccess, wantSecret, wantOwner, wantErr;
  };
  // Adjacent raw literals join into one JSON object. The member named other shows that unknown
  // members are tolerated.
  const std::string fileAll =
      R"({"EXTERNAL_ACCESS_KEY":"fak","EXTERNAL_SECRET_KEY":"fsk",)"
      R"("EXTERNAL_OWNER":"fown","other":"x"})";
  // Keys and owner treat an empty variable differently. An empty EXTERNAL_ACCESS_KEY hides fak
  // from the file and leaves the key empty, while an empty EXTERNAL_OWNER is skipped and the
  // search goes on to EXTERNAL_AKSK_OWNER, the file and owner_id. An option given empty clears
  // either kind. The dry-run cases let the empty keys be seen, because without -dry_run the same
  // input ends in credentialsMessage.
  const testCase cases[] = {
      {"defaults file only", {}, fileAll, {}, "fak", "fsk", "fown", ""},
      {"environment over file",
       {{"EXTERNAL_ACCESS_KEY", "eak"},
        {"EXTERNAL_SECRET_KEY", "esk"},
        {"EXTERNAL_OWNER", "eown"}},
       fileAll,
       {},
       "eak",
       "esk",
       "eown",
       ""},
      {"options over environment",
       {{"EXTERNAL_ACCESS_KEY", "eak"},
        {"EXTERNAL_SECRET_KEY", "esk"},
        {"EXTERNAL_OWNER", "eown"}},
       fileAll,
       {"-external_access_key=oak", "-external_secret_key", "osk",
        "--external_owner=oown"},
       "oak",
       "osk",
       "oown",
       ""},
      {"empty environment key hides the file's key",
       {{"EXTERNAL_ACCESS_KEY", ""}},
       fileAll,
       {},
       "",
       "fsk",
       "fown",
       credentialsMessage},
      {"empty environment key in dry run",
       {{"EXTERNAL_ACCESS_KEY", ""}, {"EXTERNAL_SECRET_KEY", ""}},
       fileAll,
       {"-dry_run"},
       "",
       "",
       "fown",
       ""},
      {"aksk owner after owner",
       {{"EXTERNAL_OWNER", "eown"}, {"EXTERNAL_AKSK_OWNER", "aown"}},
       fileAll,
       {},
       "fak",
       "fsk",
       "eown",
       ""},
      {"empty owner falls through to aksk owner",
       {{"EXTERNAL_OWNER", ""}, {"EXTERNAL_AKSK_OWNER", "aown"}},
       fileAll,
       {},
       "fak",
       "fsk",
       "aown",
       ""},
      {"empty environment owners fall through to the file",
       {{"EXTERNAL_OWNER", ""}, {"EXTERNAL_AKSK_OWNER", ""}},
       fileAll,
       {},
       "fak",
       "fsk",
       "fown",
       ""},
      {"owner id is the last resort",
       {{"EXTERNAL_ACCESS_KEY", "eak"}, {"EXTERNAL_SECRET_KEY", "esk"}},
       std::nullopt,
       {"-owner_id=77"},
       "eak",
       "esk",
       "77",
       ""},
      {"file owner empty falls to owner id",
       {},
       R"({"EXTERNAL_ACCESS_KEY":"fak","EXTERNAL_SECRET_KEY":"fsk",)"
       R"("EXTERNAL_OWNER":null})",
       {"-owner_id=77"},
       "fak",
       "fsk",
       "77",
       ""},
      {"explicit empty owner option empties the identity",
       {{"EXTERNAL_OWNER", "eown"}},
       fileAll,
       {"-external_owner="},
       "fak",
       "fsk",
       "",
       credentialsMessage},
      {"explicit empty key option empties the key",
       {{"EXTERNAL_SECRET_KEY", "esk"}},
       fileAll,
       {"-external_secret_key", ""},
       "fak",
       "",
       "fown",
       credentialsMessage},
      {"owner option leaves the owner id alone",
       {{"EXTERNAL_ACCESS_KEY", "eak"}, {"EXTERNAL_SECRET_KEY", "esk"}},
       std::nullopt,
       {"-external_owner=signer", "-owner_id=5"},
       "eak",
       "esk",
       "signer",
       ""},
      {"nothing anywhere",
       {},
       std::nullopt,
       {},
       "",
       "",
       "",
       credentialsMessage},
      {"nothing anywhere in dry run",
       {},
       std::nullopt,
       {"-dry_run"},
       "",
       "",
       "1817807339049136130",
       ""},
      {"member names are exact",
       {},
       R"({"external_access_key":"x","EXTERNAL_ACCESS_KEY ":"y",)"
       R"("EXTERNAL_SECRET_KEY":"fsk"})",
       {},
       "",
       "fsk",
       "1817807339049136130",
       credentialsMessage},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // New for each case, so that neither variables nor a defaults file carry over to the next one.
    settings s;
    s.env = tc.env;
    // Without a user the parse would stop at the earlier user check and never reach the
    // credentials check.
    s.env["MYSQL_USER"] = "u";
    // Has to be in place before the parse, which reads the file on each call.
    if (tc.file) s.writeDefaults(*tc.file);
    result<config> cfg = s.parse(validArgs(tc.extra));
    // A fatal assertion, because the lines below read either the error or the value. It ends the
    // whole test, so later cases do not run.
    ASSERT_EQ(cfg.has_value(), tc.wantErr.empty());
    if (!cfg) {
      EXPECT_EQ(cfg.error().text(), tc.wantErr);
      continue;
    }
    EXPECT_EQ(cfg->accessKey, tc.wantAccess);
    EXPECT_EQ(cfg->secretKey, tc.wantSecret);
    EXPECT_EQ(cfg->authOwner, tc.wantOwner);
  }
}

TEST(parseConfig, databaseUserComesFromTheEnvironmentOnly) {
  struct testCase {
    std::string_view name;
    envMap env;
    std::string_view wantErr;
  };
  // Only the user is required. A password that is unset and one that is empty both end up as an
  // empty string.
  const testCase cases[] = {
      {"user unset", {}, userMessage},
      {"user empty",
       {{"MYSQL_USER", ""}, {"MYSQL_PASSWORD", "p"}},
       userMessage},
      {"password may be empty",
       {{"MYSQL_USER", "u"}, {"MYSQL_PASSWORD", ""}},
       ""},
      {"password may be unset", {{"MYSQL_USER", "u"}}, ""},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    settings s;
    s.env = tc.env;
    // The user check comes before the credentials check.
    result<config> cfg = s.parse(validArgs());
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().text(), tc.wantErr);
      continue;
    }
    // No credentials are supplied in this test, so reaching their message proves that the user
    // check was passed.
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), credentialsMessage);
    // The same settings parsed again as a dry run succeed, which makes the user and password
    // readable.
    cfg = s.parse(validArgs({"-dry_run"}));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->mysqlUser, "u");
    EXPECT_EQ(cfg->mysqlPassword, "");
  }
}

}  // namespace
}  // namespace quillsum
