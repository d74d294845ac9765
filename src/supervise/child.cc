#include "supervise/child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/channel.h"
#include "common/format.h"
#include "supervise/note.h"

namespace quillsum::supervise {

namespace {

// Our environment for the child, with the channel's variable naming fd
// (and any value of it we inherited gone): built before the fork, since
// the child may only make async-signal-safe calls.
std::vector<std::string> childEnvironment(int fd) {
  const std::string prefix = std::string(channelVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + std::to_string(fd));
  return env;
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void becomeTool(const char* path, char* const* argv,
                             char* const* envp, const childSignals& sigs,
                             int stderrEnd, int channelEnd, int reportEnd,
                             pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);  // the parent died already
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::sigaction(SIGPIPE, &sigs.sigpipe, nullptr);
  ::sigprocmask(SIG_SETMASK, &sigs.mask, nullptr);
  // The one descriptor of ours the tool keeps: its end of the channel,
  // under the number the environment names.
  if (::dup2(stderrEnd, STDERR_FILENO) >= 0 &&
      ::fcntl(channelEnd, F_SETFD, 0) == 0) {
    ::execve(path, argv, envp);
  }
  const int e = errno;
  while (::write(reportEnd, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

result<toolChild> startTool(const std::string& path,
                            const std::vector<std::string>& args,
                            const childSignals& sigs) {
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(fmt::format("socketpair: {}", systemText(errno)));
  }
  uniqueFd ourEnd(pair[0]), toolEnd(pair[1]);
  std::vector<std::string> envText = childEnvironment(toolEnd.get());
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return fail(fmt::format("pipe: {}", systemText(errno)));
  }
  uniqueFd readEnd(out[0]), writeEnd(out[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return fail(fmt::format("pipe: {}", systemText(errno)));
  }
  uniqueFd reportRead(report[0]), reportWrite(report[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(fmt::format("fork: {}", systemText(errno)));
  if (pid == 0) {
    becomeTool(argv[0], argv.data(), envp.data(), sigs, writeEnd.get(),
               toolEnd.get(), reportWrite.get(), parent);
  }
  writeEnd.reset();
  toolEnd.reset();
  reportWrite.reset();
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &childErr, sizeof childErr)) < 0 &&
         errno == EINTR) {
  }
  if (n == sizeof childErr) {
    // exec failed: the child has ended; reap it here.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(fmt::format("{}: {}", path, systemText(childErr)));
  }
  return toolChild{.pid = pid,
                   .stderrPipe = std::move(readEnd),
                   .channel = std::move(ourEnd)};
}

}  // namespace quillsum::supervise
