#include "database/store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/test_table.h"

namespace quillsum::database {
namespace {

const std::string missingDigestText =
    "(TRIM(COALESCE(file_md5, '')) = '' OR TRIM(COALESCE(file_sha1, '')) = '' "
    "OR TRIM(COALESCE(file_sha256, '')) = '' OR TRIM(COALESCE(file_sha512, "
    "'')) = '')";

TEST(integerType, table) {
  for (std::string_view t :
       {"int", "bigint", "tinyint", "smallint", "mediumint"}) {
    EXPECT_TRUE(integerType(t)) << t;
  }
  for (std::string_view t :
       {"INT", "decimal", "varchar", "bit", "", "integer", "bigint unsigned"}) {
    EXPECT_FALSE(integerType(t)) << t;
  }
}

TEST_F(storeTest, newStoreChecksTableShape) {
  const std::string pkMessage =
      "当前程序要求 id 为整数类型的单列主键，请提供实际主键定义";
  tableSpec plain;
  struct testCase {
    std::string name;
    std::optional<tableSpec> shape;  // absent: no table at all
    std::string wantError;           // empty: accepted
    int wantPrecision = 3;
  };
  auto with = [&](auto change) {
    tableSpec s = plain;
    change(s);
    return s;
  };
  const testCase cases[] = {
      {"no table", std::nullopt, "t_firmware 缺少字段 id，请核对表结构"},
      {"missing file_key", with([](tableSpec& s) { s.fileKey = "other INT"; }),
       "t_firmware 缺少字段 file_key，请核对表结构"},
      {"ID in capitals",
       with([](tableSpec& s) { s.id = "ID BIGINT NOT NULL PRIMARY KEY"; }),
       "t_firmware 缺少字段 id，请核对表结构"},
      {"composite key", with([](tableSpec& s) {
         s.id = "id BIGINT NOT NULL";
         s.createUser = "create_user VARCHAR(64) NOT NULL";
         s.extra = ", PRIMARY KEY (id, create_user)";
       }),
       pkMessage},
      {"varchar key",
       with([](tableSpec& s) { s.id = "id VARCHAR(20) NOT NULL PRIMARY KEY"; }),
       pkMessage},
      {"key on another column", with([](tableSpec& s) {
         s.id = "id BIGINT NOT NULL";
         s.fileKey = "file_key VARCHAR(255) NOT NULL PRIMARY KEY";
       }),
       pkMessage},
      {"no key", with([](tableSpec& s) { s.id = "id BIGINT NOT NULL"; }),
       pkMessage},
      {"unsigned bigint key", with([](tableSpec& s) {
         s.id = "id BIGINT UNSIGNED NOT NULL PRIMARY KEY";
       }),
       ""},
      {"int key",
       with([](tableSpec& s) { s.id = "id INT NOT NULL PRIMARY KEY"; }), ""},
      {"date modify_time",
       with([](tableSpec& s) { s.modifyTime = "modify_time DATE NULL"; }),
       "modify_time 类型为 date，不能推测原时间格式；请提供字段定义（当前支持 "
       "DATETIME/TIMESTAMP）"},
      {"varchar modify_time", with([](tableSpec& s) {
         s.modifyTime = "modify_time VARCHAR(30) NULL";
       }),
       "modify_time 类型为 "
       "varchar，不能推测原时间格式；请提供字段定义（当前支持 "
       "DATETIME/TIMESTAMP）"},
      {"datetime(0)",
       with([](tableSpec& s) { s.modifyTime = "modify_time DATETIME NULL"; }),
       "", 0},
      {"timestamp(6)", with([](tableSpec& s) {
         s.modifyTime = "modify_time TIMESTAMP(6) NULL DEFAULT NULL";
       }),
       "", 6},
      {"bigint create_user",
       with([](tableSpec& s) { s.createUser = "create_user BIGINT NULL"; }),
       ""},
      {"char create_user",
       with([](tableSpec& s) { s.createUser = "create_user CHAR(8) NULL"; }),
       ""},
      {"text create_user",
       with([](tableSpec& s) { s.createUser = "create_user TEXT NULL"; }),
       "不支持 create_user 类型 text"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(server().exec("DROP TABLE IF EXISTS t_firmware").has_value());
    if (tc.shape) recreateTable(*tc.shape);
    result<store> s = newStore(ctx, db, "42");
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), tc.wantError);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->updateSQL(),
              fmt::format("UPDATE t_firmware SET file_md5 = ?, file_sha1 = ?, "
                          "file_sha256 = ?, file_sha512 = ?, modify_time = "
                          "CURRENT_TIMESTAMP({}) WHERE id = ? AND create_user "
                          "= ? AND {} AND storage_zone <=> ? AND bucket_name "
                          "<=> ? AND file_path <=> ? AND file_name <=> ? AND "
                          "file_key <=> ? AND modify_time <=> ?",
                          tc.wantPrecision, missingDigestText));
  }
}

