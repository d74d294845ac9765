#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "database/mysql/connection.h"
#include "database/mysql/connection_pool.h"
#include "database/mysql/library_scope.h"
#include "database/mysql/session.h"
#include "database/store.h"
#include "database/test_table.h"

namespace quillsum::database::mysql {

// A session's connection is the layer's own; these tests only read and set
// its broken mark, as a call cut short does, which makes the pool discard it.
struct sessionTestAccess {
  static bool& broken(const session& s) { return s.link().broken; }
};

namespace {

using namespace std::chrono_literals;

const auto* const mariadb = ::testing::AddGlobalTestEnvironment(
    new quillsum::testing::mariadbEnvironment);

std::string connectionID(const context& ctx, session& c) {
  result<textRows> res = c.textQuery(ctx, "SELECT CONNECTION_ID()");
  EXPECT_TRUE(res.has_value()) << res.error().text();
  if (!res || res->empty() || res->front().empty()) return "";
  return res->front().front().value_or("");
}

class poolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    result<pool> p = openPool();
    ASSERT_TRUE(p.has_value()) << p.error().text();
    db = std::move(*p);
    db.setLimits(5, 5, 5min);
  }
  void TearDown() override { db.close(); }
  int openCount() { return db.sessions().open; }
  int idleCount() { return db.sessions().idle; }

  context ctx;
  pool db;
};

TEST_F(poolTest, openContactsNothingAndPingConnects) {
  EXPECT_EQ(openCount(), 0);
  result<void> p = db.ping(ctx);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(openCount(), 1);
  EXPECT_EQ(idleCount(), 1);
}

TEST(pool, unusableAddressFailsOnFirstUseNotOnOpen) {
  for (std::string_view address : {"db.local", "db.local:port", "db:0"}) {
    SCOPED_TRACE(address);
    result<pool> db = pool::open({.address = std::string(address)});
    ASSERT_TRUE(db.has_value());
    context ctx;
    result<void> p = db->ping(ctx);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(),
              fmt::format("MySQL 地址 {} 无效", quote(address)));
    db->close();
  }
}

TEST_F(poolTest, reusesIdleConnections) {
  std::string first, second;
  {
    auto l = db.acquire(ctx);
    ASSERT_TRUE(l.has_value());
    first = connectionID(ctx, *l);
  }
  {
    auto l = db.acquire(ctx);
    ASSERT_TRUE(l.has_value());
    second = connectionID(ctx, *l);
  }
  EXPECT_EQ(first, second);
}

// An idle connection the server has closed is noticed before reuse, without
// the caller seeing an error.
TEST_F(poolTest, replacesIdleConnectionTheServerClosed) {
  std::string first;
  {
    auto l = db.acquire(ctx);
    ASSERT_TRUE(l.has_value());
    first = connectionID(ctx, *l);
  }
  ASSERT_TRUE(server().exec("KILL " + first).has_value());
  std::this_thread::sleep_for(100ms);
  auto l = db.acquire(ctx);
  ASSERT_TRUE(l.has_value()) << l.error().text();
  std::string second = connectionID(ctx, *l);
  EXPECT_NE(second, "");
  EXPECT_NE(second, first);
}

TEST_F(poolTest, retiresConnectionsPastTheirLifetime) {
  db.setLimits(5, 5, 200ms);
  std::string first;
  {
    auto l = db.acquire(ctx);
    ASSERT_TRUE(l.has_value());
    first = connectionID(ctx, *l);
  }
  std::this_thread::sleep_for(300ms);
  auto l = db.acquire(ctx);
  ASSERT_TRUE(l.has_value());
  EXPECT_NE(connectionID(ctx, *l), first);
  EXPECT_EQ(openCount(), 1);
}

TEST_F(poolTest, cancellationEndsARunningStatement) {
  std::string before;
  {
    auto l = db.acquire(ctx);
    ASSERT_TRUE(l.has_value());
    before = connectionID(ctx, *l);
  }
  // The statement waits for a named lock that another session holds until
  // the call has returned: it cannot end by itself, so only the
  // cancellation can have ended the call.
  result<pool> other = openPool();
  ASSERT_TRUE(other.has_value());
  {
    auto holder = other->acquire(ctx);
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(
        holder->textQuery(ctx, "SELECT GET_LOCK('quillsum-pool-test', 0)")
            .has_value());
    context call = ctx.child();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(200ms);
      call.cancel();
    });
    {
      auto l = db.acquire(call);
      ASSERT_TRUE(l.has_value());
      result<textRows> waited =
          l->textQuery(call, "SELECT GET_LOCK('quillsum-pool-test', 3600)");
      ASSERT_FALSE(waited.has_value());
      EXPECT_EQ(waited.error().text(), "context canceled");
      EXPECT_TRUE(sessionTestAccess::broken(*l));
    }
    // The lock goes with its session.
    sessionTestAccess::broken(*holder) = true;
  }
  other->close();
  // The interrupted session is gone, not back in the pool.
  EXPECT_EQ(openCount(), 0);
  EXPECT_EQ(idleCount(), 0);
  auto l = db.acquire(ctx);
  ASSERT_TRUE(l.has_value()) << l.error().text();
  std::string after = connectionID(ctx, *l);
  EXPECT_NE(after, "");
  EXPECT_NE(after, before);
}

