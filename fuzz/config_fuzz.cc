// The command line as the tool reads it: the option parser with every
// option the tool declares, then the checks of the values. The input is the
// argument list, separated by NUL bytes. The environment is complete and
// no defaults file exists, so every argument list is judged on its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/escape.h"
#include "fuzz/fuzz_support.h"
#include "main/address.h"
#include "main/config.h"

namespace {

using quillsum::fuzz::require;

struct run {
  std::vector<std::string> args;
  quillsum::result<quillsum::config> cfg;
  std::string output;  // what went to standard error
};

run parse(std::vector<std::string> args) {
  static const std::map<std::string, std::string> env = {
      {"MYSQL_USER", "u"},
      {"MYSQL_PASSWORD", "p"},
      {"EXTERNAL_ACCESS_KEY", "ak"},
      {"EXTERNAL_SECRET_KEY", "sk"},
  };
  std::string output;
  const quillsum::configSources sources{
      .lookupEnv = [](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      .workDir = "/nonexistent/quillsum-fuzz",
      .writeStderr = [&](std::string_view text) { output += text; },
  };
  auto cfg = quillsum::parseConfig(args, sources);
  return {std::move(args), std::move(cfg), std::move(output)};
}

// Values typed for the secret key that could only be shown by leaking it:
// long enough and plain enough not to stand in any fixed text by chance,
// and part of no other argument than as itself.
std::vector<std::string> typedSecrets(const std::vector<std::string>& args) {
  static const std::string usage = parse({"-h"}).output;
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::size_t start = a.find_first_not_of('-');
    if (start == 0 || start == std::string::npos) continue;
    const std::string_view body = std::string_view(a).substr(start);
    const std::size_t eq = body.find('=');
    if (body.substr(0, eq) != "external_secret_key") continue;
    // "-external_secret_key=" and a word after it count as the value too.
    if (eq != std::string_view::npos && eq + 1 < body.size()) {
      secrets.emplace_back(body.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      secrets.push_back(args[i + 1]);
    }
  }
  std::erase_if(secrets, [&](const std::string& v) {
    if (v.size() < 6 || usage.find(v) != std::string::npos) return true;
    for (const char c : v) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z');
      if (!alnum) return true;
    }
    for (const std::string& a : args) {
      if (a.find(v) == std::string::npos) continue;
      if (a != v && a.find("external_secret_key=" + v) == std::string::npos) {
        return true;
      }
    }
    return false;
  });
  return secrets;
}

void checkRefusal(const run& r) {
  const quillsum::error& e = r.cfg.error();
  require(!e.text().empty(), "a refusal says why");
  for (const std::string& secret : typedSecrets(r.args)) {
    require(e.text().find(secret) == std::string::npos &&
                r.output.find(secret) == std::string::npos,
            "the secret key is never shown");
  }
  if (r.output.empty() || e.is(quillsum::errorKind::helpRequested)) return;
  // The line is escaped as the log line that repeats the text will be.
  std::string line;
  quillsum::escapeControls(e.text(),
                           [&](std::string_view piece) { line.append(piece); });
  require(r.output.starts_with(line + "\n"),
          "a parse problem prints its line before the usage");
  require(r.output.find('\n') == line.size(), "the problem is on one line");
}

void checkAccepted(const run& r) {
  const quillsum::config& cfg = *r.cfg;
  require(r.output.empty(), "a valid command line prints nothing");
  require(quillsum::isRootURL(cfg.apiURL) && !cfg.apiURL.ends_with('/'),
          "api_url is a root address without a trailing slash");
  require(quillsum::splitHostPort(cfg.mysqlURL).has_value(),
          "mysql_url is host:port");
  require(cfg.workers > 0 && cfg.batchSize > 0 &&
              cfg.requestTimeout > std::chrono::nanoseconds::zero(),
          "counts and the time limit are positive");
  require(!cfg.ownerID.empty() && !cfg.authOwner.empty() &&
              !cfg.accessKey.empty() && !cfg.secretKey.empty(),
          "every credential is set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    args = quillsum::fuzz::splitAtNUL(quillsum::fuzz::bytesOf(data, size));
  }
  const run r = parse(std::move(args));
  if (r.cfg) {
    checkAccepted(r);
  } else {
    checkRefusal(r);
  }
  return 0;
}
