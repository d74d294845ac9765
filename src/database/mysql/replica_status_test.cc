#include "database/mysql/replica_status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/mariadb_server.h"

namespace quillsum::database::mysql {
namespace {

using testing::mariadbServer;

// The account the operator's guide gives the supervisor: the one global
// right to see the replication status, and nothing on any schema.
constexpr std::string_view watchUser = "lagwatch";
constexpr std::string_view watchPassword = "lag-Watch-7";

result<void> addWatchAccount(const mariadbServer& s) {
  return s.exec(
      "CREATE USER 'lagwatch'@'127.0.0.1' IDENTIFIED BY 'lag-Watch-7'; "
      "GRANT SLAVE MONITOR ON *.* TO 'lagwatch'@'127.0.0.1'");
}

// A primary with a replica following it, each a throwaway server.
struct replicationPair {
  std::unique_ptr<mariadbServer> primary, replica;
};

void startPair(replicationPair& p) {
  auto primary = mariadbServer::start({.serverID = 1, .binaryLog = true});
  ASSERT_TRUE(primary.has_value()) << primary.error().text();
  auto replica = mariadbServer::start({.serverID = 2});
  ASSERT_TRUE(replica.has_value()) << replica.error().text();
  p.primary = std::move(*primary);
  p.replica = std::move(*replica);
  ASSERT_TRUE(addWatchAccount(*p.replica));
  ASSERT_TRUE(addWatchAccount(*p.primary));
  result<void> f = p.replica->follow(*p.primary);
  ASSERT_TRUE(f.has_value()) << f.error().text();
}

// The status as each state of replication shows it, read by one monitor
// through a stopped SQL thread, a replica that went away and came back,
// and on a server that replicates from nowhere.
TEST(replicaMonitor, readsEveryStateOfReplication) {
  replicationPair p;
  ASSERT_NO_FATAL_FAILURE(startPair(p));
  replicaMonitor watch(p.replica->address(), std::string(watchUser),
                       std::string(watchPassword));
  const context ctx;

  result<replicaStatus> got = watch.read(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->configured);
  EXPECT_TRUE(got->ioRunning);
  EXPECT_TRUE(got->sqlRunning);
  ASSERT_TRUE(got->lagSeconds.has_value());
  EXPECT_LT(*got->lagSeconds, 5);

  ASSERT_TRUE(p.replica->exec("STOP SLAVE SQL_THREAD"));
  got = watch.read(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->configured);
  EXPECT_FALSE(got->sqlRunning);
  EXPECT_FALSE(got->lagSeconds.has_value());
  ASSERT_TRUE(p.replica->exec("START SLAVE SQL_THREAD"));

  ASSERT_TRUE(p.replica->stop());
  got = watch.read(ctx);
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(p.replica->restart());
  // The kept connection died with the server; the next read makes one.
  ASSERT_TRUE(p.replica->catchUp(*p.primary));
  got = watch.read(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->sqlRunning);
  EXPECT_TRUE(got->lagSeconds.has_value());

  replicaMonitor onPrimary(p.primary->address(), std::string(watchUser),
                           std::string(watchPassword));
  got = onPrimary.read(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->configured);
  EXPECT_FALSE(got->lagSeconds.has_value());

  replicaMonitor wrong(p.replica->address(), std::string(watchUser), "nope");
  got = wrong.read(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("Access denied"), std::string::npos)
      << got.error().text();
}

}  // namespace
}  // namespace quillsum::database::mysql
