#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "database/page_order.h"
#include "database/store.h"
#include "database/test_table.h"

namespace quillsum::database {
namespace {

// The server applies "id > ?" to the very value it returns, so no table or
// view makes it send a row at or below the cursor; only something between
// the program and the server could. The rule is therefore also tested on its
// own, where any sequence of ids can be fed to it.
TEST(pageOrder, table) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  struct testCase {
    std::string name;
    std::optional<std::int64_t> cursor;
    std::vector<std::int64_t> ids;
    std::string wantError;  // empty: every id admitted
  };
  const testCase cases[] = {
      {"first page", std::nullopt, {1, 2, 7}, ""},
      {"after the cursor", 3, {4, 9, 100}, ""},
      {"negative ids", std::nullopt, {lowest, -5, 0}, ""},
      {"up to the largest id", highest - 1, {highest}, ""},
      {"empty page", 5, {}, ""},
      {"repeats the cursor",
       5,
       {5, 6},
       "候选记录第 1 行的 id 5 不大于上一页末行的 id 5，分页顺序不可信"},
      {"below the cursor",
       7,
       {3, 8},
       "候选记录第 1 行的 id 3 不大于上一页末行的 id 7，分页顺序不可信"},
      {"back to the start",
       highest,
       {lowest},
       "候选记录第 1 行的 id -9223372036854775808 不大于上一页末行的 id "
       "9223372036854775807，分页顺序不可信"},
      {"repeats an id",
       std::nullopt,
       {1, 2, 2},
       "候选记录第 3 行的 id 2 不大于前一行的 id 2，分页顺序不可信"},
      {"falls within the page",
       1,
       {10, 9},
       "候选记录第 2 行的 id 9 不大于前一行的 id 10，分页顺序不可信"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    pageOrder order(tc.cursor);
    std::string got;
    for (std::int64_t id : tc.ids) {
      result<void> admitted = order.admit(id);
      if (!admitted) {
        got = admitted.error().text();
        break;
      }
    }
    EXPECT_EQ(got, tc.wantError);
  }
}

// Drops what a test put in place of the plain table, also when it fails
// half-way, so that the next test can make its own.
struct dropStaging {
  ~dropStaging() {
    EXPECT_TRUE(server()
                    .exec("DROP VIEW IF EXISTS t_firmware; DROP TABLE IF "
                          "EXISTS t_firmware, t_base, part1, part2")
                    .has_value());
  }
};

// Paging goes on from the last id of a page, so a page whose ids do not
// rise would hash rows twice or page for ever. The server can be made to
// send one: a MERGE table keeps its key unique only within each part, and
// a view swapped in after the table check may sort its id as text.
TEST_F(storeTest, loadBatchRefusesPagesOutOfIDOrder) {
  struct testCase {
    std::string name;
    std::vector<std::string> rows;        // ids inserted into the plain table
    std::string beforeCheck, afterCheck;  // staging around newStore
    std::string wantError;
  };
  const testCase cases[] = {
      {"merge table repeats an id",
       {"5", "9"},
       // Both parts hold id 5; each alone has a valid primary key.
       "ALTER TABLE t_firmware ENGINE=MyISAM; RENAME TABLE t_firmware TO "
       "part1; CREATE TABLE part2 LIKE part1; INSERT INTO part2 SELECT * FROM "
       "part1 WHERE id = 5; CREATE TABLE t_firmware LIKE part1; ALTER TABLE "
       "t_firmware ENGINE=MERGE UNION=(part1, part2)",
       "",
       "候选记录第 2 行的 id 5 不大于前一行的 id 5，分页顺序不可信"},
      {"view sorts its id as text",
       {"9", "10"},
       "",
       "RENAME TABLE t_firmware TO t_base; CREATE VIEW t_firmware AS SELECT "
       "CAST(id AS CHAR) AS id, create_user, storage_zone, bucket_name, "
       "file_path, file_name, file_key, file_md5, file_sha1, file_sha256, "
       "file_sha512, modify_time FROM t_base",
       "候选记录第 2 行的 id 9 不大于前一行的 id 10，分页顺序不可信"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    dropStaging cleanup;
    recreateTable({});
    for (const std::string& id : tc.rows) insertRow({.id = id});
    if (!tc.beforeCheck.empty()) {
      result<void> staged = server().exec(tc.beforeCheck);
      ASSERT_TRUE(staged.has_value()) << staged.error().text();
    }
    result<store> s = newStore(ctx, db, "42");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    if (!tc.afterCheck.empty()) {
      result<void> swapped = server().exec(tc.afterCheck);
      ASSERT_TRUE(swapped.has_value()) << swapped.error().text();
    }
    auto page = s->loadBatch(ctx, std::nullopt, 10);
    if (page) {
      ADD_FAILURE() << "page accepted: "
                    << ::testing::PrintToString(ids(*page));
      continue;
    }
    EXPECT_EQ(page.error().text(), tc.wantError);
  }
}

}  // namespace
}  // namespace quillsum::database
