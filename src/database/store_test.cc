/*
 * Builds real t_firmware tables of differing column types and checks what newStore makes of them:
 * the exact refusal text, the exact UPDATE it composes, or the rows loadBatch then returns for an
 * owner. Tables are altered through server(), while the stores work on the fixture's pool db. The
 * shape must be in place before newStore runs, because the store keeps what it found then. The
 * guarded UPDATE is compared as text here and is not executed.
 */
#include "database/store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/test_table.h"

namespace quillsum::database {
namespace {

// One throwaway server for every test of this binary.
const auto* const mariadb = ::testing::AddGlobalTestEnvironment(
    new quillsum::testing::mariadbEnvironment);

TEST_F(storeTest, newStoreChecksTableShape) {
  // Shared by the four shapes whose key is composite, of text type, on another column or absent.
  const std::string pkMessage =
      "当前程序要求 id 为整数类型的单列主键，请提供实际主键定义";
  tableSpec plain;
  struct testCase {
    std::string name;
    std::optional<tableSpec> shape;  // absent: no table at all
    std::string wantError;           // empty: accepted
    // Matches the DATETIME(3) of the default tableSpec. Read for accepted shapes only, so refused
    // ones leave it alone.
    int wantPrecision = 3;
  };
  // Changes a copy of plain, so one case's definitions do not leak into the next.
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
         // The inline PRIMARY KEY has to go, since a table can have only one; extra adds the
         // two-column key at the end of the same ALTER. create_user becomes NOT NULL because key
         // columns cannot hold NULL.
         s.id = "id BIGINT NOT NULL";
         s.createUser = "create_user VARCHAR(64) NOT NULL";
         s.extra = ", ADD PRIMARY KEY (id, create_user)";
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
         // NULL is spelled out because, depending on server settings, a plain TIMESTAMP column
         // becomes NOT NULL with an automatic value.
         s.modifyTime = "modify_time TIMESTAMP(6) NULL DEFAULT NULL";
       }),
       "", 6},
      {"bigint create_user",
       with([](tableSpec& s) { s.createUser = "create_user BIGINT NULL"; }),
       ""},
      {"char create_user",
       with([](tableSpec& s) { s.createUser = "create_user CHAR(8) NULL"; }),
       ""},
      // Its text is rounded: the stored value never equals it again.
      {"float file_key",
       with([](tableSpec& s) { s.fileKey = "file_key FLOAT NULL"; }),
       "file_key 类型为 float，近似数值读出的文本与存储值不一定相等，无法核对"
       "记录是否未变；请改为 DECIMAL、整数或字符类型"},
      {"double file_key",
       with([](tableSpec& s) { s.fileKey = "file_key DOUBLE(10,2) NULL"; }),
       "file_key 类型为 double(10,2)，近似数值读出的文本与存储值不一定相等，"
       "无法核对记录是否未变；请改为 DECIMAL、整数或字符类型"},
      {"real file_key",
       with([](tableSpec& s) { s.fileKey = "file_key REAL NULL"; }),
       "file_key 类型为 double，近似数值读出的文本与存储值不一定相等，无法核对"
       "记录是否未变；请改为 DECIMAL、整数或字符类型"},
      {"text create_user",
       with([](tableSpec& s) { s.createUser = "create_user TEXT NULL"; }),
       "不支持 create_user 类型 text"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The tests share one server, so a table left by an earlier one would otherwise stand in for
    // the absent table of the first case.
    ASSERT_TRUE(server().exec("DROP TABLE IF EXISTS t_firmware").has_value());
    if (tc.shape) recreateTable(*tc.shape);
    result<store> s = newStore(ctx, db, "42");
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), tc.wantError);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // Twelve placeholders: four digests, id, owner, five guarded columns and modify_time. The
    // guards use <=> because NULL = NULL is not true, so a row read with a NULL file_key would
    // never match under a plain =. The casts to BINARY keep a collation from treating texts that
    // differ only in case as equal.
    EXPECT_EQ(
        s->updateSQL(),
        fmt::format(
            "UPDATE t_firmware SET file_md5 = ?, file_sha1 = ?, file_sha256 = "
            "?, file_sha512 = ?, modify_time = CURRENT_TIMESTAMP({}) WHERE id "
            "= ? AND create_user = ? AND {} AND CAST(CONVERT(storage_zone "
            "USING utf8mb4) AS BINARY) <=> CAST(? AS BINARY) AND "
            "CAST(CONVERT(bucket_name USING utf8mb4) AS BINARY) <=> CAST(? AS "
            "BINARY) AND CAST(CONVERT(file_path USING utf8mb4) AS BINARY) <=> "
            "CAST(? AS BINARY) AND CAST(CONVERT(file_name USING utf8mb4) AS "
            "BINARY) <=> CAST(? AS BINARY) AND CAST(CONVERT(file_key USING "
            "utf8mb4) AS BINARY) <=> CAST(? AS BINARY) AND modify_time <=> ?",
            tc.wantPrecision, missingDigestText));
  }
}

