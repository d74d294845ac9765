#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/mysql/session.h"
#include "database/store.h"
#include "database/test_table.h"

namespace quillsum::database {
namespace {

// Leaves the server's sql_mode as it found it, also when a test fails
// half-way. Sessions take the global mode when they log in, so the pool
// must connect after this is made.
class serverSQLMode {
 public:
  explicit serverSQLMode(std::string_view mode) {
    auto was = server().query("SELECT @@GLOBAL.sql_mode");
    EXPECT_TRUE(was.has_value()) << was.error().text();
    if (was) saved = (*was)[0][0].text;
    EXPECT_TRUE(
        server()
            .exec(fmt::format("SET GLOBAL sql_mode = {}", literal(some(mode))))
            .has_value());
  }
  ~serverSQLMode() {
    EXPECT_TRUE(
        server()
            .exec(fmt::format("SET GLOBAL sql_mode = {}", literal(some(saved))))
            .has_value());
  }
  serverSQLMode(const serverSQLMode&) = delete;
  serverSQLMode& operator=(const serverSQLMode&) = delete;

 private:
  std::string saved;
};

std::string narrowMessage(std::string_view column, std::string_view type,
                          int width) {
  return fmt::format(
      "{} 类型为 {}，存不下 {} 个字符的十六进制摘要；请改为至少 {} "
      "个字符的字段（当前支持 CHAR/VARCHAR/TEXT）",
      column, type, width, width);
}

// A digest column must hold the whole lowercase hex digest: a server that
// is not strict would otherwise store it cut short, and the row would then
// never be selected again. Refused tables are left as they were.
TEST_F(storeTest, newStoreRefusesDigestColumnsThatCannotHoldTheDigest) {
  struct testCase {
    std::string name;
    std::string column;     // the new definition of one digest column
    std::string wantError;  // empty: accepted
  };
  const testCase cases[] = {
      {"char of the exact width", "file_md5 CHAR(32)", ""},
      {"wide varchar", "file_sha512 VARCHAR(255)", ""},
      {"text", "file_sha512 TEXT", ""},
      {"tinytext", "file_sha512 TINYTEXT", ""},
      {"mediumtext", "file_sha256 MEDIUMTEXT", ""},
      {"longtext", "file_sha1 LONGTEXT", ""},
      {"char in a four-byte character set",
       "file_sha512 CHAR(128) CHARACTER SET utf32", ""},
      {"varchar too short", "file_sha512 VARCHAR(100)",
       narrowMessage("file_sha512", "varchar(100)", 128)},
      {"sha1 in an md5-sized char", "file_sha1 CHAR(32)",
       narrowMessage("file_sha1", "char(32)", 40)},
      {"sha256 one short", "file_sha256 VARCHAR(63)",
       narrowMessage("file_sha256", "varchar(63)", 64)},
      {"md5 one short", "file_md5 CHAR(31)",
       narrowMessage("file_md5", "char(31)", 32)},
      {"tinytext of four-byte characters",
       "file_sha512 TINYTEXT CHARACTER SET utf32",
       narrowMessage("file_sha512", "tinytext", 128)},
      {"integer", "file_md5 BIGINT",
       narrowMessage("file_md5", "bigint(20)", 32)},
      {"decimal", "file_sha256 DECIMAL(65,0)",
       narrowMessage("file_sha256", "decimal(65,0)", 64)},
      {"binary", "file_sha256 BINARY(64)",
       narrowMessage("file_sha256", "binary(64)", 64)},
      {"varbinary", "file_sha512 VARBINARY(255)",
       narrowMessage("file_sha512", "varbinary(255)", 128)},
      {"blob", "file_md5 BLOB", narrowMessage("file_md5", "blob", 32)},
      {"date", "file_sha1 DATE", narrowMessage("file_sha1", "date", 40)},
      {"datetime", "file_sha1 DATETIME",
       narrowMessage("file_sha1", "datetime", 40)},
      {"enum", "file_md5 ENUM('a','b')",
       narrowMessage("file_md5", "enum('a','b')", 32)},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    recreateTable({});
    ASSERT_TRUE(server()
                    .exec("ALTER TABLE t_firmware MODIFY " + tc.column)
                    .has_value());
    insertRow({.id = "1", .f = {.Zone = some("z")}});
    const auto before = rowsOf("SELECT * FROM t_firmware");

    result<store> s = newStore(ctx, db, "42");
    if (s) {
      EXPECT_TRUE(tc.wantError.empty()) << "table accepted";
    } else {
      EXPECT_EQ(s.error().text(), tc.wantError);
    }
    EXPECT_EQ(rowsOf("SELECT * FROM t_firmware"), before);
  }
}

// Of several unfit digest columns the first in table-check order is named.
TEST_F(storeTest, newStoreNamesTheFirstUnfitDigestColumn) {
  recreateTable({});
  ASSERT_TRUE(server()
                  .exec("ALTER TABLE t_firmware MODIFY file_sha512 INT, MODIFY "
                        "file_sha1 VARCHAR(39)")
                  .has_value());
  result<store> s = newStore(ctx, db, "42");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), narrowMessage("file_sha1", "varchar(39)", 40));
}