// The public calls end the same way: a page read or an update waiting for a
// table another session has locked returns the cancellation error while the
// lock is still held, and its session is discarded.
TEST_F(poolTest, cancellationEndsCallsWaitingForALock) {
  struct testCase {
    std::string name;
    std::function<error(const context&, const store&, const firmware&)> call;
  };
  const testCase cases[] = {
      {"loadBatch",
       [](const context& c, const store& s, const firmware&) {
         auto page = s.loadBatch(c, std::nullopt, 10);
         return page ? error::make("page read") : page.error();
       }},
      {"update",
       [](const context& c, const store& s, const firmware& f) {
         auto changed = s.update(c, f, sampleHashes());
         return changed ? error::make("updated") : changed.error();
       }},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    recreateTable({});
    insertRow({.id = "1"});
    result<store> s = newStore(ctx, db, "42");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto rows = s->loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_EQ(openCount(), 1);

    result<pool> other = openPool();
    ASSERT_TRUE(other.has_value());
    {
      auto locker = other->acquire(ctx);
      ASSERT_TRUE(locker.has_value());
      ASSERT_TRUE(
          locker->textQuery(ctx, "LOCK TABLES t_firmware WRITE").has_value());

      context call = ctx.child();
      std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        call.cancel();
      });
      // The lock is held until after the call has returned, so only the
      // cancellation can have ended it.
      error got = tc.call(call, *s, (*rows)[0]);
      EXPECT_EQ(got.text(), "context canceled");
      // The lock goes with its session.
      sessionTestAccess::broken(*locker) = true;
    }
    EXPECT_EQ(openCount(), 0);
    other->close();
  }
  // Closing a session does not stop its statement on the server: an update
  // runs on once the lock is free, still under its guard.
}

TEST_F(poolTest, waitForAFreeSlotEndsOnCancellation) {
  db.setLimits(1, 1, 5min);
  auto held = db.acquire(ctx);
  ASSERT_TRUE(held.has_value());
  context call = ctx.child();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    call.cancel();
  });
  // The one slot stays taken until after the wait has ended, so only the
  // cancellation can have ended it.
  auto waited = db.acquire(call);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().text(), "context canceled");
}

TEST_F(poolTest, closedPoolRefusesLeases) {
  ASSERT_TRUE(db.ping(ctx).has_value());
  db.close();
  EXPECT_EQ(openCount(), 0);
  result<void> p = db.ping(ctx);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "MySQL 连接池已关闭");
}

// Many threads at once never hold more sessions than the limit, counted on
// the server while they run.
TEST_F(poolTest, neverOpensMoreThanTheLimit) {
  constexpr int workers = 4, limit = workers + 1, threads = 12;
  db.setLimits(limit, limit, 5min);
  // Statements abandoned by earlier tests may still hold sessions on the
  // server; they only ever go away, so counting above them stays sound.
  result<int> earlier = server().userConnections();
  ASSERT_TRUE(earlier.has_value());
  recreateTable({});
  for (int i = 1; i <= 40; ++i) insertRow({.id = std::to_string(i)});
  result<store> s = newStore(ctx, db, "42");
  ASSERT_TRUE(s.has_value());

  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  int most = 0;
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, t] {
        threadScope scope;
        for (int round = 0; round < 6; ++round) {
          {
            auto l = db.acquire(ctx);
            if (!l || !l->textQuery(ctx, "SELECT SLEEP(0.03)")) ++failures;
          }
          auto page = s->loadBatch(ctx, t, 3);
          if (!page) ++failures;
          for (const firmware& f : page ? *page : std::vector<firmware>{}) {
            if (!s->update(ctx, f, sampleHashes())) ++failures;
          }
        }
        ++finished;
      });
    }
    while (finished < threads) {
      result<int> n = server().userConnections();
      ASSERT_TRUE(n.has_value()) << n.error().text();
      most = std::max(most, *n - *earlier);
      EXPECT_LE(openCount(), limit);
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most, limit);
  EXPECT_GE(most, 2) << "the callers never overlapped";
  EXPECT_LE(idleCount(), limit);
}

// Calls made while the server dies fail with the client's reason instead of
// crashing or hanging, and the pool recovers once the server is back.
TEST_F(poolTest, serverDyingMidRunFailsCallsCleanly) {
  recreateTable({});
  for (int i = 1; i <= 50; ++i) insertRow({.id = std::to_string(i)});
  result<store> s = newStore(ctx, db, "42");
  ASSERT_TRUE(s.has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        threadScope scope;
        while (!stop) {
          auto page = s->loadBatch(ctx, std::nullopt, 5);
          if (page && !page->empty()) {
            firmware f = page->front();
            f.Zone = some("no such zone");  // never matches: rows stay
            if (!s->update(ctx, f, sampleHashes())) ++failures;
          } else if (!page) {
            EXPECT_FALSE(page.error().text().empty());
            ++failures;
          }
        }
      });
    }
    std::this_thread::sleep_for(200ms);
    server().kill();
    std::this_thread::sleep_for(300ms);
    stop = true;
  }
  // The callers have all returned while the server was still down: no call
  // waited for it to come back.
  EXPECT_GT(failures.load(), 0);

  result<void> back = server().restart();
  ASSERT_TRUE(back.has_value()) << back.error().text();
  auto page = s->loadBatch(ctx, std::nullopt, 5);
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_EQ(page->size(), 5u);
}

}  // namespace
}  // namespace quillsum::database::mysql