// The owner is bound as the column's kind: a number for integer columns, the
// text as typed (leading zeros kept) for character columns.
TEST_F(storeTest, ownerFollowsCreateUserType) {
  struct testCase {
    std::string name, createUser, ownerID;
    std::vector<std::string> owners;  // create_user of rows 1, 2, 3
    std::vector<std::int64_t> want;
  };
  const testCase cases[] = {
      {"bigint", "create_user BIGINT NULL", "42", {"42", "43", "042"}, {1, 3}},
      {"bigint with sign and zeros",
       "create_user BIGINT NULL",
       "+0042",
       {"41", "42", "43"},
       {2}},
      {"varchar keeps zeros",
       "create_user VARCHAR(16) NULL",
       "042",
       {"'42'", "'042'", "'0042'"},
       {2}},
      {"char", "create_user CHAR(8) NULL", "42", {"'42'", "'420'", "'4'"}, {1}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    tableSpec shape;
    shape.createUser = tc.createUser;
    store s = freshStore(shape, tc.ownerID);
    for (int i = 0; i < 3; ++i) {
      insertRow({.id = std::to_string(i + 1), .owner = tc.owners[i]});
    }
    auto rows = s.loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    EXPECT_EQ(ids(*rows), tc.want);
  }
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

TEST_F(storeTest, modifyTimeRoundTripsAtColumnPrecision) {
  struct testCase {
    std::string name, column, stored, want;
  };
  const testCase cases[] = {
      {"datetime(0)", "DATETIME", "'2024-01-02 03:04:05'",
       "2024-01-02 03:04:05"},
      {"datetime(3)", "DATETIME(3)", "'2024-01-02 03:04:05.120'",
       "2024-01-02 03:04:05.120"},
      {"datetime(3) zero fraction", "DATETIME(3)", "'2024-01-02 03:04:05'",
       "2024-01-02 03:04:05.000"},
      {"datetime(6)", "DATETIME(6)", "'1999-12-31 23:59:59.000001'",
       "1999-12-31 23:59:59.000001"},
      {"datetime(6) zero fraction", "DATETIME(6)", "'2024-01-02 03:04:05'",
       "2024-01-02 03:04:05.000000"},
      {"timestamp(3)", "TIMESTAMP(3) NULL DEFAULT NULL",
       "'2024-01-02 03:04:05.007'", "2024-01-02 03:04:05.007"},
      {"zero date", "DATETIME", "'0000-00-00 00:00:00'", "0000-00-00 00:00:00"},
      {"zero date(3)", "DATETIME(3)", "'0000-00-00 00:00:00'",
       "0000-00-00 00:00:00.000"},
      {"zero date(6)", "DATETIME(6)", "'0000-00-00 00:00:00'",
       "0000-00-00 00:00:00.000000"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    tableSpec shape;
    shape.modifyTime = "modify_time " + tc.column;
    store s = freshStore(shape);
    insertRow({.id = "1", .modifyTime = tc.stored});
    auto rows = s.loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].ModifyTime, some(tc.want));

    // The text goes back as the guard and matches the stored value; the new
    // time keeps the column's precision.
    auto changed = s.update(ctx, (*rows)[0], sampleHashes());
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_TRUE(*changed);
    auto after = rowsOf("SELECT file_md5, modify_time FROM t_firmware");
    EXPECT_EQ(after[0][0], some(std::string(32, 'a')));
    EXPECT_EQ(after[0][1].text.size(), tc.want.size());
    EXPECT_NE(after[0][1].text, tc.want);
  }
}

TEST_F(storeTest, modifyTimeNullRoundTrips) {
  store s = freshStore();
  insertRow({.id = "1", .modifyTime = "NULL"});
  auto rows = s.loadBatch(ctx, std::nullopt, 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].ModifyTime.present);
  auto changed = s.update(ctx, (*rows)[0], sampleHashes());
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_TRUE(*changed);
}

