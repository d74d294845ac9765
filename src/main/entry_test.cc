/*
 * Runs the built program as a child process and checks what a user sees: exit status, stdout and
 * stderr. The fixture gives each test an empty working folder and the usage text, taken from
 * parseConfig in this process, so the program's output is compared with the same source. Failures
 * are expected to exit with 1 and end stderr with a timestamped stop line, which isLogLine
 * recognises.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/config.h"
#include "testing/child_process.h"
#include "testing/silent_listener.h"

namespace quillsum {
namespace {

using outcome = testing::childProcess::outcome;
using testing::childProcess;

// Long enough for a sanitizer build; the program ends well within it.
constexpr std::chrono::seconds runLimit{30};

// The built program, started in a folder of our choice with exactly the
// environment we give it.
outcome runProgram(const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const std::string& dir) {
  return childProcess::run(QUILLSUM_BINARY, args, env, dir, runLimit);
}

// "YYYY/MM/DD HH:MM:SS " followed by text and a newline.
bool isLogLine(std::string_view line, std::string_view text) {
  // Here d stands for any digit and the rest for itself, 20 characters in all. Digits are not
  // checked as a real date.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  // The exact length, 20 plus the text plus the newline, keeps the indexing below in range and
  // rules out extra output around the line.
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
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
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
    // Asking for help fails before the environment or the folder is used, and leaves the usage
    // listing in captured.
    ASSERT_FALSE(parseConfig({"-h"}, sources).has_value());
    usage = captured;
  }
  // rmdir removes only an empty folder, so a test that puts something in it has to take it out
  // again.
  void TearDown() override { ::rmdir(dir.c_str()); }

  std::string dir;
  std::string usage;
};

TEST_F(entry, helpPrintsTheUsageAndSucceeds) {
  for (std::string_view flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // Help works with an empty environment and no addresses.
    const outcome o = runProgram({std::string(flag)}, {}, dir);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, usage);
  }
}

TEST_F(entry, badOptionPrintsProblemUsageAndStopLine) {
  struct testCase {
    std::string arg, problem;
  };
  const testCase cases[] = {
      {"-bogus", "flag provided but not defined: -bogus"},
      // The secret is masked in both lines.
      {"---external_secret_key=S3cr3t",
       "bad flag syntax: ---external_secret_key=***"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.arg);
    const outcome o = runProgram({tc.arg}, {"MYSQL_USER=u"}, dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The parser's problem line and listing come first; the stop line then repeats the problem, so
    // a secret has to be masked in both places.
    const std::string head = tc.problem + "\n" + usage;
    // Fatal, because the substr below relies on this head being there.
    ASSERT_TRUE(o.err.starts_with(head)) << o.err;
    EXPECT_TRUE(isLogLine(std::string_view(o.err).substr(head.size()),
                          "停止: " + tc.problem))
        << o.err;
  }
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
      {{"--api_url=https://10.0.0.10", "--mysql_url=10.0.0.20:3306",
        "--insecure", "true", "--external_secret_key", "S3cr3t"},
       {"MYSQL_USER=u"},
       R"(停止: 不支持位置参数: ["true" "--external_secret_key" "***"])"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.want);
    const outcome o = runProgram(tc.args, tc.env, dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The whole of stderr has to be the one line, so a usage listing here would fail the case.
    EXPECT_TRUE(isLogLine(o.err, tc.want)) << o.err;
  }
}

// A defaults file that never ends is refused before a byte of it is read.
// The shell caps the run's address space at 1 GiB, so that a run that did
// read it would stop short of memory instead of taking the host's.
TEST_F(entry, defaultsFileThatNeverEndsIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer cannot run under ulimit -v";
#endif
  const std::string file = dir + "/.auth-defaults.json";
  // Both are endless character devices, reached through a symlink. The link is removed in each
  // pass, or the next symlink call would fail because the name exists.
  for (const char* target : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(::symlink(target, file.c_str()), 0);
    // The word sh after the script fills $0, so "$@" is just the program and its options. exec
    // replaces the shell, so the status is the program's own.
    const outcome o =
        childProcess::run("/bin/sh",
                          {"-c", "ulimit -v 1048576; exec \"$@\"", "sh",
                           QUILLSUM_BINARY, "--api_url=https://10.0.0.10",
                           "--mysql_url=10.0.0.20:3306", "--dry_run"},
                          {"MYSQL_USER=u"}, dir, runLimit);
    ::unlink(file.c_str());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(isLogLine(
        o.err, "停止: 读取本地默认认证配置: .auth-defaults.json 不是普通文件"))
        << o.err;
  }
}

TEST_F(entry, signalDuringTheRunEndsItWithTheStopLine) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // A new listener for each signal, so that waitForClient cannot be satisfied by the previous
    // run's connection.
    testing::silentListener db;
    ASSERT_NE(db.port(), 0);
    // A dry run needs no credentials, so MYSQL_USER is enough to get past the settings and on to
    // the database.
    std::unique_ptr<childProcess> p = childProcess::start(
        QUILLSUM_BINARY,
        {"--api_url=https://127.0.0.1", "--dry_run",
         "--mysql_url=127.0.0.1:" + std::to_string(db.port())},
        {"MYSQL_USER=u"}, dir);
    ASSERT_NE(p, nullptr);
    ASSERT_GT(p->id(), 0);
    // The program listens for signals before it first connects.
    ASSERT_TRUE(db.waitForClient(std::chrono::seconds(20)));
    ASSERT_EQ(::kill(p->id(), sig), 0);
    const outcome o = p->wait(runLimit);
    EXPECT_EQ(o.status, 1) << "not ended by itself: " << o.err;
    EXPECT_EQ(o.out, "");
    ASSERT_TRUE(o.err.ends_with("context canceled\n")) << o.err;
    // Position 20 skips the timestamp, and size - 21 also leaves out the final newline. The text
    // is taken from the line itself, so this checks the timestamp and the newline.
    EXPECT_TRUE(isLogLine(o.err, o.err.substr(20, o.err.size() - 21)));
    // The stop word takes 8 bytes in UTF-8: two characters of 3 bytes each, a colon and a space.
    EXPECT_EQ(o.err.substr(20, 8), "停止: ") << o.err;
  }
}

}  // namespace
}  // namespace quillsum
