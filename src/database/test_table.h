#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/firmware.h"
#include "common/format.h"
#include "database/store.h"
#include "testing/mariadb_server.h"

namespace quillsum::database {

inline quillsum::testing::mariadbServer& server() {
  return quillsum::testing::mariadbEnvironment::server();
}

// The condition both statements use to find rows lacking a digest, as the
// table's owners know it.
inline const std::string missingDigestText =
    "(TRIM(COALESCE(file_md5, '')) = '' OR TRIM(COALESCE(file_sha1, '')) = '' "
    "OR TRIM(COALESCE(file_sha256, '')) = '' OR TRIM(COALESCE(file_sha512, "
    "'')) = '')";

// How the t_firmware of these tests differs from sql/t_firmware.sql: the
// owner is text, so that it is bound as text; the digest columns are
// VARCHAR, so that blanks are stored as given; modify_time may be NULL; and
// there is no owner index. Tests swap single definitions (each a column's
// new name and type) to build the shapes they need.
struct tableSpec {
  std::string id = "id BIGINT NOT NULL PRIMARY KEY";
  std::string createUser = "create_user VARCHAR(64) NULL";
  std::string fileKey = "file_key VARCHAR(255) NULL";
  std::string modifyTime = "modify_time DATETIME(3) NULL";
  std::string extra;  // e.g. ", ADD PRIMARY KEY (id, create_user)"

  // Applied to a table just made from the file: the primary key goes with
  // the index, so that `id` may define it again or leave it out.
  std::string alterSQL() const {
    return "ALTER TABLE t_firmware DROP INDEX idx_create_user_id, DROP PRIMARY KEY, "
           "CHANGE id " +
           id + ", CHANGE create_user " + createUser + ", CHANGE file_key " +
           fileKey +
           ", MODIFY file_md5 VARCHAR(32) NULL, MODIFY file_sha1 VARCHAR(40) "
           "NULL, MODIFY file_sha256 VARCHAR(64) NULL, MODIFY file_sha512 "
           "VARCHAR(128) NULL, CHANGE modify_time " +
           modifyTime + extra;
  }
};

inline void recreateTable(const tableSpec& shape) {
  result<void> made = server().recreateFirmwareTable();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  result<void> shaped = server().exec(shape.alterSQL());
  ASSERT_TRUE(shaped.has_value()) << shaped.error().text();
}

// A SQL literal holding exactly the bytes of v (NUL bytes included).
inline std::string literal(const nullText& v) {
  if (!v.present) return "NULL";
  std::string hex = "_utf8mb4 X'";
  for (unsigned char ch : v.text) hex += fmt::format("{:02X}", ch);
  return hex + "'";
}

inline nullText some(std::string_view s) {
  return {.text = std::string(s), .present = true};
}

// One row as the tests insert it; digests default to missing.
struct rowSpec {
  std::string id;
  std::string owner = "'42'";
  firmware f;
  nullText md5, sha1, sha256, sha512;
  std::string modifyTime = "'2024-05-06 07:08:09.123'";
};

inline void insertRow(const rowSpec& r) {
  std::string sql = fmt::format(
      "INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name, "
      "file_path, file_name, file_key, file_md5, file_sha1, file_sha256, "
      "file_sha512, modify_time) VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, "
      "{}, {}, {})",
      r.id, r.owner, literal(r.f.Zone), literal(r.f.Bucket), literal(r.f.Path),
      literal(r.f.Name), literal(r.f.Key), literal(r.md5), literal(r.sha1),
      literal(r.sha256), literal(r.sha512), r.modifyTime);
  result<void> done = server().exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
}

inline result<mysql::pool> openPool() {
  return mysql::pool::open({.address = server().address(),
                            .user = server().user(),
                            .password = server().password()});
}

inline hashes sampleHashes() {
  return {.MD5 = std::string(32, 'a'),
          .SHA1 = std::string(40, 'b'),
          .SHA256 = std::string(64, 'c'),
          .SHA512 = std::string(128, 'd'),
          .Size = 1};
}

inline std::vector<std::int64_t> ids(const std::vector<firmware>& rows) {
  std::vector<std::int64_t> out;
  for (const firmware& f : rows) out.push_back(f.ID);
  return out;
}

// A pool of the program's account per test, closed after it.
class storeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    result<mysql::pool> p = openPool();
    ASSERT_TRUE(p.has_value()) << p.error().text();
    db = std::move(*p);
    db.setLimits(4, 4, std::chrono::minutes(5));
  }
  void TearDown() override { db.close(); }

  // A store over a freshly made table of the standard shape.
  store freshStore(const tableSpec& shape = {}, std::string_view owner = "42") {
    recreateTable(shape);
    result<store> s = newStore(ctx, db, owner);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? *s : store{};
  }

  std::vector<std::vector<nullText>> rowsOf(std::string_view sql) {
    auto got = server().query(sql);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got ? *got : std::vector<std::vector<nullText>>{};
  }

  context ctx;
  mysql::pool db;
};

}  // namespace quillsum::database
