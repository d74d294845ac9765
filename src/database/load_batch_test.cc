#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/firmware_columns.h"
#include "database/store.h"
#include "database/test_table.h"

namespace quillsum::database {
namespace {

// The candidate query is made from the table of columns; its text is a
// fixed contract with the table's owners and must not drift.
TEST(candidateQuery, matchesTheFixedText) {
  const std::string select =
      "SELECT id, storage_zone, bucket_name, file_path, file_name, file_key, "
      "modify_time FROM t_firmware WHERE create_user = ? AND " +
      missingDigestText;
  EXPECT_EQ(candidateQuery(false), select + " ORDER BY id LIMIT ?");
  EXPECT_EQ(candidateQuery(true), select + " AND id > ? ORDER BY id LIMIT ?");
}

TEST_F(storeTest, loadBatchSelectsCandidatesInIDOrder) {
  store s = freshStore();
  const std::string full32(32, 'f'), full40(40, 'f'), full64(64, 'f'),
      full128(128, 'f');
  // Inserted out of order: the page order comes from the key.
  insertRow({.id = "9", .f = {.Zone = some("z9")}});  // all digests NULL
  insertRow({.id = "2", .owner = "'7'"});             // another owner
  insertRow({.id = "3",
             .md5 = some(full32),
             .sha1 = some(full40),
             .sha256 = some(full64),
             .sha512 = some(full128)});  // complete
  insertRow({.id = "4",
             .md5 = some(full32),
             .sha1 = some(full40),
             .sha256 = some(full64),
             .sha512 = some("   ")});  // blanks only still count as missing
  insertRow({.id = "5", .f = {.Key = {}}});  // NULL file_key
  insertRow({.id = "6",
             .md5 = some(""),
             .sha1 = some(full40),
             .sha256 = some(full64),
             .sha512 = some(full128)});
  insertRow({.id = "1", .f = {.Key = some("k1")}});

  auto all = s.loadBatch(ctx, std::nullopt, 100);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(ids(*all), (std::vector<std::int64_t>{1, 4, 5, 6, 9}));
  EXPECT_EQ((*all)[0].Key, some("k1"));
  EXPECT_FALSE((*all)[2].Key.present);
  EXPECT_EQ((*all)[4].Zone, some("z9"));

  // Key-range pages of two: each after the last id of the one before.
  std::vector<std::vector<std::int64_t>> pages;
  std::optional<std::int64_t> cursor;
  for (int i = 0; i < 10; ++i) {
    auto page = s.loadBatch(ctx, cursor, 2);
    ASSERT_TRUE(page.has_value()) << page.error().text();
    pages.push_back(ids(*page));
    if (page->empty()) break;
    cursor = page->back().ID;
  }
  EXPECT_EQ(pages,
            (std::vector<std::vector<std::int64_t>>{{1, 4}, {5, 6}, {9}, {}}));
}

TEST_F(storeTest, loadBatchShortPageIsNotTheEnd) {
  store s = freshStore();
  insertRow({.id = "1"});
  insertRow({.id = "2"});
  auto first = s.loadBatch(ctx, std::nullopt, 5);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ids(*first), (std::vector<std::int64_t>{1, 2}));
  // Rows that leave the candidate set or arrive behind the cursor do not
  // shift the next page; a later candidate is still found after a short
  // page.
  ASSERT_TRUE(
      server()
          .exec("UPDATE t_firmware SET file_md5 = 'x', file_sha1 = "
                "'x', file_sha256 = 'x', file_sha512 = 'x' WHERE id = 1")
          .has_value());
  insertRow({.id = "7"});
  auto next = s.loadBatch(ctx, 2, 5);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(ids(*next), (std::vector<std::int64_t>{7}));
  auto end = s.loadBatch(ctx, 7, 5);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->empty());
}

TEST_F(storeTest, loadBatchRefusesUnsignedIDBeyondSignedRange) {
  tableSpec shape;
  shape.id = "id BIGINT UNSIGNED NOT NULL PRIMARY KEY";
  store s = freshStore(shape);
  insertRow({.id = "9223372036854775807"});
  auto fits = s.loadBatch(ctx, std::nullopt, 10);
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(ids(*fits), (std::vector<std::int64_t>{9223372036854775807}));

  insertRow({.id = "18446744073709551615"});
  auto beyond = s.loadBatch(ctx, std::nullopt, 10);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text(),
            "id 18446744073709551615 超出有符号 64 位整数范围");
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
