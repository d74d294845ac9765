/*
 * Forks a program into a session of its own on a pseudo-terminal and gathers its output through
 * two pipes, each drained by its own thread so that a full pipe does not stall the program.
 * start() sets up the descriptors, the child and the readers; wait() reaps the child, joins the
 * readers and hands over the text. The destructor kills a child that was not waited for.
 */
#include "testing/terminal_run.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace quillsum::testing {

std::unique_ptr<terminalRun> terminalRun::start(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, const std::string& cwd) {
  std::unique_ptr<terminalRun> t(new terminalRun);
  t->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t->master < 0 || ::grantpt(t->master) != 0 ||
      ::unlockpt(t->master) != 0) {
    return nullptr;
  }
  const std::string slave = ::ptsname(t->master);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return nullptr;
  }
  // Built before the fork, as allocating is not async-signal-safe. The pointers lead into these
  // strings, which therefore must not change afterwards.
  std::vector<std::string> argvText{program}, envText = env;
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argvText) argv.push_back(a.data());
  for (std::string& e : envText) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  t->started = std::chrono::steady_clock::now();
  t->pid = ::fork();
  if (t->pid == 0) {
    // Only async-signal-safe calls from here to exec. A session leader
    // that opens a terminal without O_NOCTTY makes it its controlling one;
    // TIOCSCTTY says so outright.
    ::setsid();
    const int tty = ::open(slave.c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(126);
    ::dup2(tty, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // 126 means the setup failed, 127 that exec did. A relative program path is resolved from cwd,
    // since this comes first.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Ignored signals and the blocked mask survive exec, so ^C or a hang-up could otherwise pass
    // the program by.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      ::sigaction(sig, &byDefault, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (t->pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return nullptr;
  }
  t->outReader =
      std::jthread(&terminalRun::collect, t.get(), outPipe[0], &t->out);
  t->errReader =
      std::jthread(&terminalRun::collect, t.get(), errPipe[0], &t->err);
  return t;
}

terminalRun::~terminalRun() {
  // Without the check on pid, a failed fork's -1 would make kill signal every process it may.
  if (pid > 0 && !reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The reader threads are joined after this body, when the members are destroyed.
  hangUp();
}

bool terminalRun::type(std::string_view typed) const {
  return ::write(master, typed.data(), typed.size()) ==
         static_cast<ssize_t>(typed.size());
}

void terminalRun::hangUp() {
  if (master >= 0) ::close(master);
  master = -1;
}

// To be called once: a joined reader cannot be joined again.
quillsum::testing::childProcess::outcome terminalRun::wait(
    std::chrono::milliseconds limit) {
  quillsum::testing::childProcess::outcome o;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int ws = 0;
  while (::waitpid(pid, &ws, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      o.timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Keeps the destructor from killing a process ID the system may have given out again.
  reaped = true;
  o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // A signal shows as a shell reports it: SIGKILL, 9, gives 137.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  // The pipes end once the program and what it started have closed them.
  outReader.join();
  errReader.join();
  // Taken after the joins, since collect() needs mu to finish.
  mutexLock lock(mu);
  o.out = out;
  o.err = err;
  return o;
}

void terminalRun::collect(int fd, std::string* sink) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    mutexLock lock(mu);
    sink->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace quillsum::testing
