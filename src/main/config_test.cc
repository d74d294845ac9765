#include "main/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/address.h"

namespace quillsum {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view apiMessage =
    "api_url 必须是包含 http(s):// 的平台根地址，不能包含路径、凭据、查询参数";
constexpr std::string_view mysqlMessage = "mysql_url 必须使用 host:port 格式";
constexpr std::string_view ownerMessage = "owner_id 必须是有效的正整数 ID";
constexpr std::string_view positiveMessage =
    "workers、batch_size、request_timeout 必须大于零";
constexpr std::string_view userMessage =
    "请设置 MYSQL_USER 和 MYSQL_PASSWORD 环境变量";
constexpr std::string_view credentialsMessage =
    "请通过认证启动参数、.auth-defaults.json 或环境变量设置完整的 "
    "owner、AccessKey、SecretKey";
constexpr std::string_view badFileMessage =
    ".auth-defaults.json 必须是字符串值组成的 JSON 对象";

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

using envMap = std::map<std::string, std::string>;

// A throwaway working directory, an environment and a captured stderr for
// one parseConfig call.
class settings {
 public:
  settings() {
    char tmpl[] = "/tmp/quillsum-config-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    dir = made == nullptr ? "" : made;
  }
  ~settings() {
    ::unlink(file().c_str());
    ::rmdir(file().c_str());
    ::rmdir(dir.c_str());
  }

  std::string file() const { return dir + "/.auth-defaults.json"; }

  void writeDefaults(std::string_view content) const {
    const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

  result<config> parse(const std::vector<std::string>& args) {
    stderrText.clear();
    const configSources sources{
        .lookupEnv =
            [this](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .workDir = dir,
        .writeStderr = [this](std::string_view t) { stderrText += t; },
    };
    return parseConfig(args, sources);
  }

  envMap env;
  std::string stderrText;

 private:
  std::string dir;
};

// The command line of a run that passes every check.
std::vector<std::string> validArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--api_url=https://10.0.0.10", "-mysql_url",
                                   "10.0.0.20:3306"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

const envMap fullEnv = {{"MYSQL_USER", "u"},
                        {"MYSQL_PASSWORD", "p"},
                        {"EXTERNAL_ACCESS_KEY", "ak"},
                        {"EXTERNAL_SECRET_KEY", "sk"}};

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
  EXPECT_EQ(cfg->authOwner, "0042");
  EXPECT_EQ(cfg->workers, 8);
  EXPECT_EQ(cfg->batchSize, 32);
  EXPECT_EQ(cfg->requestTimeout, 90s);
  EXPECT_TRUE(cfg->insecure);
  EXPECT_FALSE(cfg->dryRun);
  EXPECT_EQ(s.stderrText, "");
}

TEST(parseConfig, defaultsWhenOptionsAreLeftOut) {
  settings s;
  s.env = fullEnv;
  result<config> cfg = s.parse(validArgs());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->ownerID, "1817807339049136130");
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
    settings s;
    result<config> cfg = s.parse({std::string(flag)});
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().is(errorKind::helpRequested));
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
    EXPECT_FALSE(cfg.error().is(errorKind::helpRequested));
    EXPECT_EQ(s.stderrText, tc.line + "\n" + std::string(wantUsage));
  }
}

// Each check in its order; the environment is complete unless a case
// takes something away.
TEST(parseConfig, checksInOrder) {
  struct testCase {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view want;
  };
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
    s.env = fullEnv;
    result<config> cfg = s.parse(tc.args);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), tc.want);
    EXPECT_EQ(cfg.error().cause(), nullptr);
    EXPECT_EQ(s.stderrText, "");
  }
}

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
    result<config> cfg =
        s.parse({"-api_url", std::string(tc.input), "-mysql_url=db:3306"});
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
    EXPECT_EQ(cfg->mysqlURL, tc.want);
  }
}

TEST(splitHostPort, table) {
  struct testCase {
    std::string_view input, wantHost, wantPort, wantErr;
  };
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

TEST(parseConfig, ownerIDIsKeptAsTyped) {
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
    std::optional<std::string> file;
    std::vector<std::string> extra;
    std::string_view wantAccess, wantSecret, wantOwner, wantErr;
  };
  const std::string fileAll =
      R"({"EXTERNAL_ACCESS_KEY":"fak","EXTERNAL_SECRET_KEY":"fsk",)"
      R"("EXTERNAL_OWNER":"fown","other":"x"})";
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
    settings s;
    s.env = tc.env;
    s.env["MYSQL_USER"] = "u";
    if (tc.file) s.writeDefaults(*tc.file);
    result<config> cfg = s.parse(validArgs(tc.extra));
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
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), credentialsMessage);
    cfg = s.parse(validArgs({"-dry_run"}));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->mysqlUser, "u");
    EXPECT_EQ(cfg->mysqlPassword, "");
  }
}