// Each guarded column is compared as its type keeps it: a text as its bytes
// in the connection's character set, whatever its own, a binary string as
// its bytes, anything else by value.
TEST_F(storeTest, updateComparesEachGuardedColumnAsItsTypeKeepsIt) {
  recreateTable({});
  // Covers the three forms of guard. The latin1 and utf8mb3 columns need CONVERT before the byte
  // comparison: é is E9 in latin1 but C3 A9 in utf8mb4, so without it an unchanged row would look
  // changed.
  ASSERT_TRUE(server()
                  .exec("ALTER TABLE t_firmware MODIFY storage_zone BIGINT, "
                        "MODIFY bucket_name VARBINARY(128), MODIFY file_path "
                        "VARCHAR(512) CHARACTER SET latin1, MODIFY file_name "
                        "CHAR(16) CHARACTER SET utf8mb3 COLLATE utf8mb3_bin, "
                        "MODIFY file_key TINYBLOB")
                  .has_value());
  result<store> s = newStore(ctx, db, "42");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(
      s->updateSQL(),
      "UPDATE t_firmware SET file_md5 = ?, file_sha1 = ?, file_sha256 = ?, "
      "file_sha512 = ?, modify_time = CURRENT_TIMESTAMP(3) WHERE id = ? AND "
      "create_user = ? AND " +
          missingDigestText +
          " AND storage_zone <=> ? AND CAST(bucket_name AS BINARY) <=> "
          "CAST(? AS BINARY) AND CAST(CONVERT(file_path USING utf8mb4) AS "
          "BINARY) <=> CAST(? AS BINARY) AND CAST(CONVERT(file_name USING "
          "utf8mb4) AS BINARY) <=> CAST(? AS BINARY) AND CAST(file_key AS "
          "BINARY) <=> CAST(? AS BINARY) AND modify_time <=> ?");
}

// The owner is bound as the column's kind: a number for integer columns, the
// text as typed (leading zeros kept) for character columns.
TEST_F(storeTest, ownerFollowsCreateUserType) {
  struct testCase {
    std::string name, createUser, ownerID;
    // Pasted into the INSERT as SQL, hence the inner quotes for character columns.
    std::vector<std::string> owners;  // create_user of rows 1, 2, 3
    std::vector<std::int64_t> want;
  };
  // In the BIGINT column 042 is stored as 42, so rows 1 and 3 match. In the VARCHAR column only
  // '042' does; bound as a number, the owner would match all three rows.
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
    // Remakes the table, so ids 1 to 3 are free again in each case.
    store s = freshStore(shape, tc.ownerID);
    for (int i = 0; i < 3; ++i) {
      // The digests stay missing, so every row is a candidate and the owner alone decides.
      insertRow({.id = std::to_string(i + 1), .owner = tc.owners[i]});
    }
    // The limit exceeds the three rows, so one page holds every match, in ascending id order as
    // want lists them.
    auto rows = s.loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    EXPECT_EQ(ids(*rows), tc.want);
  }
}

}  // namespace
}  // namespace quillsum::database
