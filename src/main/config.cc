/*
 * Turns the command line, the environment and a defaults file into one config, or into the first
 * error met. The two-argument parseConfig does the work through the sources it is handed, and the
 * one-argument form supplies the process's own. Options are parsed into the config and a side
 * record for the credentials. Address, ID and number checks follow, then the credentials are
 * layered from the weakest source to the strongest, and the completeness checks come last.
 */
#include "main/config.h"

#include <cstdlib>

#include "common/format.h"
#include "flags/flag_values.h"
#include "flags/flags.h"
#include "main/address.h"
#include "main/auth_defaults.h"

namespace quillsum {

namespace {

// Values that only reach the record when their option was given, so that
// an option given empty can still override the environment.
struct authOptions {
  std::string owner;
  std::string accessKey;
  std::string secretKey;
};

void declareOptions(flagSet& fs, config& cfg, authOptions& auth) {
  fs.stringVar(&cfg.apiURL, "api_url", "", "平台地址，例如 https://10.0.0.10");
  fs.stringVar(&cfg.mysqlURL, "mysql_url", "",
               "MySQL host:port，例如 10.0.0.20:3306");
  // Bound to the same field as mysql_url, so either spelling fills cfg.mysqlURL and the check
  // below sees one value.
  fs.stringVar(&cfg.mysqlURL, "mysql_rul", "", "mysql_url 的兼容别名");
  fs.stringVar(&cfg.ownerID, "owner_id", "1817807339049136130",
               "待处理记录的 create_user");
  fs.stringVar(&auth.owner, "external_owner", "",
               "覆盖平台签名身份，不改变 owner_id 数据筛选");
  fs.stringVar(&auth.accessKey, "external_access_key", "",
               "覆盖平台 AccessKey；未指定时使用环境变量或本地默认配置");
  fs.stringVar(&auth.secretKey, "external_secret_key", "",
               "覆盖平台 SecretKey；未指定时使用环境变量或本地默认配置");
  // Whatever goes wrong on the command line, the secret is not echoed.
  fs.hideValue("external_secret_key");
  fs.intVar(&cfg.workers, "workers", 4, "同时下载、计算和更新的协程数");
  fs.intVar(&cfg.batchSize, "batch_size", 100, "每批读取的数据库记录数");
  fs.durationVar(&cfg.requestTimeout, "request_timeout",
                 std::chrono::minutes(10), "每次下载 HTTP 请求的超时");
  fs.boolVar(&cfg.insecure, "insecure", false,
             "跳过平台 HTTPS 证书验证，仅用于已确认的自签名环境");
  fs.boolVar(&cfg.dryRun, "dry_run", false,
             "仅列出和统计候选记录，不下载、不更新");
}

// A missing member reads as an empty string, so callers treat it like one that holds nothing.
std::string memberOf(const authDefaults& defaults, const std::string& name) {
  auto it = defaults.find(name);
  return it == defaults.end() ? std::string() : it->second;
}

}  // namespace

result<config> parseConfig(const std::vector<std::string>& args,
                           const configSources& sources) {
  config cfg;
  authOptions auth;
  flagSet fs("quillsum", sources.writeStderr);
  declareOptions(fs, cfg, auth);
  if (result<void> parsed = fs.parse(args); !parsed) {
    return std::unexpected(parsed.error());
  }
  if (!fs.args().empty()) {
    return fail(fmt::format("不支持位置参数: {}", quoteList(fs.shownArgs())));
  }

  while (cfg.apiURL.ends_with('/')) cfg.apiURL.pop_back();
  if (!isRootURL(cfg.apiURL)) {
    return fail(
        "api_url 必须是包含 http(s):// 的平台根地址，不能包含路径、凭据、"
        "查询参数");
  }
  if (!splitHostPort(cfg.mysqlURL)) {
    return fail("mysql_url 必须使用 host:port 格式");
  }
  // Parsed only as a check: the number is dropped and the text kept, so 0042 stays 0042. Base 10
  // refuses 0x10, and the || reads *owner only after a successful parse.
  if (result<std::int64_t> owner = parseInteger(cfg.ownerID, 10);
      !owner || *owner <= 0) {
    return fail("owner_id 必须是有效的正整数 ID");
  }
  if (cfg.workers <= 0 || cfg.batchSize <= 0 ||
      cfg.requestTimeout <= std::chrono::nanoseconds::zero()) {
    return fail("workers、batch_size、request_timeout 必须大于零");
  }

  const auto env = [&](const std::string& name) {
    return sources.lookupEnv(name);
  };
  cfg.mysqlUser = env("MYSQL_USER").value_or("");
  cfg.mysqlPassword = env("MYSQL_PASSWORD").value_or("");

  // Read and checked in dry-run mode too: a broken file is an operator's
  // mistake either way.
  result<authDefaults> defaults = readAuthDefaults(sources.workDir);
  if (!defaults) return std::unexpected(defaults.error());
  cfg.accessKey = memberOf(*defaults, "EXTERNAL_ACCESS_KEY");
  cfg.secretKey = memberOf(*defaults, "EXTERNAL_SECRET_KEY");
  // Set but empty counts: it hides the defaults file's key on purpose.
  if (auto v = env("EXTERNAL_ACCESS_KEY")) cfg.accessKey = *v;
  if (auto v = env("EXTERNAL_SECRET_KEY")) cfg.secretKey = *v;
  // The first non-empty candidate wins, so an owner variable set to empty is passed over, unlike
  // an empty key. ownerID passed its check above and cannot be empty, so authOwner is filled when
  // the loop ends.
  for (const std::string& candidate :
       {env("EXTERNAL_OWNER").value_or(""),
        env("EXTERNAL_AKSK_OWNER").value_or(""),
        memberOf(*defaults, "EXTERNAL_OWNER"), cfg.ownerID}) {
    if (!candidate.empty()) {
      cfg.authOwner = candidate;
      break;
    }
  }
  // given() tells an option typed as empty from one left out: -external_owner= clears the
  // identity, while no option keeps the layered value.
  if (fs.given("external_owner")) cfg.authOwner = auth.owner;
  if (fs.given("external_access_key")) cfg.accessKey = auth.accessKey;
  if (fs.given("external_secret_key")) cfg.secretKey = auth.secretKey;

  if (cfg.mysqlUser.empty()) {
    return fail("请设置 MYSQL_USER 和 MYSQL_PASSWORD 环境变量");
  }
  // A dry run passes without credentials; only the database user is required of it.
  if (!cfg.dryRun && (cfg.authOwner.empty() || cfg.accessKey.empty() ||
                      cfg.secretKey.empty())) {
    return fail(
        "请通过认证启动参数、.auth-defaults.json 或环境变量设置完整的 "
        "owner、AccessKey、SecretKey");
  }
  return cfg;
}

result<config> parseConfig(const std::vector<std::string>& args) {
  // An unset variable gives nullopt and a set but empty one gives an empty string, a difference
  // the key lookup depends on.
  const configSources process{
      .lookupEnv = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      .workDir = ".",
      .writeStderr = writeStderr,
  };
  return parseConfig(args, process);
}

}  // namespace quillsum
