/*
 * Checks through settings::parse what may stand at the defaults file's name and what it may hold,
 * using real files, links and a FIFO. Each case puts its object in place before it parses, then
 * compares either the access key or the refusal. readAuthDefaults looks at the kind of file, then
 * its size, then its content; the first two refusals come wrapped around a cause, while bad
 * content gives its message bare. The last test places this reading among the other checks of
 * parse.
 */
#include "main/auth_defaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"
#include "main/test_settings.h"

namespace quillsum {
namespace {

using namespace std::chrono_literals;

// Has no "读取本地默认认证配置: " in front, because readAuthDefaults returns the decoder's refusal as it is
// and wraps only failures to read.
constexpr std::string_view badFileMessage =
    ".auth-defaults.json 必须是字符串值组成的 JSON 对象";
constexpr std::string_view notRegular =
    "读取本地默认认证配置: .auth-defaults.json 不是普通文件";
constexpr std::string_view tooLarge =
    "读取本地默认认证配置: .auth-defaults.json 超过 1 MiB";

// What the defaults file may hold: the access key decoded from it, or the
// refusal. Refusals hold in dry-run mode too, so every case runs dry.
TEST(parseConfig, defaultsFileContent) {
  struct testCase {
    std::string_view name;
    // An owning string, so that a row can hold a NUL byte or be built at run time.
    std::string content;
    std::string_view wantAccess;
    // Needed beside wantAccess, since an empty key is also the right result of accepted files such
    // as "{}".
    bool ok;
  };
  // Bad UTF-8 is replaced byte by byte: ff, e4 and b8 give three U+FFFD. In "two highs then low"
  // the first high stands alone and becomes U+FFFD, while the second pairs with the low into
  // U+10000, bytes f0 90 80 80. Expected texts are split before "b" and "A" because a hex escape
  // would take those letters as further digits. The NUL rows pass their length; without it
  // "null\0x" would end at "null" and be accepted. The 200000 open brackets must come back as a
  // refusal, not exhaust the stack.
  const testCase cases[] = {
      {"object of texts", R"({"EXTERNAL_ACCESS_KEY":"k"})", "k", true},
      {"surrounding blanks", " \t\r\n{ \"EXTERNAL_ACCESS_KEY\" : \"k\" }\n",
       "k", true},
      {"empty object", "{}", "", true},
      {"null literal", "null", "", true},
      {"null member", R"({"EXTERNAL_ACCESS_KEY":null})", "", true},
      {"later member wins",
       R"({"EXTERNAL_ACCESS_KEY":"a","EXTERNAL_ACCESS_KEY":"b"})", "b", true},
      {"later null wins",
       R"({"EXTERNAL_ACCESS_KEY":"a","EXTERNAL_ACCESS_KEY":null})", "", true},
      {"escapes", R"({"EXTERNAL_ACCESS_KEY":"a\"\\\/\u4e2d\n"})", "a\"\\/中\n",
       true},
      {"escaped nul", R"({"EXTERNAL_ACCESS_KEY":"a\u0000b"})",
       std::string_view("a\0b", 3), true},
      {"surrogate pair", R"({"EXTERNAL_ACCESS_KEY":"\ud83d\ude00"})",
       "\xF0\x9F\x98\x80", true},
      {"lone high surrogate", R"({"EXTERNAL_ACCESS_KEY":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b",
       true},
      {"lone low surrogate", R"({"EXTERNAL_ACCESS_KEY":"\udc00"})",
       "\xEF\xBF\xBD", true},
      {"high then escaped letter", R"({"EXTERNAL_ACCESS_KEY":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A",
       true},
      {"two highs then low", R"({"EXTERNAL_ACCESS_KEY":"\ud800\ud800\udc00"})",
       "\xEF\xBF\xBD\xF0\x90\x80\x80", true},
      {"invalid utf-8 bytes", "{\"EXTERNAL_ACCESS_KEY\":\"a\xff\xe4\xb8z\"}",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz", true},
      {"invalid utf-8 in a name", "{\"EXTERNAL_ACCESS_KEY\xff\":\"k\"}", "",
       true},
      {"other members of any text", R"({"x":"","y":"\t"})", "", true},
      {"empty file", "", "", false},
      {"only blanks", " \n", "", false},
      {"not json", "EXTERNAL_ACCESS_KEY=k", "", false},
      {"array", R"(["k"])", "", false},
      {"text", R"("k")", "", false},
      {"number member", R"({"EXTERNAL_OWNER":1})", "", false},
      {"boolean member", R"({"EXTERNAL_ACCESS_KEY":true})", "", false},
      {"object member", R"({"x":{}})", "", false},
      {"array member", R"({"x":[]})", "", false},
      {"unused member of wrong kind", R"({"EXTERNAL_ACCESS_KEY":"k","n":2})",
       "", false},
      {"trailing garbage", R"({"EXTERNAL_ACCESS_KEY":"k"} x)", "", false},
      {"two values", "{} {}", "", false},
      {"trailing comma", R"({"EXTERNAL_ACCESS_KEY":"k",})", "", false},
      {"comment", "{} // note", "", false},
      {"single quotes", "{'EXTERNAL_ACCESS_KEY':'k'}", "", false},
      {"raw control character", "{\"EXTERNAL_ACCESS_KEY\":\"a\tb\"}", "",
       false},
      {"bad escape", R"({"EXTERNAL_ACCESS_KEY":"\x"})", "", false},
      {"short unicode escape", R"({"EXTERNAL_ACCESS_KEY":"\u12"})", "", false},
      {"unterminated", R"({"EXTERNAL_ACCESS_KEY":"k)", "", false},
      {"byte order mark", "\xEF\xBB\xBF{}", "", false},
      {"nul after null", std::string("null\0x", 6), "", false},
      {"nul after object", std::string("{}\0", 3), "", false},
      {"deep nesting", std::string(200000, '['), "", false},
      {"NaN", R"({"x":NaN})", "", false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    settings s;
    // Names no access key, so the one compared below has to come from the file.
    s.env = {{"MYSQL_USER", "u"}};
    s.writeDefaults(tc.content);
    result<config> cfg = s.parse(validArgs({"-dry_run"}));
    ASSERT_EQ(cfg.has_value(), tc.ok);
    if (!cfg) {
      EXPECT_EQ(cfg.error().text(), badFileMessage);
      continue;
    }
    EXPECT_EQ(cfg->accessKey, tc.wantAccess);
  }
}

// What stands at the file's name decides before any byte is read: only a
// regular file of at most 1 MiB is read, and a missing one (a dangling link
// too) means no defaults. Everything refused names its cause.
TEST(parseConfig, defaultsFileMustBeASmallRegularFile) {
  struct testCase {
    std::string_view name;
    // Puts the object under test at s.file() before parse runs.
    std::function<void(const settings&)> make;
    std::string_view wantError;  // empty: accepted
    std::string_view wantAccess = "";
  };
  // 27 bytes long; the size rows fill it up with blanks, which are allowed after the object, so
  // that only the size can decide.
  const std::string padded = "{\"EXTERNAL_ACCESS_KEY\":\"k\"}";
  const testCase cases[] = {
      {"directory",
       [](const settings& s) { ASSERT_EQ(::mkdir(s.file().c_str(), 0700), 0); },
       notRegular},
      {"link to a character device",
       [](const settings& s) {
         // open() follows the link and fstat sees the device. Without the check of the kind,
         // /dev/null would read as an empty file and give badFileMessage instead.
         ASSERT_EQ(::symlink("/dev/null", s.file().c_str()), 0);
       },
       notRegular},
      {"exactly 1 MiB",
       [&](const settings& s) {
         // 1048549 blanks after the 27 bytes make 1048576, the largest size that is still read.
         s.writeDefaults(padded + std::string((1 << 20) - padded.size(), ' '));
       },
       "", "k"},
      {"one byte over 1 MiB",
       [&](const settings& s) {
         // At 1048577 bytes the size from fstat is already too large, so the file is refused
         // before the first read.
         s.writeDefaults(padded +
                         std::string((1 << 20) + 1 - padded.size(), ' '));
       },
       tooLarge},
      {"link to a regular file",
       [&](const settings& s) {
         const std::string target = s.file() + ".real";
         // A link may be made before its target exists; the open below then creates the target.
         ASSERT_EQ(::symlink(target.c_str(), s.file().c_str()), 0);
         const uniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT, 0600));
         ASSERT_TRUE(fd);
         ASSERT_EQ(::write(fd.get(), padded.data(), padded.size()),
                   static_cast<ssize_t>(padded.size()));
       },
       "", "k"},
      {"dangling link",
       [](const settings& s) {
         // A relative target is looked up in the link's own directory. Nothing of that name is
         // created there, so open() fails with ENOENT and the defaults stay empty.
         ASSERT_EQ(::symlink("nowhere", s.file().c_str()), 0);
       },
       ""},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    settings s;
    s.env = {{"MYSQL_USER", "u"}};
    // A failed ASSERT inside make leaves only the lambda, so the row still goes on to parse.
    tc.make(s);
    result<config> cfg = s.parse(validArgs({"-dry_run"}));
    ::unlink((s.file() + ".real").c_str());
    ASSERT_EQ(cfg.has_value(), tc.wantError.empty())
        << (cfg ? "" : cfg.error().text());
    if (!cfg) {
      EXPECT_EQ(cfg.error().text(), tc.wantError);
      ASSERT_NE(cfg.error().cause(), nullptr);
      // The cause is the wanted text after its first ": ". The 2 skips the colon and the blank,
      // one byte each, so the cut cannot fall inside a Chinese character.
      EXPECT_EQ(cfg.error().cause()->text(),
                tc.wantError.substr(tc.wantError.find(": ") + 2));
      continue;
    }
    EXPECT_EQ(cfg->accessKey, tc.wantAccess);
  }
}

