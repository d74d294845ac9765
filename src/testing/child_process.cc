#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quillsum::testing {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::unique_ptr<childProcess> childProcess::start(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, const std::string& cwd) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    return nullptr;
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv = env;
  std::vector<char*> argp = pointers(argv), envp = pointers(envv);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The child starts with default signal handling whatever the test runner
  // has blocked.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::unique_ptr<childProcess> c(new childProcess);
  c->started = std::chrono::steady_clock::now();
  const int rc = ::posix_spawn(&c->pid, program.c_str(), &actions, &attr,
                               argp.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return nullptr;
  }
  const auto collect = [p = c.get()](int fd, std::string* sink) {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      mutexLock lock(p->mu);
      sink->append(buf, static_cast<std::size_t>(n));
      p->grew.notify_all();
    }
    ::close(fd);
  };
  c->outReader = std::jthread(collect, outPipe[0], &c->out);
  c->errReader = std::jthread(collect, errPipe[0], &c->err);
  return c;
}

childProcess::~childProcess() {
  if (!reaped && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

void childProcess::signal(int sig) const { ::kill(pid, sig); }

bool childProcess::waitForErr(std::string_view needle,
                              std::chrono::milliseconds limit) {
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int ws = 0;
  while (!reaped) {
    const pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      o.timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.status = status;
  // The pipes reach their end once the program and anything it started
  // have closed them.
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
  mutexLock lock(mu);
  o.out = out;
  o.err = err;
  return o;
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

}  // namespace quillsum::testing
