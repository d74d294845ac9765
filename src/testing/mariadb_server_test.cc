#include "testing/mariadb_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quillsum::testing {
namespace {

// A file named like another server's temporary table, in the shared /tmp;
// removed by the test that made it.
class foreignTempFile {
 public:
  foreignTempFile() {
    std::string pattern = "/tmp/#sql-quillsum-canary-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      ::close(fd);
      name = pattern;
    }
  }
  ~foreignTempFile() {
    if (!name.empty()) ::unlink(name.c_str());
  }
  foreignTempFile(const foreignTempFile&) = delete;
  foreignTempFile& operator=(const foreignTempFile&) = delete;

  std::string name;
};

// A starting server removes every #sql* file in its tmpdir. With /tmp as
// the tmpdir, a throwaway server would delete the temporary tables of a
// server already running on the host, and test binaries starting servers at
// once would delete each other's bootstrap tables.
TEST(mariadbServer, keepsItsFilesInItsOwnFolderAndLeavesOthersAlone) {
  const foreignTempFile canary;
  ASSERT_FALSE(canary.name.empty());
  result<std::unique_ptr<mariadbServer>> started = mariadbServer::start();
  ASSERT_TRUE(started.has_value()) << started.error().text();
  mariadbServer& s = **started;

  EXPECT_TRUE(std::filesystem::exists(canary.name));

  struct testCase {
    std::string variable, want;
  };
  const std::string dir = s.directory();
  const testCase cases[] = {
      {"bind_address", "127.0.0.1"},
      {"tmpdir", dir + "/tmp"},
      {"socket", dir + "/mysqld.sock"},
      {"pid_file", dir + "/mysqld.pid"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.variable);
    auto rows = s.query("SELECT @@" + tc.variable);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    EXPECT_EQ((*rows)[0][0].text, tc.want);
  }
}

TEST(mariadbServer, choosesFreshPasswordsForEveryServer) {
  result<std::unique_ptr<mariadbServer>> first = mariadbServer::start();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  result<std::unique_ptr<mariadbServer>> second = mariadbServer::start();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_GE((*first)->password().size(), 16u);
  EXPECT_NE((*first)->password(), (*second)->password());
}

}  // namespace
}  // namespace quillsum::testing
