/*
 * Runs parseConfig against a temporary directory, a map standing in for the environment and a
 * string collecting what would go to stderr, so the process's own environment is not touched. A
 * test fills env, may write the defaults file, then calls parse, which hands all three over
 * through callbacks.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "main/config.h"

// What the tests of the settings share: parseConfig run in a throwaway
// working directory, and a command line that passes every check.
namespace quillsum {

inline constexpr std::string_view apiMessage =
    "api_url 必须是包含 http(s):// 的平台根地址，不能包含路径、凭据、查询参数";
inline constexpr std::string_view mysqlMessage =
    "mysql_url 必须使用 host:port 格式";
inline constexpr std::string_view positiveMessage =
    "workers、batch_size、request_timeout 必须大于零";

using envMap = std::map<std::string, std::string>;

// A throwaway working directory, an environment and a captured stderr for
// one parseConfig call.
class settings {
 public:
  settings() {
    // mkdtemp overwrites the X's in place, so the template is a writable local array, and the
    // result points into it until dir takes a copy.
    char tmpl[] = "/tmp/quillsum-config-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    dir = made == nullptr ? "" : made;
  }
  // Both unlink and rmdir are tried on the same path, since a test may have put a file or a
  // directory there; the call that does not fit just fails. The entry goes first because rmdir
  // refuses a directory that is not empty.
  ~settings() {
    ::unlink(file().c_str());
    ::rmdir(file().c_str());
    ::rmdir(dir.c_str());
  }
  settings(const settings&) = delete;
  settings& operator=(const settings&) = delete;

  std::string file() const { return dir + "/.auth-defaults.json"; }

  void writeDefaults(std::string_view content) const {
    const uniqueFd fd(
        ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // ASSERT macros return from the enclosing function, which must therefore return void; the
    // calling test carries on after a failure here.
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }

  result<config> parse(const std::vector<std::string>& args) {
    // Cleared on each call, so the text belongs to the latest parse alone, while env and the
    // directory carry over.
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
inline std::vector<std::string> validArgs(std::vector<std::string> extra = {}) {
  // Uses two spellings on purpose worth keeping: --name=value in one argument and -name followed
  // by its value in the next.
  std::vector<std::string> args = {"--api_url=https://10.0.0.10", "-mysql_url",
                                   "10.0.0.20:3306"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

inline const envMap fullEnv = {{"MYSQL_USER", "u"},
                               {"MYSQL_PASSWORD", "p"},
                               {"EXTERNAL_ACCESS_KEY", "ak"},
                               {"EXTERNAL_SECRET_KEY", "sk"}};

}  // namespace quillsum
