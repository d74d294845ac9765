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
#include "fuzz/fuzz_support.h"
#include "main/address.h"
#include "main/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using quillsum::fuzz::require;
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
  const std::vector<std::string> args =
      size == 0
          ? std::vector<std::string>{}
          : quillsum::fuzz::splitAtNUL(quillsum::fuzz::bytesOf(data, size));

  const auto cfg = quillsum::parseConfig(args, sources);
  if (!cfg) {
    const quillsum::error& e = cfg.error();
    require(!e.text().empty(), "a refusal says why");
    if (!output.empty() && !e.is(quillsum::errorKind::helpRequested)) {
      require(output.starts_with(e.text() + "\n"),
              "a parse problem prints its line before the usage");
    }
    return 0;
  }
  require(output.empty(), "a valid command line prints nothing");
  require(quillsum::isRootURL(cfg->apiURL) && !cfg->apiURL.ends_with('/'),
          "api_url is a root address without a trailing slash");
  require(quillsum::splitHostPort(cfg->mysqlURL).has_value(),
          "mysql_url is host:port");
  require(cfg->workers > 0 && cfg->batchSize > 0 &&
              cfg->requestTimeout > std::chrono::nanoseconds::zero(),
          "counts and the time limit are positive");
  require(!cfg->ownerID.empty() && !cfg->authOwner.empty() &&
              !cfg->accessKey.empty() && !cfg->secretKey.empty(),
          "every credential is set");
  return 0;
}
