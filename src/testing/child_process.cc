/*
 * Starts a program for a test, gathers its output and ends it within a time limit. launch builds
 * what the child needs before fork, then learns through a pipe whether exec worked. When output is
 * collected, two reader threads append to out and err under mu and wake waitForErr through grew.
 * wait reaps the child, killing it when the limit has passed, and joins the readers before it
 * copies the texts. The reaped flag tells the destructor whether a child is left to kill, and the
 * start and run overloads are shorter ways through launch.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"

namespace quillsum::testing {

namespace {

using namespace std::chrono_literals;

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

std::unexpected<error> systemError(std::string_view what, int cause) {
  return fail(fmt::format("{}: {}", what, std::strerror(cause)));
}

// Descriptors the test closes whatever happens to the start.
class ownedFds {
 public:
  // Runs in the parent only, on an early return as on success; the child leaves through exec or
  // _exit, neither of which runs destructors.
  ~ownedFds() {
    for (const int fd : fds) ::close(fd);
  }
  void add(int fd) { fds.push_back(fd); }
  void closeNow(int fd) {
    ::close(fd);
    handOver(fd);
  }
  void handOver(int fd) { std::erase(fds, fd); }

 private:
  std::vector<int> fds;
};

// Moves fd onto target in the child; async-signal-safe.
bool moveOnto(int fd, int target) {
  if (fd < 0 || ::dup2(fd, target) < 0) return false;
  // A descriptor from 0 to 2 stays open: it may be the target itself, on which dup2 does nothing,
  // and closing it would undo the move.
  if (fd > STDERR_FILENO) ::close(fd);
  return true;
}

}  // namespace

result<std::unique_ptr<childProcess>> childProcess::launch(
    const launchOptions& o) {
  if (o.args.empty()) return fail("spawn: no program");
  std::unique_ptr<childProcess> c(new childProcess);
  // Everything the child needs is built before fork: the child of a
  // threaded process may only make async-signal-safe calls.
  std::string slave;
  if (o.onTerminal) {
    c->terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (c->terminal < 0 || ::grantpt(c->terminal) != 0 ||
        ::unlockpt(c->terminal) != 0 ||
        ::ptsname_r(c->terminal, name, sizeof name) != 0) {
      return systemError("pseudo-terminal", errno);
    }
    slave = name;
  }
  ownedFds fds;
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (o.streams == launchOptions::output::collect) {
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return systemError("pipe", errno);
    fds.add(outPipe[0]);
    fds.add(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return systemError("pipe", errno);
    fds.add(errPipe[0]);
    fds.add(errPipe[1]);
  }
  // The child reports a failed set-up or exec here; a successful exec
  // closes it. Waiting for that also keeps the starting thread alive until
  // the parent-death signal is armed: armed after the thread has ended, it
  // would never fire.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return systemError("pipe", errno);
  fds.add(report[0]);
  fds.add(report[1]);

  std::vector<std::string> argvText = o.args, envText = o.env.value_or(
                                                   std::vector<std::string>{});
  std::vector<char*> argv = pointers(argvText), envv = pointers(envText);
  // No env means our own environment; an env with no entries means an empty one.
  char** envp = o.env ? envv.data() : environ;
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = ::getpid();

  c->started = std::chrono::steady_clock::now();
  c->pid = ::fork();
  if (c->pid < 0) return systemError("fork", errno);
  if (c->pid == 0) {
    if (o.diesWithThread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The whole parent process may have ended before the line above.
      if (::getppid() != parent) ::_exit(127);
    }
    bool ready = true;
    if (o.onTerminal) {
      // A session leader that opens a terminal without O_NOCTTY makes it
      // its controlling one; TIOCSCTTY says so outright.
      ::setsid();
      const int tty = ::open(slave.c_str(), O_RDWR);
      ready = tty >= 0 && ::ioctl(tty, TIOCSCTTY, 0) == 0 &&
              moveOnto(tty, STDIN_FILENO);
    } else {
      ready = moveOnto(::open(o.stdinPath.c_str(), O_RDONLY), STDIN_FILENO);
    }
    if (ready && o.streams == launchOptions::output::collect) {
      ready = ::dup2(outPipe[1], STDOUT_FILENO) >= 0 &&
              ::dup2(errPipe[1], STDERR_FILENO) >= 0;
    } else if (ready && o.streams == launchOptions::output::appendTo) {
      const int log =
          ::open(o.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      // moveOnto closes log, so standard error has to be copied from it first.
      ready = log >= 0 && ::dup2(log, STDERR_FILENO) >= 0 &&
              moveOnto(log, STDOUT_FILENO);
    }
    // Only now, so that relative stdinPath and logPath start from our directory, while a relative
    // program path starts from cwd.
    if (ready && !o.cwd.empty()) ready = ::chdir(o.cwd.c_str()) == 0;
    if (ready) {
      // Handlers first, then the mask: a pending signal must not run the
      // test's handler in the child.
      for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &byDefault, nullptr);
      }
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // execvpe searches the PATH of our own environment, not the one in envp.
      if (o.searchPath) {
        ::execvpe(argv[0], argv.data(), envp);
      } else {
        ::execve(argv[0], argv.data(), envp);
      }
    }
    // The step that failed has set errno; it is saved before write can change it.
    const int cause = errno;
    (void)!::write(report[1], &cause, sizeof cause);
    ::_exit(127);
  }
  // With our own copy open, the read below would never reach end of file after a successful exec.
  fds.closeNow(report[1]);
  int cause = 0;
  ssize_t n;
  while ((n = ::read(report[0], &cause, sizeof cause)) < 0 && errno == EINTR) {
  }
  // A full int is the child's errno. Zero bytes mean that the pipe closed without a report, as a
  // successful exec does.
  if (n == static_cast<ssize_t>(sizeof cause)) {
    reapWithin(c->pid, untilItEnds);
    c->reaped = true;
    return systemError(fmt::format("start {}", o.args[0]), cause);
  }
  if (o.streams == launchOptions::output::collect) {
    // Only the child writes to the pipes; the readers own the read ends.
    fds.closeNow(outPipe[1]);
    fds.closeNow(errPipe[1]);
    // Each read end now belongs to its collect thread, which closes it; fds must not close it a
    // second time.
    fds.handOver(outPipe[0]);
    fds.handOver(errPipe[0]);
    c->outReader =
        std::jthread(&childProcess::collect, c.get(), outPipe[0], &c->out);
    c->errReader =
        std::jthread(&childProcess::collect, c.get(), errPipe[0], &c->err);
  }
  return c;
}

childProcess::outcome childProcess::run(const launchOptions& options,
                                        std::chrono::milliseconds limit) {
  result<std::unique_ptr<childProcess>> c = launch(options);
  if (!c) {
    outcome failed;
    failed.err = c.error().text();
    return failed;
  }
  return (*c)->wait(limit);
}

std::unique_ptr<childProcess> childProcess::start(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, const std::string& cwd) {
  launchOptions o;
  o.args = {program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = env;
  o.cwd = cwd;
  result<std::unique_ptr<childProcess>> c = launch(o);
  return c ? std::move(*c) : nullptr;
}

childProcess::outcome childProcess::run(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env,
                                        const std::string& cwd,
                                        std::chrono::milliseconds limit) {
  std::unique_ptr<childProcess> c = start(program, args, env, cwd);
  if (!c) {
    outcome failed;
    failed.err = "spawn failed";
    return failed;
  }
  return c->wait(limit);
}

childProcess::~childProcess() {
  // pid is -1 after a failed fork, and kill with -1 would reach every process we may signal.
  if (!reaped && pid > 0) {
    ::kill(pid, SIGKILL);
    reapWithin(pid, untilItEnds);
  }
  hangUp();
}

void childProcess::signal(int sig) const { ::kill(pid, sig); }

bool childProcess::waitForErr(std::string_view needle,
                              std::chrono::milliseconds limit) {
  // Searches all of err so far, so text that came before the call counts. The end of the output
  // wakes nobody: without the needle the wait lasts the whole limit.
  mutexLock lock(mu);
  return grew.wait_for(lock, limit, [&]() REQUIRES(mu) {
    return err.find(needle) != std::string::npos;
  });
}

std::string childProcess::errSoFar() {
  mutexLock lock(mu);
  return err;
}

childProcess::outcome childProcess::wait(std::chrono::milliseconds limit) {
  outcome o;
  if (!reaped) {
    std::optional<int> ended = reapWithin(pid, limit);
    if (!ended) {
      o.timedOut = true;
      ::kill(pid, SIGKILL);
      ended = reapWithin(pid, untilItEnds);
    }
    reaped = true;
    status = ended.value_or(-1);
  }
  // Taken before the joins, so time spent waiting for the pipes is not counted; start-up is, since
  // started is set before fork.
  o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  o.status = status;
  // The pipes reach their end once the program and anything it started
  // have closed them.
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
  // Locked only after the joins: the readers need mu to append, and joining them while holding it
  // could hang.
  mutexLock lock(mu);
  o.out = out;
  o.err = err;
  return o;
}

bool childProcess::type(std::string_view typed) const {
  return terminal >= 0 && ::write(terminal, typed.data(), typed.size()) ==
                              static_cast<ssize_t>(typed.size());
}

void childProcess::hangUp() {
  if (terminal >= 0) ::close(terminal);
  terminal = -1;
}

pid_t childProcess::release() {
  // Marks a child that may still run as reaped, so that the destructor does not kill it and wait
  // does not reap it; that is then up to the caller.
  reaped = true;
  return pid;
}

void childProcess::collect(int fd, std::string* sink) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Held for the append alone, not for the read, so errSoFar and waitForErr are not blocked by a
    // silent child.
    mutexLock lock(mu);
    sink->append(buf, static_cast<std::size_t>(n));
    grew.notify_all();
  }
  ::close(fd);
}

std::optional<int> reapWithin(pid_t child, std::chrono::milliseconds limit) {
  const auto begun = std::chrono::steady_clock::now();
  const int flags = limit == untilItEnds ? 0 : WNOHANG;
  for (;;) {
    int ws = 0;
    const pid_t got = ::waitpid(child, &ws, flags);
    if (got == child) {
      // A child killed by SIGKILL (9) gives 137, the same as one that exits with 137.
      return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    if (got < 0 && errno == ECHILD) return -1;
    if (got < 0 && errno == EINTR) continue;
    // Asked after waitpid, so even a limit of zero looks at the child once.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begun) >= limit) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace quillsum::testing
