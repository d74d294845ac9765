#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quillsum::testing {

// Test-only: runs promtool (Debian's prometheus package) with args and the
// file at input as its standard input; its exit status, or -1 when it
// could not be run. promtool's output goes to the test's own output.
inline int promtool(const std::vector<std::string>& args,
                    const std::string& input = "/dev/null") {
  std::vector<std::string> argvText{"promtool"};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(),
                                     O_RDONLY, 0);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, "promtool", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int ws = 0;
  if (::waitpid(pid, &ws, 0) != pid) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

}  // namespace quillsum::testing
