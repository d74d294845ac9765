/*
 * Checks that a pool opened on the test server's address and account can ping it.
 */
#include <gtest/gtest.h>

#include "database/store.h"
#include "testing/mariadb_server.h"

namespace quillsum::database {
namespace {

// Initialized before main, so the environment is registered before the tests run. GoogleTest owns
// the object; the pointer only gives the call a place at namespace scope.
const auto* const mariadb = ::testing::AddGlobalTestEnvironment(
    new quillsum::testing::mariadbEnvironment);

quillsum::testing::mariadbServer& server() {
  return quillsum::testing::mariadbEnvironment::server();
}

TEST(pool, pingSmoke) {
  result<pool> db = pool::open({.address = server().address(),
                                .user = server().user(),
                                .password = server().password()});
  ASSERT_TRUE(db.has_value()) << db.error().text();
  context ctx;
  result<void> p = db->ping(ctx);
  EXPECT_TRUE(p.has_value()) << p.error().text();
  db->close();
}

}  // namespace
}  // namespace quillsum::database