// A server that only warns (sql_mode without strictness) still reports
// what went wrong. Nothing takes such an update back, whatever the
// engine: the row is a failed one, never a written one, and the text says
// that its digests may be cut short and must be cleared.
TEST_F(storeTest, updateThatWarnsFailsAndSaysToClearTheDigests) {
  const hashes h = sampleHashes();
  struct testCase {
    std::string name;
    std::string engine;
    std::string change;     // run after the table check; empty: none
    std::string wantError;  // empty: the update succeeds
    std::vector<nullText> wantDigests;
  };
  const std::string clearIt =
      "更新产生 1 条警告，该记录的摘要可能已被截断，必须清空后重新运行: ";
  const std::vector<nullText> written = {some(h.MD5), some(h.SHA1),
                                         some(h.SHA256), some(h.SHA512)};
  const std::vector<nullText> cutShort = {
      some(h.MD5), some(h.SHA1), some(h.SHA256), some(h.SHA512.substr(0, 100))};
  const testCase cases[] = {
      {"no warning", "InnoDB", "", "", written},
      {"column narrowed after the check", "InnoDB",
       "ALTER TABLE t_firmware MODIFY file_sha512 VARCHAR(100)",
       clearIt + "Data truncated for column 'file_sha512' at row 1", cutShort},
      {"generated column warns", "InnoDB",
       "ALTER TABLE t_firmware ADD md5_number BIGINT AS (CAST(file_md5 AS "
       "SIGNED)) PERSISTENT",
       clearIt + "Truncated incorrect INTEGER value: '" + h.MD5 + "'", written},
      {"table without transactions", "MyISAM",
       "ALTER TABLE t_firmware MODIFY file_sha512 VARCHAR(100)",
       clearIt + "Data truncated for column 'file_sha512' at row 1", cutShort},
  };
  serverSQLMode lenient("");
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    recreateTable({});
    ASSERT_TRUE(server()
                    .exec("ALTER TABLE t_firmware ENGINE=" + tc.engine)
                    .has_value());
    insertRow({.id = "1"});
    result<store> s = newStore(ctx, db, "42");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto rows = s->loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    if (!tc.change.empty()) {
      result<void> changed = server().exec(tc.change);
      ASSERT_TRUE(changed.has_value()) << changed.error().text();
    }

    result<bool> got = s->update(ctx, (*rows)[0], h);
    if (got) {
      EXPECT_TRUE(tc.wantError.empty()) << "update reported " << *got;
    } else {
      EXPECT_EQ(got.error().text(), tc.wantError);
    }
    auto after = rowsOf(
        "SELECT file_md5, file_sha1, file_sha256, file_sha512 FROM "
        "t_firmware");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], tc.wantDigests);

    // No transaction stays open on a session handed back to the pool,
    // where the next caller's statements would run inside it.
    result<mysql::session> next = db.acquire(ctx);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    result<mysql::textRows> open =
        next->textQuery(ctx, "SELECT @@in_transaction");
    ASSERT_TRUE(open.has_value()) << open.error().text();
    ASSERT_EQ(open->size(), 1u);
    ASSERT_FALSE(open->front().empty());
    EXPECT_EQ(open->front().front(), "0");
  }
}

}  // namespace
}  // namespace quillsum::database