// What the defaults file may hold: the access key decoded from it, or the
// refusal. Refusals hold in dry-run mode too, so every case runs dry.
TEST(parseConfig, defaultsFileContent) {
  struct testCase {
    std::string_view name;
    std::string content;
    std::string_view wantAccess;
    bool ok;
  };
  const testCase cases[] = {
      {"object of texts", R"({"EXTERNAL_ACCESS_KEY":"k"})", "k", true},
      {"surrounding blanks", " \t\r\n{ \"EXTERNAL_ACCESS_KEY\" : \"k\" }\n",
       "k", true},
      {"empty object", "{}", "", true},
      {"null literal", "null", "", true},
      {"null member", R"({"EXTERNAL_ACCESS_KEY":null})", "", true},
      {"later member wins",
       R"({"EXTERNAL_ACCESS_KEY":"a","EXTERNAL_ACCESS_KEY":"b"})", "b", true},
      {"later null wins",
       R"({"EXTERNAL_ACCESS_KEY":"a","EXTERNAL_ACCESS_KEY":null})", "", true},
      {"escapes", R"({"EXTERNAL_ACCESS_KEY":"a\"\\\/\u4e2d\n"})", "a\"\\/中\n",
       true},
      {"escaped nul", R"({"EXTERNAL_ACCESS_KEY":"a\u0000b"})",
       std::string_view("a\0b", 3), true},
      {"surrogate pair", R"({"EXTERNAL_ACCESS_KEY":"\ud83d\ude00"})",
       "\xF0\x9F\x98\x80", true},
      {"lone high surrogate", R"({"EXTERNAL_ACCESS_KEY":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b",
       true},
      {"lone low surrogate", R"({"EXTERNAL_ACCESS_KEY":"\udc00"})",
       "\xEF\xBF\xBD", true},
      {"high then escaped letter", R"({"EXTERNAL_ACCESS_KEY":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A",
       true},
      {"two highs then low", R"({"EXTERNAL_ACCESS_KEY":"\ud800\ud800\udc00"})",
       "\xEF\xBF\xBD\xF0\x90\x80\x80", true},
      {"invalid utf-8 bytes", "{\"EXTERNAL_ACCESS_KEY\":\"a\xff\xe4\xb8z\"}",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz", true},
      {"invalid utf-8 in a name", "{\"EXTERNAL_ACCESS_KEY\xff\":\"k\"}", "",
       true},
      {"other members of any text", R"({"x":"","y":"\t"})", "", true},
      {"empty file", "", "", false},
      {"only blanks", " \n", "", false},
      {"not json", "EXTERNAL_ACCESS_KEY=k", "", false},
      {"array", R"(["k"])", "", false},
      {"text", R"("k")", "", false},
      {"number member", R"({"EXTERNAL_OWNER":1})", "", false},
      {"boolean member", R"({"EXTERNAL_ACCESS_KEY":true})", "", false},
      {"object member", R"({"x":{}})", "", false},
      {"array member", R"({"x":[]})", "", false},
      {"unused member of wrong kind", R"({"EXTERNAL_ACCESS_KEY":"k","n":2})",
       "", false},
      {"trailing garbage", R"({"EXTERNAL_ACCESS_KEY":"k"} x)", "", false},
      {"two values", "{} {}", "", false},
      {"trailing comma", R"({"EXTERNAL_ACCESS_KEY":"k",})", "", false},
      {"comment", "{} // note", "", false},
      {"single quotes", "{'EXTERNAL_ACCESS_KEY':'k'}", "", false},
      {"raw control character", "{\"EXTERNAL_ACCESS_KEY\":\"a\tb\"}", "",
       false},
      {"bad escape", R"({"EXTERNAL_ACCESS_KEY":"\x"})", "", false},
      {"short unicode escape", R"({"EXTERNAL_ACCESS_KEY":"\u12"})", "", false},
      {"unterminated", R"({"EXTERNAL_ACCESS_KEY":"k)", "", false},
      {"byte order mark", "\xEF\xBB\xBF{}", "", false},
      {"nul after null", std::string("null\0x", 6), "", false},
      {"nul after object", std::string("{}\0", 3), "", false},
      {"deep nesting", std::string(200000, '['), "", false},
      {"NaN", R"({"x":NaN})", "", false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    settings s;
    s.env = {{"MYSQL_USER", "u"}};
    s.writeDefaults(tc.content);
    result<config> cfg = s.parse(validArgs({"-dry_run"}));
    ASSERT_EQ(cfg.has_value(), tc.ok);
    if (!cfg) {
      EXPECT_EQ(cfg.error().text(), badFileMessage);
      continue;
    }
    EXPECT_EQ(cfg->accessKey, tc.wantAccess);
  }
}

TEST(parseConfig, unreadableDefaultsFileIsAnErrorWithItsCause) {
  settings s;
  s.env = fullEnv;
  ASSERT_EQ(::mkdir(s.file().c_str(), 0700), 0);
  result<config> cfg = s.parse(validArgs({"-dry_run"}));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(),
            "读取本地默认认证配置: read .auth-defaults.json: is a directory");
  ASSERT_NE(cfg.error().cause(), nullptr);
  EXPECT_EQ(cfg.error().cause()->text(),
            "read .auth-defaults.json: is a directory");
}

TEST(parseConfig, defaultsFileIsReadAfterTheEarlierChecks) {
  settings s;
  s.writeDefaults("not json");
  // The user check comes after the file: a bad file wins over a missing
  // user, but a bad option wins over a bad file.
  result<config> cfg = s.parse(validArgs());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), badFileMessage);
  cfg = s.parse(validArgs({"-workers=0"}));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), positiveMessage);
}

}  // namespace
}  // namespace quillsum
