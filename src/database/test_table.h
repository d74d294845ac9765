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

// Column definitions of a t_firmware that passes the table check; tests swap
// single definitions to build the shapes they need.
struct tableSpec {
  std::string id = "id BIGINT NOT NULL PRIMARY KEY";
  std::string createUser = "create_user VARCHAR(64) NULL";
  std::string fileKey = "file_key VARCHAR(255) NULL";
  std::string modifyTime = "modify_time DATETIME(3) NULL";
  std::string extra;  // e.g. ", PRIMARY KEY (id, create_user)"

  std::string ddl() const {
    return "CREATE TABLE t_firmware (" + id + ", " + createUser +
           ", storage_zone VARCHAR(64) NULL, bucket_name VARCHAR(128) NULL, "
           "file_path VARCHAR(512) NULL, file_name VARCHAR(255) NULL, " +
           fileKey +
           ", file_md5 VARCHAR(32) NULL, file_sha1 VARCHAR(40) NULL, "
           "file_sha256 VARCHAR(64) NULL, file_sha512 VARCHAR(128) NULL, " +
           modifyTime + extra +
           ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
  }
};

inline void recreateTable(const tableSpec& shape) {
  ASSERT_TRUE(server().exec("DROP TABLE IF EXISTS t_firmware").has_value());
  result<void> made = server().exec(shape.ddl());
  ASSERT_TRUE(made.has_value()) << made.error().text();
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

inline result<pool> openPool() {
  return pool::open({.address = server().address(),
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
    result<pool> p = openPool();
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
  pool db;
};

}  // namespace quillsum::database
