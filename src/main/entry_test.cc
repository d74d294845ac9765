#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// Runs the built program in dir with exactly env as its environment, and
// collects its output. Kills it if it has not ended within 30 seconds.
outcome runProgram(const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const std::string& dir) {
  outcome o;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return o;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return o;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> argStore = {QUILLSUM_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, QUILLSUM_BINARY, &actions, nullptr,
                               argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return o;
  }
  timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  pollfd fds[2] = {{.fd = outPipe[0], .events = POLLIN, .revents = 0},
                   {.fd = errPipe[0], .events = POLLIN, .revents = 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 30) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, 1000) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  return o;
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

}  // namespace
}  // namespace quillsum
