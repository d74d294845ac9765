#include "database/mysql/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "database/test_table.h"
#include "testing/daemon.h"
#include "testing/silent_listener.h"

namespace quillsum::database::mysql {
namespace {

using namespace std::chrono_literals;

mysqlAddress testUser() {
  return {.host = "127.0.0.1",
          .port = static_cast<unsigned int>(server().port()),
          .user = server().user(),
          .password = server().password()};
}

// A text result's single value.
std::string scalar(const context& ctx, connection& c, std::string_view sql) {
  result<mysqlResult> res = textQuery(ctx, c, sql);
  EXPECT_TRUE(res.has_value()) << res.error().text();
  if (!res || !*res) return "<none>";
  MYSQL_ROW row = mysql_fetch_row(res->get());
  if (row == nullptr || row[0] == nullptr) return "<null>";
  return row[0];
}

TEST(parseAddress, table) {
  struct testCase {
    std::string_view input, wantHost;
    unsigned int wantPort;
    bool wantOK;
  };
  const testCase cases[] = {
      {"127.0.0.1:3306", "127.0.0.1", 3306, true},
      {"db.local:13306", "db.local", 13306, true},
      {"[::1]:3306", "::1", 3306, true},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", 1, true},
      {"db.local", "", 0, false},
      {":3306", "", 3306, true},
      {"db.local:", "", 0, false},
      {"db.local:33a", "", 0, false},
      {"db.local:0", "", 0, false},
      {"db.local:65536", "", 0, false},
      {"::1:3306", "", 0, false},
      {"[::1]3306", "", 0, false},
      {"[]:3306", "", 3306, true},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.input);
    result<mysqlAddress> got = parseAddress(tc.input);
    ASSERT_EQ(got.has_value(), tc.wantOK);
    if (!got) {
      EXPECT_EQ(got.error().text(),
                fmt::format("MySQL 地址 {} 无效", quote(tc.input)));
      continue;
    }
    EXPECT_EQ(got->host, tc.wantHost);
    EXPECT_EQ(got->port, tc.wantPort);
  }
}

TEST(connect, announcesUtf8mb4GeneralCIAndSetsNames) {
  context ctx;
  auto c = connect(ctx, testUser());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  MY_CHARSET_INFO cs{};
  mysql_get_character_set_info((*c)->get(), &cs);
  EXPECT_STREQ(cs.csname, "utf8mb4");
  EXPECT_STREQ(cs.name, "utf8mb4_general_ci");
  EXPECT_EQ(cs.number, 45u);
  EXPECT_EQ(scalar(ctx, **c,
                   "SELECT CONCAT_WS(',', @@character_set_client, "
                   "@@character_set_connection, @@character_set_results, "
                   "@@collation_connection, DATABASE())"),
            "utf8mb4,utf8mb4,utf8mb4,utf8mb4_general_ci,zelkova_db");
}

TEST(connect, keepsAliveAndCountsChangedRows) {
  context ctx;
  auto c = connect(ctx, testUser());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(mysql_get_socket((*c)->get()), SOL_SOCKET,
                         SO_KEEPALIVE, &on, &len),
            0);
  EXPECT_EQ(on, 1);

  // A row matched but left as it was is not counted (found-rows is off).
  recreateTable({});
  insertRow({.id = "1"});
  ASSERT_TRUE(
      textQuery(ctx, **c, "UPDATE t_firmware SET create_user = create_user")
          .has_value());
  EXPECT_EQ(mysql_affected_rows((*c)->get()), 0u);
  ASSERT_TRUE(textQuery(ctx, **c, "UPDATE t_firmware SET create_user = 'x'")
                  .has_value());
  EXPECT_EQ(mysql_affected_rows((*c)->get()), 1u);
}

TEST(connect, emptyPasswordIsSentAsEmpty) {
  ASSERT_TRUE(server()
                  .exec("CREATE USER IF NOT EXISTS 'nopass'@'%' IDENTIFIED BY "
                        "''; GRANT USAGE ON *.* TO 'nopass'@'%'; GRANT ALL ON "
                        "zelkova_db.* TO 'nopass'@'%'")
                  .has_value());
  // Given no password at all, the client would fall back to MYSQL_PWD.
  ::setenv("MYSQL_PWD", "not-the-password", 1);
  context ctx;
  mysqlAddress e = testUser();
  e.user = "nopass";
  e.password = "";
  auto c = connect(ctx, e);
  ::unsetenv("MYSQL_PWD");
  ASSERT_TRUE(c.has_value()) << c.error().text();
}

