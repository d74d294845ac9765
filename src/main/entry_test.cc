#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "main/config.h"

namespace quillsum {
namespace {

struct outcome {
  int status = -1;  // exit status, or -1 when the process did not exit
  std::string out, err;
};

// The built program, started in a folder of our choice with exactly the
// environment we give it, its output read through pipes.
class program {
 public:
  program(const std::vector<std::string>& args,
          const std::vector<std::string>& env, const std::string& dir) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // Whatever this test process blocks or ignores, the program starts
    // with the signals' ordinary handling.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, both;
    sigemptyset(&none);
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &both);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argStore = {QUILLSUM_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, QUILLSUM_BINARY, &actions, &attr,
                                 argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    fds[0] = outPipe[0];
    fds[1] = errPipe[0];
    if (rc != 0) pid = -1;
  }

  ~program() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  pid_t id() const { return pid; }

  // Reads output until the program ends, and its exit status. Kills it if
  // it has not ended within 30 seconds.
  outcome finish() {
    outcome o;
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    std::string* sinks[2] = {&o.out, &o.err};
    while ((fds[0] >= 0 || fds[1] >= 0) && pid > 0) {
      timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > 30) {
        ::kill(pid, SIGKILL);
        break;
      }
      // A negative descriptor is left out by poll.
      pollfd ready[2] = {{.fd = fds[0], .events = POLLIN, .revents = 0},
                         {.fd = fds[1], .events = POLLIN, .revents = 0}};
      if (::poll(ready, 2, 1000) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || ready[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i], buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    if (pid > 0) {
      int wstatus = 0;
      ::waitpid(pid, &wstatus, 0);
      pid = -1;
      if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
    }
    return o;
  }

 private:
  pid_t pid = -1;
  int fds[2] = {-1, -1};  // the program's stdout and stderr
};

outcome runProgram(const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const std::string& dir) {
  program p(args, env, dir);
  return p.finish();
}

// "YYYY/MM/DD HH:MM:SS " followed by text and a newline.
bool isLogLine(std::string_view line, std::string_view text) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() != shape.size() + text.size() + 1) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.substr(shape.size(), text.size()) == text && line.back() == '\n';
}

class entry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillsum-entry-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    dir = made;
    std::string captured;
    const configSources sources{
        .lookupEnv = [](const std::string&) { return std::nullopt; },
        .workDir = dir,
        .writeStderr = [&](std::string_view t) { captured += t; },
    };
    ASSERT_FALSE(parseConfig({"-h"}, sources).has_value());
    usage = captured;
  }
  void TearDown() override { ::rmdir(dir.c_str()); }

  std::string dir;
  std::string usage;
};

TEST_F(entry, helpPrintsTheUsageAndSucceeds) {
  for (std::string_view flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const outcome o = runProgram({std::string(flag)}, {}, dir);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, usage);
  }
}

TEST_F(entry, badOptionPrintsProblemUsageAndStopLine) {
  const outcome o = runProgram({"-bogus"}, {"MYSQL_USER=u"}, dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  const std::string problem = "flag provided but not defined: -bogus";
  const std::string head = problem + "\n" + usage;
  ASSERT_TRUE(o.err.starts_with(head)) << o.err;
  EXPECT_TRUE(isLogLine(std::string_view(o.err).substr(head.size()),
                        "停止: " + problem))
      << o.err;
}

TEST_F(entry, settingsErrorIsOneStopLine) {
  struct testCase {
    std::vector<std::string> args, env;
    std::string_view want;
  };
  const testCase cases[] = {
      {{},
       {},
       "停止: api_url 必须是包含 http(s):// "
       "的平台根地址，不能包含路径、凭据、查询参数"},
      {{"--api_url=https://10.0.0.10", "--mysql_url=10.0.0.20:3306"},
       {"MYSQL_PASSWORD=p"},
       "停止: 请设置 MYSQL_USER 和 MYSQL_PASSWORD 环境变量"},
      {{"--api_url=https://10.0.0.10", "--mysql_url=10.0.0.20:3306", "stray"},
       {"MYSQL_USER=u"},
       R"(停止: 不支持位置参数: ["stray"])"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.want);
    const outcome o = runProgram(tc.args, tc.env, dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(isLogLine(o.err, tc.want)) << o.err;
  }
}

// A loopback port that accepts connections and never says a word, so
// that the program's database handshake waits until something ends it.
class silentServer {
 public:
  silentServer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) !=
            0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~silentServer() {
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
  }

  // True once a client has connected, within 20 seconds.
  bool waitForClient() {
    pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20'000) != 1) return false;
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted >= 0;
  }

  int port = 0;

 private:
  int listener = -1;
  int accepted = -1;
};

TEST_F(entry, signalDuringTheRunEndsItWithTheStopLine) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    silentServer db;
    ASSERT_NE(db.port, 0);
    program p({"--api_url=https://127.0.0.1", "--dry_run",
               "--mysql_url=127.0.0.1:" + std::to_string(db.port)},
              {"MYSQL_USER=u"}, dir);
    ASSERT_GT(p.id(), 0);
    // The program listens for signals before it first connects.
    ASSERT_TRUE(db.waitForClient());
    ASSERT_EQ(::kill(p.id(), sig), 0);
    const outcome o = p.finish();
    EXPECT_EQ(o.status, 1) << "not ended by itself: " << o.err;
    EXPECT_EQ(o.out, "");
    ASSERT_TRUE(o.err.ends_with("context canceled\n")) << o.err;
    EXPECT_TRUE(isLogLine(o.err, o.err.substr(20, o.err.size() - 21)));
    EXPECT_EQ(o.err.substr(20, 8), "停止: ") << o.err;
  }
}

}  // namespace
}  // namespace quillsum