// A FIFO with no writer is refused at once. Were open() to wait for a
// writer, the test plays one after two seconds, so that it ends either way.
TEST(parseConfig, defaultsFileThatIsAFIFOIsRefusedWithoutWaiting) {
  settings s;
  s.env = {{"MYSQL_USER", "u"}};
  ASSERT_EQ(::mkfifo(s.file().c_str(), 0600), 0);
  // Tells the writer that parse has returned, so that it stops early instead of sitting out its
  // two seconds.
  std::atomic<bool> parsed = false;
  // Declared after s and parsed, so it is joined before either is destroyed, on an early return
  // from a failed ASSERT too.
  std::jthread writer([&] {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!parsed && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    // Succeeds only while a reader waits in open().
    for (int i = 0; i < 300 && !parsed; ++i) {
      const uniqueFd fd(::open(s.file().c_str(), O_WRONLY | O_NONBLOCK));
      // Returning closes the descriptor at once: the waiting open() has been let go, and its
      // reader then meets the end of the file.
      if (fd) return;
      // 300 tries 10 ms apart add about three seconds to the first two, which bounds the thread
      // even if no reader turns up.
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  result<config> cfg = s.parse(validArgs({"-dry_run"}));
  parsed = true;
  // The writer does not help before two seconds are over, so a parse that had to wait for it would
  // miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(cfg.has_value());
  // With O_NONBLOCK, opening a FIFO for reading succeeds without a writer, so the refusal comes
  // from the check of the file's kind and not from open().
  EXPECT_EQ(cfg.error().text(), notRegular);
}

TEST(parseConfig, defaultsFileIsReadAfterTheEarlierChecks) {
  settings s;
  s.writeDefaults("not json");
  // The user check comes after the file: a bad file wins over a missing
  // user, but a bad option wins over a bad file.
  result<config> cfg = s.parse(validArgs());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), badFileMessage);
  // The bad file is still in place, so positiveMessage shows that the option is refused before the
  // file is decoded.
  cfg = s.parse(validArgs({"-workers=0"}));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), positiveMessage);
}

}  // namespace
}  // namespace quillsum
