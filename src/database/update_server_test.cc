#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "database/store.h"
#include "database/test_table.h"
#include "testing/child_process.h"

namespace quillsum::database {
namespace {

using quillsum::testing::mariadbServer;

// A store over the t_firmware of srv as it now is, on a pool of its own
// (opened after the server's settings changed, so that its sessions take
// them), and the store's first page.
struct readTable {
  mysql::pool db;
  store s;
  std::vector<firmware> rows;

  void open(const context& ctx, const mariadbServer& srv) {
    result<mysql::pool> p = mysql::pool::open({.address = srv.address(),
                                               .user = srv.user(),
                                               .password = srv.password()});
    ASSERT_TRUE(p.has_value()) << p.error().text();
    db = std::move(*p);
    result<store> made = newStore(ctx, db, "42");
    ASSERT_TRUE(made.has_value()) << made.error().text();
    s = *made;
    auto page = s.loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(page.has_value()) << page.error().text();
    rows = *page;
  }
};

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
    ASSERT_TRUE(srv.exec("DROP TABLE IF EXISTS firmware_audit; " + withAudit)
                    .has_value());
    ASSERT_TRUE(srv.exec("INSERT INTO t_firmware (id, create_user, "
                         "bucket_name, file_path, file_name, modify_time) "
                         "VALUES (1, 42, 'fw', '/fw', 'a.bin', '2024-05-06 "
                         "07:08:09.123'), (2, 42, 'fw', '/fw', 'b.bin', "
                         "'2024-05-06 07:08:09.123')")
                    .has_value());
    context ctx;
    readTable t;
    ASSERT_NO_FATAL_FAILURE(t.open(ctx, srv));
    ASSERT_EQ(t.rows.size(), 2u);
    if (!tc.change.empty()) {
      ASSERT_TRUE(srv.exec(tc.change).has_value());
    }

    ASSERT_TRUE(srv.startGeneralLog().has_value());
    for (const firmware& f : t.rows) {
      SCOPED_TRACE(f.ID);
      result<bool> got = t.s.update(ctx, f, h);
      if (tc.wantError.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_TRUE(*got);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text(), tc.wantError);
      }
    }
    ASSERT_TRUE(srv.stopGeneralLog().has_value());
    t.db.close();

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
    EXPECT_EQ((*log)[0].second, t.s.updateSQL());
  }
}

// A TIMESTAMP is read as local time in the session's zone, and the guard
// compares that text as a local time too. In a zone with daylight saving
// the hour repeated in autumn reads the same at both of its instants, so a
// change of exactly that hour between read and update is the one change
// the guard does not see; an unchanged row matches at either instant, and
// any other change is still seen. Reading the instant instead would take
// another candidate query.
TEST(updateInZone, aTimestampMovedAcrossTheAutumnFoldReadsTheSame) {
  result<std::unique_ptr<mariadbServer>> started = mariadbServer::start();
  ASSERT_TRUE(started.has_value()) << started.error().text();
  mariadbServer& srv = **started;
  const quillsum::testing::childProcess::outcome zone =
      quillsum::testing::childProcess::run(
          "/usr/bin/mariadb-tzinfo-to-sql",
          {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"}, {}, "/",
          std::chrono::seconds(60));
  ASSERT_EQ(zone.status, 0) << zone.err;
  ASSERT_TRUE(srv.exec("USE mysql; " + zone.out).has_value());
  ASSERT_TRUE(srv.exec("SET GLOBAL time_zone = 'Europe/Berlin'").has_value());

  // 2024-10-27 00:30 and 01:30 UTC are both 02:30 in Berlin.
  struct testCase {
    std::string name, stored, change;  // UTC; change empty: none
    std::string read;                  // Berlin
    bool want;
  };
  const std::string fold = "2024-10-27 02:30:00";
  const testCase cases[] = {
      {"unchanged, first 02:30", "2024-10-27 00:30:00", "", fold, true},
      {"unchanged, second 02:30", "2024-10-27 01:30:00", "", fold, true},
      {"moved by the repeated hour", "2024-10-27 00:30:00",
       "2024-10-27 01:30:00", fold, true},
      {"moved by a second", "2024-10-27 00:30:00", "2024-10-27 00:30:01", fold,
       false},
      {"moved by an hour outside the fold", "2024-10-26 00:30:00",
       "2024-10-26 01:30:00", "2024-10-26 02:30:00", false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(srv.recreateFirmwareTable().has_value());
    ASSERT_TRUE(srv.exec("ALTER TABLE t_firmware MODIFY modify_time "
                         "TIMESTAMP(0) NULL DEFAULT NULL")
                    .has_value());
    ASSERT_TRUE(
        srv.exec(fmt::format("SET time_zone = '+00:00'; INSERT INTO t_firmware "
                             "(id, create_user, bucket_name, file_path, "
                             "file_name, modify_time) VALUES (1, 42, 'fw', "
                             "'/fw', 'a.bin', '{}')",
                             tc.stored))
            .has_value());
    context ctx;
    readTable t;
    ASSERT_NO_FATAL_FAILURE(t.open(ctx, srv));
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].ModifyTime, some(tc.read));
    if (!tc.change.empty()) {
      ASSERT_TRUE(srv.exec(fmt::format("SET time_zone = '+00:00'; UPDATE "
                                       "t_firmware SET modify_time = '{}'",
                                       tc.change))
                      .has_value());
    }
    result<bool> got = t.s.update(ctx, t.rows[0], sampleHashes());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, tc.want);
    t.db.close();
  }
}

}  // namespace
}  // namespace quillsum::database
