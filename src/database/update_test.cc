#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "database/mysql/session.h"
#include "database/store.h"
#include "database/test_table.h"

namespace quillsum::database {
namespace {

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

// Under a strict server mode that forbids zero dates, the guard still
// matches a zero date kept from before: the parameter is compared as the
// text it is, never converted to a date-time on its own (which is what an
// explicit CAST(? AS DATETIME(n)) would do, and that fails the statement
// with error 1292 in this mode). The mode is the server's default, which is
// all the tool's sessions get; each precision in turn.
TEST_F(storeTest, zeroDateMatchesUnderStrictServerMode) {
  const std::string strict =
      "STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
      "ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION";
  auto before = rowsOf("SELECT @@GLOBAL.sql_mode");
  ASSERT_EQ(before.size(), 1u);
  for (std::string_view column : {"DATETIME", "DATETIME(3)", "DATETIME(6)"}) {
    SCOPED_TRACE(column);
    tableSpec shape;
    shape.modifyTime = fmt::format("modify_time {} NULL", column);
    recreateTable(shape);
    insertRow({.id = "1", .modifyTime = "'0000-00-00 00:00:00'"});
    ASSERT_TRUE(
        server().exec("SET GLOBAL sql_mode = '" + strict + "'").has_value());
    // A pool of its own, so that its sessions begin under the new mode.
    result<mysql::pool> p = openPool();
    ASSERT_TRUE(p.has_value());
    {
      result<mysql::session> c = p->acquire(ctx);
      ASSERT_TRUE(c.has_value()) << c.error().text();
      result<mysql::textRows> mode =
          c->textQuery(ctx, "SELECT @@SESSION.sql_mode");
      ASSERT_TRUE(mode.has_value()) << mode.error().text();
      EXPECT_EQ(mode->at(0).at(0), strict);
    }
    result<store> st = newStore(ctx, *p, "42");
    ASSERT_TRUE(st.has_value()) << st.error().text();
    auto rows = st->loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    auto changed = st->update(ctx, (*rows)[0], sampleHashes());
    p->close();
    ASSERT_TRUE(server()
                    .exec("SET GLOBAL sql_mode = '" + before[0][0].text + "'")
                    .has_value());
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_TRUE(*changed);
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

// The guard compares the stored bytes with the bytes read, whatever the
// column's collation or character set: a change that a case- or
// accent-insensitive or PAD SPACE comparison calls equal still leaves the
// row alone, and a row nobody touched still matches, however its type
// stores the value (CHAR read without its padding, BINARY with its zeros).
TEST_F(storeTest, guardMatchesExactlyTheBytesRead) {
  struct testCase {
    std::string name;
    std::string column;  // the definition of file_name
    nullText stored;
    std::optional<nullText> change;  // written between read and update
    bool want;
  };
  const std::string plain = "file_name VARCHAR(255)";
  const std::string latin1 = "file_name VARCHAR(64) CHARACTER SET latin1";
  const std::string padded = "file_name CHAR(16)";
  const std::string paddedLatin1 = "file_name CHAR(16) CHARACTER SET latin1";
  const std::string text = "file_name TEXT";
  const std::string bytes = "file_name VARBINARY(64)";
  const std::string binCollation = "file_name VARCHAR(64) COLLATE utf8mb4_bin";
  const std::string utf32 = "file_name VARCHAR(64) CHARACTER SET utf32";
  const nullText null;
  const std::optional<nullText> unchanged;
  const testCase cases[] = {
      {"mixed case", plain, some("Fw-1.BIN"), unchanged, true},
      {"trailing blanks", plain, some("fw-1.bin  "), unchanged, true},
      {"NULL", plain, null, unchanged, true},
      {"empty", plain, some(""), unchanged, true},
      {"latin1 accents", latin1, some("résumé Ärger"), unchanged, true},
      {"char stored padded", padded, some("fw-1.bin"), unchanged, true},
      {"latin1 char", paddedLatin1, some("Ärger"), unchanged, true},
      {"text with trailing blanks", text, some("fw-1.bin "), unchanged, true},
      {"varbinary with a trailing blank", bytes, some("fw-1.bin "), unchanged,
       true},
      {"varbinary bytes of no character", bytes, some("\xff\xfe\x80"),
       unchanged, true},
      {"binary padded with zeros", "file_name BINARY(12)", some("fw-1.bin"),
       unchanged, true},
      {"utf8mb4_bin with a trailing blank", binCollation, some("fw-1.bin "),
       unchanged, true},
      {"utf8mb3", "file_name VARCHAR(64) CHARACTER SET utf8mb3", some("résumé"),
       unchanged, true},
      {"utf32", utf32, some("résumé 😀"), unchanged, true},
      {"gbk", "file_name VARCHAR(64) CHARACTER SET gbk", some("固件 A"),
       unchanged, true},
      {"enum", "file_name ENUM('a.bin', 'Fw-1.bin')", some("Fw-1.bin"),
       unchanged, true},
      // A CHAR column stores both values alike: nothing changed.
      {"char given a trailing blank", padded, some("fw"), some("fw "), true},

      {"case", plain, some("fw-1.bin"), some("FW-1.BIN"), false},
      {"accent", plain, some("resume"), some("résumé"), false},
      {"trailing blank", plain, some("/fw/"), some("/fw/ "), false},
      {"trailing blank removed", plain, some("/fw/ "), some("/fw/"), false},
      {"NULL to empty", plain, null, some(""), false},
      {"empty to NULL", plain, some(""), null, false},
      {"latin1 accent", latin1, some("resume"), some("résumé"), false},
      {"latin1 case", latin1, some("Ärger"), some("ärger"), false},
      {"char case", padded, some("fw"), some("Fw"), false},
      {"latin1 char accent", paddedLatin1, some("a"), some("ä"), false},
      {"text trailing blank", text, some("fw"), some("fw "), false},
      {"varbinary trailing blank", bytes, some("fw"), some("fw "), false},
      {"utf8mb4_bin trailing blank", binCollation, some("fw"), some("fw "),
       false},
      {"utf32 accent", utf32, some("resume"), some("résumé"), false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    recreateTable({});
    result<void> shaped =
        server().exec("ALTER TABLE t_firmware MODIFY " + tc.column);
    ASSERT_TRUE(shaped.has_value()) << shaped.error().text();
    result<store> s = newStore(ctx, db, "42");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // Bytes that are no utf8mb4 text reach a binary column as they are.
    auto value = [&](const nullText& v) {
      std::string sql = literal(v);
      if (v.present && tc.column.find("BINARY") != std::string::npos) {
        sql.replace(0, sql.find(' '), "_binary");
      }
      return sql;
    };
    result<void> inserted = server().exec(
        "INSERT INTO t_firmware (id, create_user, file_name, modify_time) "
        "VALUES (1, '42', " +
        value(tc.stored) + ", '2024-05-06 07:08:09.123')");
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
    auto rows = s->loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    if (tc.change) {
      result<void> changed = server().exec(
          "UPDATE t_firmware SET file_name = " + value(*tc.change));
      ASSERT_TRUE(changed.has_value()) << changed.error().text();
    }
    const auto before = rowsOf("SELECT * FROM t_firmware");

    auto got = s->update(ctx, (*rows)[0], sampleHashes());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, tc.want);
    auto after = rowsOf("SELECT * FROM t_firmware");
    if (tc.want) {
      EXPECT_EQ(rowsOf("SELECT file_md5 FROM t_firmware")[0][0],
                some(sampleHashes().MD5));
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// Every code of one or two bytes (a two-byte one with a lead byte of 0x80
// or more) that the server reads in the character set cs without a '?'
// for a byte it cannot convert, and whose bytes change when the text it
// reads as (utf8mb4) is converted back into cs: sjis 0x5C comes back as
// 0x815F, cp932 0xED40 as 0xFA5C. The server's own tables decide, so the
// set is the one of the server under test.
std::string roundTripCodes(std::string_view cs) {
  return fmt::format(
      "SELECT HEX(b) FROM (SELECT CAST(UNHEX(IF(seq < 256, LPAD(HEX(seq), 2, "
      "'0'), "
      "LPAD(HEX(seq), 4, '0'))) AS BINARY) b FROM seq_0_to_65535 WHERE seq < "
      "256 OR seq >= 32768) codes WHERE LOCATE(_utf8mb4 '?' COLLATE "
      "utf8mb4_bin, CONVERT(CONVERT(b USING {0}) USING utf8mb4)) = 0 AND "
      "CAST(CONVERT(CONVERT(CONVERT(b USING {0}) USING utf8mb4) USING {0}) AS "
      "BINARY) <> b ORDER BY b",
      cs);
}

// The guard compares what was read, so a text whose way back into its own
// character set gives other bytes still matches while nobody touched it.
// A change of the stored bytes that reads the same (sjis 0x5C to 0x815F:
// both read as U+005C) names the same file in the same request, and the
// row is written; one that reads differently is skipped.
TEST_F(storeTest, guardMatchesTextsThatDoNotSurviveARoundTrip) {
  struct charsetCase {
    std::string cs;
    std::string example;  // hex of a code the set must hold
  };
  const charsetCase sets[] = {{"sjis", "5C"},
                              {"cp932", "ED40"},
                              {"eucjpms", "ADF0"},
                              {"ujis", "A1C0"},
                              {"big5", "A15A"}};
  for (const charsetCase& set : sets) {
    SCOPED_TRACE(set.cs);
    recreateTable({});
    ASSERT_TRUE(server()
                    .exec(fmt::format(
                        "ALTER TABLE t_firmware MODIFY file_path VARCHAR(512) "
                        "CHARACTER SET {0}, MODIFY file_name VARCHAR(255) "
                        "CHARACTER SET {0}",
                        set.cs))
                    .has_value());
    result<store> s = newStore(ctx, db, "42");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // Found by a query of its own: an INSERT would take the codes the
    // server cannot convert, which its filter looks at, as errors.
    auto codes = rowsOf(roundTripCodes(set.cs));
    ASSERT_FALSE(codes.empty());
    std::vector<std::string> values;
    for (const auto& code : codes) {
      values.push_back(fmt::format(
          "({0}, '42', 'z', 'fw', CONVERT(X'2F66772F{1}2F6F6C64' USING {2}), "
          "CONVERT(X'{1}2E62696E' USING {2}), '2024-05-06 07:08:09.123')",
          values.size() + 1, code[0].text, set.cs));
    }
    result<void> inserted = server().exec(fmt::format(
        "INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name, "
        "file_path, file_name, modify_time) VALUES {}",
        fmt::join(values, ", ")));
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
    EXPECT_NE(std::ranges::find(codes, std::vector{some(set.example)}),
              codes.end())
        << "the set lacks " << set.example;

    auto rows = s->loadBatch(ctx, std::nullopt, 100000);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), codes.size());
    for (const firmware& f : *rows) {
      auto got = s->update(ctx, f, sampleHashes());
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(*got) << "id " << f.ID << " " << quote(f.Name.text);
    }
    EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM t_firmware WHERE file_md5 IS NULL"),
              (std::vector<std::vector<nullText>>{{some("0")}}));
  }

  struct changeCase {
    std::string name, cs, stored, change;  // hex of file_path
    bool want;
  };
  const changeCase changes[] = {
      // "/fw\old" and "/fw＼old" in sjis both read "/fw\old".
      {"sjis 0x5C to 0x815F", "sjis", "2F66775C6F6C64", "2F6677815F6F6C64",
       true},
      // To "/fw￥old": another text.
      {"sjis 0x5C to 0x818F", "sjis", "2F66775C6F6C64", "2F6677818F6F6C64",
       false},
      {"cp932 0xED40 to 0xED41", "cp932", "2F6677ED40", "2F6677ED41", false},
  };
  for (const changeCase& tc : changes) {
    SCOPED_TRACE(tc.name);
    recreateTable({});
    ASSERT_TRUE(server()
                    .exec("ALTER TABLE t_firmware MODIFY file_path "
                          "VARCHAR(512) CHARACTER SET " +
                          tc.cs)
                    .has_value());
    result<store> s = newStore(ctx, db, "42");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    ASSERT_TRUE(server()
                    .exec(fmt::format(
                        "INSERT INTO t_firmware (id, create_user, bucket_name, "
                        "file_path, file_name, modify_time) VALUES (1, '42', "
                        "'fw', CONVERT(X'{}' USING {}), 'a.bin', '2024-05-06 "
                        "07:08:09.123')",
                        tc.stored, tc.cs))
                    .has_value());
    auto rows = s->loadBatch(ctx, std::nullopt, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_TRUE(server()
                    .exec(fmt::format("UPDATE t_firmware SET file_path = "
                                      "CONVERT(X'{}' USING {})",
                                      tc.change, tc.cs))
                    .has_value());
    auto got = s->update(ctx, (*rows)[0], sampleHashes());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(rowsOf("SELECT HEX(file_path) FROM t_firmware")[0][0],
              some(tc.change));
  }
}

// Per row the update costs its prepared statement's three commands and
// nothing more: no transaction around it, no further query.
TEST_F(storeTest, updateSendsOnlyItsPreparedStatement) {
  store s = freshStore();
  insertRow({.id = "1", .f = {.Name = some("fw-1.bin")}});
  insertRow({.id = "2", .f = {.Name = some("fw-2.bin")}});
  // The page read logs the pool's session in before the log starts.
  auto rows = s.loadBatch(ctx, std::nullopt, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  ASSERT_TRUE(server().startGeneralLog().has_value());
  // The server answers no statement's close, so it may log the second
  // row's after this test has read the log; the first row's is logged
  // before the second row's prepare.
  for (const firmware& f : *rows) {
    auto changed = s.update(ctx, f, sampleHashes());
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_TRUE(*changed);
  }
  ASSERT_TRUE(server().stopGeneralLog().has_value());

  auto log = server().generalLogOf(server().user());
  ASSERT_TRUE(log.has_value()) << log.error().text();
  std::vector<std::string> commands;
  for (const auto& [command, text] : *log) commands.push_back(command);
  ASSERT_GE(commands.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 5),
            (std::vector<std::string>{"Prepare", "Execute", "Close stmt",
                                      "Prepare", "Execute"}));
  EXPECT_LE(commands.size(), 6u);
  if (commands.size() == 6) {
    EXPECT_EQ(commands[5], "Close stmt");
  }
  EXPECT_EQ((*log)[0].second, s.updateSQL());
  EXPECT_EQ((*log)[3].second, s.updateSQL());
}

// Columns the program treats as texts may have other types; their values
// arrive as the server's text and still match the guard.
// An update the server refuses fails with kind database and the server's
// error number, read from the client library, not from its text; a kind
// of the row's own, never systemic. The refusal is a trigger's SIGNAL, as
// a constraint or a permission would refuse it.
TEST_F(storeTest, refusedUpdateCarriesTheServersErrorNumber) {
  store s = freshStore();
  insertRow({.id = "1"});
  ASSERT_TRUE(server()
                  .exec("CREATE TRIGGER refuse BEFORE UPDATE ON t_firmware "
                        "FOR EACH ROW SIGNAL SQLSTATE '45000' "
                        "SET MESSAGE_TEXT = 'refused'")
                  .has_value());
  auto rows = s.loadBatch(ctx, std::nullopt, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  auto changed = s.update(ctx, (*rows)[0], sampleHashes());
  ASSERT_FALSE(changed.has_value());
  const failureInfo* f = changed.error().failure();
  ASSERT_NE(f, nullptr) << changed.error().text();
  EXPECT_EQ(f->kind, failureKind::database);
  EXPECT_FALSE(f->systemic);
  EXPECT_EQ(f->libraryCode, 1644);  // ER_SIGNAL_EXCEPTION
}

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
