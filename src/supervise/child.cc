#include "supervise/child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"

namespace quillsum::supervise {

namespace {

std::string systemText(int errnum) {
  char buf[256];
  return ::strerror_r(errnum, buf, sizeof buf);
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void becomeTool(const char* path, char* const* argv,
                             const childSignals& sigs, int stderrEnd,
                             int reportEnd, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);  // the parent died already
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::sigaction(SIGPIPE, &sigs.sigpipe, nullptr);
  ::sigprocmask(SIG_SETMASK, &sigs.mask, nullptr);
  if (::dup2(stderrEnd, STDERR_FILENO) >= 0) ::execv(path, argv);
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
    becomeTool(argv[0], argv.data(), sigs, writeEnd.get(), reportWrite.get(),
               parent);
  }
  writeEnd.reset();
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
  return toolChild{.pid = pid, .stderrPipe = std::move(readEnd)};
}

}  // namespace quillsum::supervise