TEST(connect, reportsTheClientsReason) {
  // A port that was just free: nothing listens there.
  const result<int> closedPort = quillsum::testing::freePort();
  ASSERT_TRUE(closedPort.has_value()) << closedPort.error().text();
  struct testCase {
    std::string name;
    mysqlAddress where;
    std::string want;
  };
  mysqlAddress wrongPassword = testUser();
  wrongPassword.password = "wrong";
  mysqlAddress unknownUser = testUser();
  unknownUser.user = "nobody";
  mysqlAddress closed = testUser();
  closed.port = static_cast<unsigned int>(*closedPort);
  const testCase cases[] = {
      {"wrong password", wrongPassword,
       "Error 1045 (28000): Access denied for user 'quill'@'127.0.0.1' (using "
       "password: YES)"},
      {"unknown user", unknownUser,
       "Error 1045 (28000): Access denied for user 'nobody'@'127.0.0.1' "
       "(using password: YES)"},
      {"nothing listening", closed,
       "Can't connect to server on '127.0.0.1' (111)"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    context ctx;
    auto c = connect(ctx, tc.where);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(), tc.want);
  }
}

// An account on the pre-4.1 password hash: the server asks the client to
// switch to the old method, which the restricted method list refuses (the
// stock client logs such an account in).
TEST(connect, refusesOldStylePasswords) {
  // The server refuses such accounts itself unless told otherwise.
  ASSERT_TRUE(server().exec("SET GLOBAL secure_auth = OFF").has_value());
  auto hash = server().query("SELECT OLD_PASSWORD('secret')");
  ASSERT_TRUE(hash.has_value()) << hash.error().text();
  result<void> made = server().exec(
      "CREATE USER IF NOT EXISTS 'oldstyle'@'%' IDENTIFIED VIA "
      "mysql_old_password USING '" +
      (*hash)[0][0].text + "'; GRANT ALL ON zelkova_db.* TO 'oldstyle'@'%'");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  context ctx;
  mysqlAddress e = testUser();
  e.user = "oldstyle";
  e.password = "secret";
  auto c = connect(ctx, e);
  ASSERT_TRUE(server().exec("SET GLOBAL secure_auth = ON").has_value());
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().text().find("restricted_auth"), std::string::npos)
      << c.error().text();
}

// The kernel completes the TCP connection but nobody sends the server
// greeting, so the handshake would hang until the 10-second connect
// time-out.
using quillsum::testing::silentListener;

// The server never greets, so the handshake could only end by its
// time-out, which reports a handshake error (below), not the cancellation.
TEST(connect, cancellationEndsTheHandshake) {
  silentListener silent;
  mysqlAddress e = testUser();
  e.port = static_cast<unsigned int>(silent.port());
  context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto c = connect(ctx, e);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "context canceled");
  EXPECT_TRUE(c.error().is(errorKind::canceled));
}

// A server that never greets is given up on once the connect time-out has
// passed, with the client's handshake error.
TEST(connect, silentServerTimesOutAfterTheConnectTimeOut) {
  silentListener silent;
  mysqlAddress e = testUser();
  e.port = static_cast<unsigned int>(silent.port());
  context ctx;
  auto began = std::chrono::steady_clock::now();
  auto c = connect(ctx, e);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().text(), "context canceled");
  // A lower bound only: a timer cannot fire early on a slow machine.
  EXPECT_GE(took, 9s) << c.error().text();
  EXPECT_NE(c.error().text().find("handshake"), std::string::npos)
      << c.error().text();
}

TEST(connect, alreadyCanceledContextContactsNothing) {
  silentListener silent;
  mysqlAddress e = testUser();
  e.port = static_cast<unsigned int>(silent.port());
  context ctx;
  ctx.cancel();
  auto c = connect(ctx, e);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "context canceled");
  EXPECT_FALSE(silent.waitForClient(50ms)) << "a connection was attempted";
}

}  // namespace
}  // namespace quillsum::database::mysql
