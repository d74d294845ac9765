#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/store.h"
#include "database/test_table.h"

namespace quillsum::database {
namespace {

using quillsum::testing::mariadbServer;

// A server that logs statements, not rows, answers every update of a table
// whose trigger writes an AUTO_INCREMENT column with Note 1592 (unsafe to
// replay). The digests are written all the same: a Note alone fails no
// row, while a Warning beside it still does. Only an update that raised
// something pays for reading the list: Prepare, Execute, SHOW WARNINGS,
// Close stmt, where an update without any is Prepare, Execute, Close stmt
// (updateSendsOnlyItsPreparedStatement).
TEST(updateNotes, aNoteFromStatementLoggingFailsNoRow) {
  result<std::unique_ptr<mariadbServer>> started = mariadbServer::start(
      {.serverArgs = {"--log-bin", "--binlog-format=STATEMENT"}});
  ASSERT_TRUE(started.has_value()) << started.error().text();
  mariadbServer& srv = **started;
  // Lenient, so that a digest cut short is a Warning and not an error.
  ASSERT_TRUE(srv.exec("SET GLOBAL sql_mode = ''").has_value());
  const std::string withAudit =
      "CREATE TABLE firmware_audit (n BIGINT AUTO_INCREMENT PRIMARY KEY, "
      "firmware_id BIGINT); CREATE TRIGGER t_firmware_audit AFTER UPDATE ON "
      "t_firmware FOR EACH ROW INSERT INTO firmware_audit (firmware_id) "
      "VALUES (NEW.id)";
  const hashes h = sampleHashes();
  struct testCase {
    std::string name;
    std::string change;     // after the table check; empty: none
    std::string wantError;  // empty: both rows written
    std::string wantSHA512;
  };
  const testCase cases[] = {
      {"Note alone", "", "", h.SHA512},
      {"Note and a Warning",
       "ALTER TABLE t_firmware MODIFY file_sha512 VARCHAR(100)",
       "更新产生 1 条警告，该记录的摘要可能已被截断，必须清空后重新运行: Data "
       "truncated for column 'file_sha512' at row 1",
       h.SHA512.substr(0, 100)},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(srv.recreateFirmwareTable().has_value());
    ASSERT_TRUE(
        srv.exec("DROP TABLE IF EXISTS firmware_audit; " + withAudit)
            .has_value());
    ASSERT_TRUE(srv.exec("INSERT INTO t_firmware (id, create_user, "
                         "bucket_name, file_path, file_name, modify_time) "
                         "VALUES (1, 42, 'fw', '/fw', 'a.bin', '2024-05-06 "
                         "07:08:09.123'), (2, 42, 'fw', '/fw', 'b.bin', "
                         "'2024-05-06 07:08:09.123')")
                    .has_value());
    result<pool> db = pool::open(
        {.address = srv.address(), .user = srv.user(), .password = srv.password()});
    ASSERT_TRUE(db.has_value()) << db.error().text();
    context ctx;
    result<store> s = newStore(ctx, *db, "42");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto rows = s->loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    if (!tc.change.empty()) {
      ASSERT_TRUE(srv.exec(tc.change).has_value());
    }

    ASSERT_TRUE(srv.startGeneralLog().has_value());
    for (const firmware& f : *rows) {
      SCOPED_TRACE(f.ID);
      result<bool> got = s->update(ctx, f, h);
      if (tc.wantError.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_TRUE(*got);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text(), tc.wantError);
      }
    }
    ASSERT_TRUE(srv.stopGeneralLog().has_value());
    db->close();

    auto written = srv.query("SELECT file_md5, file_sha512 FROM t_firmware");
    ASSERT_TRUE(written.has_value()) << written.error().text();
    for (const auto& row : *written) {
      EXPECT_EQ(row[0], some(h.MD5));
      EXPECT_EQ(row[1], some(tc.wantSHA512));
    }
    auto log = srv.generalLogOf(srv.user());
    ASSERT_TRUE(log.has_value()) << log.error().text();
    std::vector<std::string> commands;
    for (const auto& [command, text] : *log) {
      commands.push_back(command == "Query" ? text : command);
    }
    // The server answers no statement's close, so the last one may be
    // logged after the log was read.
    const std::vector<std::string> perRow = {"Prepare", "Execute",
                                             "SHOW WARNINGS", "Close stmt"};
    std::vector<std::string> want = perRow;
    want.insert(want.end(), perRow.begin(), perRow.end() - 1);
    ASSERT_GE(commands.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(commands.begin(),
                                       commands.begin() + want.size()),
              want);
    EXPECT_LE(commands.size(), want.size() + 1);
    EXPECT_EQ((*log)[0].second, s->updateSQL());
  }
}

}  // namespace
}  // namespace quillsum::database