TEST_F(storeTest, updateIsGuardedByWhatWasRead) {
  const hashes h = sampleHashes();
  struct testCase {
    std::string name;
    std::string change;  // run between read and update; empty: none
    bool want;
  };
  const testCase cases[] = {
      {"unchanged", "", true},
      {"storage_zone", "UPDATE t_firmware SET storage_zone = 'z2'", false},
      {"bucket_name", "UPDATE t_firmware SET bucket_name = 'b2'", false},
      {"file_path", "UPDATE t_firmware SET file_path = NULL", false},
      {"file_name", "UPDATE t_firmware SET file_name = 'n2'", false},
      {"file_key from NULL", "UPDATE t_firmware SET file_key = 'k'", false},
      {"modify_time",
       "UPDATE t_firmware SET modify_time = '2024-05-06 07:08:09.124'", false},
      {"owner", "UPDATE t_firmware SET create_user = '43'", false},
      {"digests filled",
       "UPDATE t_firmware SET file_md5 = 'm', file_sha1 = 's', file_sha256 = "
       "'t', file_sha512 = 'u'",
       false},
      {"deleted", "DELETE FROM t_firmware", false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    store s = freshStore();
    insertRow({.id = "1",
               .f = {.Zone = some("z"),
                     .Bucket = some("b"),
                     .Path = some("/p"),
                     .Name = some("n"),
                     .Key = {}},
               .sha1 = some(std::string(40, 'e'))});
    auto rows = s.loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    if (!tc.change.empty()) {
      ASSERT_TRUE(server().exec(tc.change).has_value());
    }

    auto first = s.update(ctx, (*rows)[0], h);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(*first, tc.want);
    // Once written, the row no longer lacks a digest: a second try is
    // refused too.
    auto second = s.update(ctx, (*rows)[0], h);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_FALSE(*second);
    if (tc.want) {
      auto after = rowsOf(
          "SELECT file_md5, file_sha1, file_sha256, file_sha512 FROM "
          "t_firmware");
      EXPECT_EQ(
          after,
          (std::vector<std::vector<nullText>>{
              {some(h.MD5), some(h.SHA1), some(h.SHA256), some(h.SHA512)}}));
    }
  }
}

// Columns the program treats as texts may have other types; their values
// arrive as the server's text and still match the guard.
TEST_F(storeTest, otherColumnTypesAreReadAsText) {
  recreateTable({});
  ASSERT_TRUE(server()
                  .exec("ALTER TABLE t_firmware MODIFY storage_zone BIGINT, "
                        "MODIFY file_name DECIMAL(30,4)")
                  .has_value());
  result<store> s = newStore(ctx, db, "42");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_TRUE(
      server()
          .exec("INSERT INTO t_firmware (id, create_user, storage_zone, "
                "file_name) VALUES (1, '42', -9223372036854775808, "
                "12345678901234567890.5)")
          .has_value());
  auto rows = s->loadBatch(ctx, std::nullopt, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Zone, some("-9223372036854775808"));
  EXPECT_EQ((*rows)[0].Name, some("12345678901234567890.5000"));
  auto changed = s->update(ctx, (*rows)[0], sampleHashes());
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_TRUE(*changed);
}

TEST_F(storeTest, awkwardValuesTravelAsParameters) {
  const std::string values[] = {
      "it's",
      "back\\slash\\",
      std::string("nul\0byte", 8),
      "'; DROP TABLE t_firmware; --",
      "\" OR 1=1 OR \"",
      "%_ wildcard",
      "固件/文件 😀",
      "",
      "trailing\\'",
  };
  store s = freshStore();
  int id = 0;
  for (const std::string& v : values) {
    insertRow({.id = std::to_string(++id),
               .f = {.Zone = some(v),
                     .Bucket = some(v),
                     .Path = some(v),
                     .Name = some(v),
                     .Key = some(v)}});
  }
  auto rows = s.loadBatch(ctx, std::nullopt, 100);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), std::size(values));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    SCOPED_TRACE(quote(values[i]));
    const firmware& f = (*rows)[i];
    EXPECT_EQ(f.Zone, some(values[i]));
    EXPECT_EQ(f.Key, some(values[i]));
    auto changed = s.update(ctx, f, sampleHashes());
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_TRUE(*changed);
  }
  auto left = rowsOf("SELECT COUNT(*) FROM t_firmware WHERE file_md5 IS NULL");
  EXPECT_EQ(left[0][0], some("0"));
}

}  // namespace
}  // namespace quillsum::database
