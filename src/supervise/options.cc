#include "supervise/options.h"

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/format.h"

namespace quillsum::supervise {

namespace {

// An argument as the tool's flag parser reads it, without the one or two
// dashes that make it an option; nothing for an argument that is none.
std::optional<std::string_view> optionBody(std::string_view arg) {
  if (arg.starts_with("--")) return arg.substr(2);
  if (arg.starts_with("-")) return arg.substr(1);
  return std::nullopt;
}

// The tool's option that carries a secret. On this command line it would be
// readable by every user of the host (ps), so it is refused here, before
// the tool could mask it in its own messages.
bool secretOnCommandLine(const std::vector<std::string>& toolArgs) {
  for (std::string_view arg : toolArgs) {
    const std::optional<std::string_view> a = optionBody(arg);
    if (a && (*a == "external_secret_key" ||
              a->starts_with("external_secret_key="))) {
      return true;
    }
  }
  return false;
}

bool executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

result<std::string> onPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.empty()) dir = ".";
    const std::string candidate = fmt::format("{}/{}", dir, name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(fmt::format("在 PATH 中找不到 {}", name));
}

// The tool may resolve a relative path against another folder one day;
// an absolute one means the same file wherever it is read.
result<void> makeAbsolute(std::string& path) {
  if (path.empty() || path.starts_with("/")) return {};
  std::error_code failed;
  std::filesystem::path whole = std::filesystem::absolute(path, failed);
  if (failed) {
    return fail(fmt::format("{}: {}", quote(path), failed.message()));
  }
  path = whole.string();
  return {};
}

}  // namespace

result<options> parseOptions(std::span<const std::string> args,
                             const flagSet::outputSink& out) {
  options o;
  flagSet fs("quillsum-supervise", out);
  fs.stringVar(&o.tool, "tool", "",
               "要运行的 quillsum；默认取本程序所在目录的 quillsum，其次 PATH");
  fs.stringVar(
      &o.lockFile, "lock_file", "",
      "先对此文件加独占锁（不存在则以 0600 创建）；已被占用时以状态 75 "
      "退出，不启动 quillsum");
  fs.stringVar(&o.metricsFile, "metrics_file", "",
               "Prometheus 文本格式指标文件（先写临时文件再改名）");
  fs.intVar(&o.metricsInterval, "metrics_interval", 5,
            "写指标文件（及推送）的间隔秒数");
  fs.stringVar(&o.pushURL, "push_url", "",
               "Prometheus Pushgateway 地址（如 http://pushgateway:9091）；"
               "指标按 job=quillsum 与 owner_id 分组推送");
  fs.intVar(
      &o.deadline, "deadline", 0,
      "运行超过多少秒即向 quillsum 发送 SIGTERM，以状态 6 退出；0 为不限");
  fs.intVar(&o.breakerRows, "breaker_rows", 10,
            "连续多少行因同一系统性原因失败即停止运行；0 为关闭");
  fs.intVar(&o.progressInterval, "progress_interval", 0,
            "每隔多少秒在标准输出写一行进度；0 为不写");
  fs.boolVar(&o.countFirst, "count_first", false,
             "先用相同选项做一次 dry run 统计候选数");
  fs.stringVar(&o.mysqlTLSCA, "mysql_tls_ca", "",
               "给出则 quillsum 以 TLS 连接 MySQL：服务器证书须由此 CA "
               "文件签发并含 mysql_url 的主机名");
  fs.stringVar(&o.mysqlTLSCert, "mysql_tls_cert", "",
               "MySQL TLS 客户端证书（与 mysql_tls_key、mysql_tls_ca 同用）");
  fs.stringVar(&o.mysqlTLSKey, "mysql_tls_key", "",
               "MySQL TLS 客户端私钥；须归运行用户所有且权限为 0600 或更严");
  fs.stringVar(&o.mysqlServerPublicKey, "mysql_server_public_key", "",
               "MySQL 服务器的 RSA 公钥（PEM），caching_sha2_password "
               "不经 TLS 登录时用它，不向服务器索取");
  fs.boolVar(&o.version, "version", false, "显示版本后退出");
  declarePaceFlags(fs, o.pace);
  result<void> parsed = fs.parse(args);
  if (!parsed) return std::unexpected(parsed.error());
  const std::vector<std::string>& rest = fs.args();
  // The tool's options come after "--" only: a stray word before it is a
  // mistake, not the start of the tool's options.
  const std::size_t used = args.size() - rest.size();
  if (!rest.empty() && (used == 0 || args[used - 1] != "--")) {
    return fail(
        fmt::format("quillsum 的选项须写在 -- 之后: {}", quoteList(rest)));
  }
  o.toolArgs = rest;
  if (o.metricsInterval <= 0) return fail("metrics_interval 必须大于零");
  if (o.deadline < 0) return fail("deadline 不能为负数");
  if (o.breakerRows < 0) return fail("breaker_rows 不能为负数");
  if (o.progressInterval < 0) return fail("progress_interval 不能为负数");
  for (std::string* path : {&o.mysqlTLSCA, &o.mysqlTLSCert, &o.mysqlTLSKey,
                            &o.mysqlServerPublicKey}) {
    if (result<void> made = makeAbsolute(*path); !made) {
      return fail(made.error());
    }
  }
  if (result<void> paced = checkPaceOptions(fs, o.pace); !paced) {
    return std::unexpected(paced.error());
  }
  if (secretOnCommandLine(o.toolArgs)) {
    return fail(
        "external_secret_key 不能写在命令行上（本机任何用户都能用 ps "
        "看到）；请改用环境变量 EXTERNAL_SECRET_KEY 或 .auth-defaults.json");
  }
  return o;
}

std::optional<std::string> toolOwnerID(const std::vector<std::string>& args) {
  std::optional<std::string> owner;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;  // the tool reads no options after it
    // Not an option: a value, or a stray word the tool refuses to start
    // with.
    const std::optional<std::string_view> a = optionBody(args[i]);
    if (!a) continue;
    if (*a == "owner_id" && i + 1 < args.size()) {
      owner = args[++i];
    } else if (a->starts_with("owner_id=")) {
      owner = std::string(a->substr(9));
    }
  }
  return owner;
}

result<std::string> findTool(const std::string& tool) {
  if (!tool.empty()) {
    if (tool.find('/') == std::string::npos) return onPath(tool);
    if (!executable(tool)) return fail(fmt::format("{} 不可执行", tool));
    return tool;
  }
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::string_view exe(self, static_cast<std::size_t>(n));
    const std::string_view dir = exe.substr(0, exe.rfind('/') + 1);
    const std::string beside = fmt::format("{}quillsum", dir);
    if (executable(beside)) return beside;
    if (dir.ends_with("/src/supervise/")) {
      const std::string sameBuild =
          fmt::format("{}main/quillsum", dir.substr(0, dir.size() - 10));
      if (executable(sameBuild)) return sameBuild;
    }
  }
  return onPath("quillsum");
}

}  // namespace quillsum::supervise
