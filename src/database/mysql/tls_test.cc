/*
 * Runs the MySQL client against real MariaDB servers to check which TLS settings let a login
 * through, what text a refusal carries, and what crosses the wire. One TLS server is shared by the
 * suite, and its firmware table is rebuilt before each test, so tests may update rows but also
 * share the server's files, accounts and connection counter. Most tests build a pool and drive it
 * with ping or backfillAll. Opening the pool is expected to succeed even with settings that cannot
 * work; the failure surfaces at first use. The last test calls the file checks directly, without a
 * connection.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "database/mysql/connection.h"
#include "database/mysql/connection_pool.h"
#include "database/mysql/session.h"
#include "database/mysql/tls_files.h"
#include "database/store.h"
#include "database/test_table.h"
#include "testing/mariadb_server.h"
#include "testing/tcp_recorder.h"

namespace quillsum::database::mysql {
namespace {

using quillsum::testing::mariadbServer;
using quillsum::testing::tcpRecorder;

// SetUp inserts this many rows and a full run must fill as many. Keep it at or below the 100 that
// backfillAll asks for, since that helper loads one batch only.
constexpr int rowCount = 6;

// A server with its own CA that takes TCP logins only over TLS, one per
// suite; the plain server of the binary (server()) stands for one that has
// no TLS at all.
class tlsTest : public ::testing::Test {
 protected:
  // A failed start returns from here with the holder still null; SetUp checks for that, so the
  // tests fail there instead of dereferencing null through db().
  static void SetUpTestSuite() {
    result<std::unique_ptr<mariadbServer>> s =
        mariadbServer::start({.serverArgs = {}, .tls = true});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    tlsServer() = std::move(*s);
  }
  // Destroys the server when the suite ends; otherwise the function-local static would keep it
  // until process exit.
  static void TearDownTestSuite() { tlsServer().reset(); }
  static std::unique_ptr<mariadbServer>& tlsServer() {
    static std::unique_ptr<mariadbServer> s;
    return s;
  }
  static mariadbServer& db() { return *tlsServer(); }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // missing server or a half-filled table.
    ASSERT_TRUE(tlsServer() != nullptr);
    // The table file's own shape, rows of owner 42 that lack every digest.
    ASSERT_TRUE(db().recreateFirmwareTable().has_value());
    // Row 3, for example, gets file_name 'f3.bin' and file_key 'k3'. The digest columns are left
    // out of the INSERT, so filledRows() starts at 0.
    for (int id = 1; id <= rowCount; ++id) {
      result<void> done = db().exec(fmt::format(
          "INSERT INTO t_firmware (id, create_user, storage_zone, "
          "bucket_name, file_path, file_name, file_key, modify_time) VALUES "
          "({0}, 42, 'z', 'b', '/p', 'f{0}.bin', 'k{0}', '2024-05-06 "
          "07:08:09')",
          id));
      ASSERT_TRUE(done.has_value()) << done.error().text();
    }
  }

  // Names the CA only. Tests copy this and change single fields, so that one difference explains
  // the outcome.
  static tlsSettings verified() {
    return {.caFile = db().tlsFile("ca.pem"),
            .certFile = {},
            .keyFile = {},
            .serverPublicKeyFile = {}};
  }

  // The address is separate from the account so that a test can reach the same server through a
  // relay port or under another host name.
  static poolOptions optionsFor(const std::string& address,
                                const tlsSettings& tls) {
    return {.address = address,
            .user = db().user(),
            .password = db().password(),
            .tls = tls};
  }

  // A query's single number.
  static long number(const mariadbServer& s, const std::string& sql) {
    // Returns -1 when the query fails, gives no row or gives text that does not start with a
    // number; no count can equal that. EXPECT is used because ASSERT needs a function returning
    // void.
    auto rows = s.query(sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    if (!rows || rows->empty()) return -1;
    long n = -1;
    const std::string& t = (*rows)[0][0].text;
    std::from_chars(t.data(), t.data() + t.size(), n);
    return n;
  }

  // Rows that got all four digests.
  static long filledRows() {
    // A NULL digest fails its comparison just as an empty one does, so a row with only some
    // digests is not counted.
    return number(db(),
                  "SELECT COUNT(*) FROM t_firmware WHERE file_md5 <> '' AND "
                  "file_sha1 <> '' AND file_sha256 <> '' AND file_sha512 <> "
                  "''");
  }

  // The server's count of connection attempts, this query's own included.
  static long connectionAttempts(const mariadbServer& s) {
    return number(s,
                  "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                  "WHERE VARIABLE_NAME = 'CONNECTIONS'");
  }

  // What run does with a pool: ping, check the table, then read and update
  // every candidate; the first failure's text, or "" when all went well.
  static std::string backfillAll(pool& p) {
    context ctx;
    // A single connection makes the run's session countable: the relay must see one connection and
    // the server one thread for this user. The pool is left open for the caller, who may still
    // inspect that session.
    p.setLimits(1, 1, std::chrono::minutes(5));
    // Pinging first yields the connection error by itself; newStore would wrap the same error in
    // its own message about checking the table.
    if (result<void> up = p.ping(ctx); !up) return up.error().text();
    // The owner matches the create_user that SetUp gives its rows.
    result<store> st = newStore(ctx, p, "42");
    if (!st) return st.error().text();
    result<std::vector<firmware>> rows = st->loadBatch(ctx, std::nullopt, 100);
    if (!rows) return rows.error().text();
    for (const firmware& f : *rows) {
      result<bool> done = st->update(ctx, f, sampleHashes());
      // An update can fail with an error or report false for a row it did not change; both end the
      // run, so "" means every loaded row was updated.
      if (!done) return done.error().text();
      if (!*done) return "skipped";
    }
    return "";
  }
};

// The front part of the message expected when a connection with a CA file fails; tests append ": "
// and the library's own reason. The host is the name from the address, without the port.
std::string caPhrase(const std::string& ca, std::string_view host) {
  return fmt::format(
      "TLS 失败（证书须由 CA 文件 {} 签发并含服务器名 {}，TLS 1.2 及以上）",
      quote(ca), quote(host));
}

TEST_F(tlsTest, runOverVerifiedTLSUpdatesEveryRowAndSendsNoPlainText) {
  // The relay listens on its own port and forwards to the TLS server. The certificate check still
  // passes, because it concerns the host name and not the port.
  tcpRecorder wire(db().port());
  ASSERT_NE(wire.port(), 0);
  result<pool> p = pool::open(
      optionsFor(fmt::format("127.0.0.1:{}", wire.port()), verified()));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(backfillAll(*p), "");
  EXPECT_EQ(filledRows(), rowCount);

  // The server's own view of the session still open in the pool.
  auto ciphers = db().query(
      "SELECT s.VARIABLE_VALUE FROM performance_schema.status_by_thread s "
      "JOIN performance_schema.threads t USING (THREAD_ID) WHERE "
      "t.PROCESSLIST_USER = '" +
      db().user() + "' AND s.VARIABLE_NAME = 'Ssl_cipher'");
  ASSERT_TRUE(ciphers.has_value()) << ciphers.error().text();
  // One row is expected because the pool holds one connection, and this must be asked before
  // close() ends it. An empty cipher would mean an unencrypted session.
  ASSERT_EQ(ciphers->size(), 1u);
  EXPECT_NE((*ciphers)[0][0].text, "");
  p->close();

  // Every statement went through the relay, and none of it in the clear.
  EXPECT_EQ(wire.connections(), 1);
  const std::string sent = wire.sent();
  // Without a lower bound, an empty recording would pass the searches below without proving
  // anything.
  EXPECT_GT(sent.size(), 1000u);
  for (std::string_view clear :
       {"SET NAMES", "t_firmware", "zelkova_db", "UPDATE", "SELECT"}) {
    EXPECT_EQ(sent.find(clear), std::string::npos) << clear;
  }
}

// The relay does see statements on a plain session: the check above would
// catch them.
TEST_F(tlsTest, recorderSeesStatementsOfAPlainSession) {
  // Uses the server without TLS and leaves the settings empty, so the bytes cross the relay as
  // they are. A ping is enough, since opening the session already sends SET NAMES.
  tcpRecorder wire(server().port());
  result<pool> p =
      pool::open({.address = fmt::format("127.0.0.1:{}", wire.port()),
                  .user = server().user(),
                  .password = server().password(),
                  .tls = {}});
  ASSERT_TRUE(p.has_value());
  context ctx;
  ASSERT_TRUE(p->ping(ctx).has_value());
  p->close();
  EXPECT_NE(wire.sent().find("SET NAMES utf8mb4"), std::string::npos);
}

TEST_F(tlsTest, sessionNegotiatesTLS12OrLater) {
  // Works below the pool: parseAddress splits the address, the account and TLS settings are added,
  // and connect gives a bare session that can be asked about itself.
  result<mysqlAddress> where = parseAddress(db().address());
  ASSERT_TRUE(where.has_value());
  where->user = db().user();
  where->password = db().password();
  where->tls = verified();
  context ctx;
  auto c = connect(ctx, *where);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  result<mysqlResult> res = textQuery(
      ctx, **c,
      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
      "VARIABLE_NAME = 'Ssl_version'");
  ASSERT_TRUE(res.has_value()) << res.error().text();
  MYSQL_ROW row = mysql_fetch_row(res->get());
  ASSERT_TRUE(row != nullptr && row[0] != nullptr);
  // Matching exact names rejects "TLSv1" and "TLSv1.1", and also the empty value of a session
  // without TLS.
  EXPECT_TRUE(std::string_view(row[0]) == "TLSv1.3" ||
              std::string_view(row[0]) == "TLSv1.2")
      << row[0];
}

// Each refusal names what failed and leaves every row as it was.
TEST_F(tlsTest, refusedConnectionsSayWhatFailedAndChangeNothing) {
  const std::string port = std::to_string(db().port());
  // Only the trusted CA differs from the settings that work, so a refusal can come from nothing
  // else.
  tlsSettings otherCA = verified();
  otherCA.caFile = db().tlsFile("other-ca.pem");
  struct testCase {
    std::string name, address;
    tlsSettings tls;
    std::string wantText;
  };
  const testCase cases[] = {
      // MariaDB refuses it as a wrong password would (MySQL answers 3159
      // instead); only its error log tells the two apart.
      {"plain connection to a server that requires TLS",
       "127.0.0.1:" + port,
       {},
       "Error 1045 (28000): Access denied for user '" + db().user() +
           "'@'127.0.0.1' (using password: YES)"},
      {"certificate from another CA", "127.0.0.1:" + port, otherCA,
       caPhrase(otherCA.caFile, "127.0.0.1") +
           ": TLS/SSL error: self-signed certificate in certificate chain"},
      {"certificate for another name", "localhost:" + port, verified(),
       caPhrase(verified().caFile, "localhost") +
           ": TLS/SSL error: Validation of SSL server certificate failed"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    result<pool> p = pool::open(optionsFor(tc.address, tc.tls));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(backfillAll(*p), tc.wantText);
    p->close();
    // Counted over the server's own query path, not the refused pool, so the check works although
    // the pool never connected.
    EXPECT_EQ(filledRows(), 0);
  }
}

TEST_F(tlsTest, serverWithoutTLSIsRefusedWhenTLSIsAsked) {
  result<pool> p = pool::open({.address = server().address(),
                               .user = server().user(),
                               .password = server().password(),
                               .tls = verified()});
  ASSERT_TRUE(p.has_value());
  context ctx;
  result<void> up = p->ping(ctx);
  // With a CA file set, the client must fail rather than fall back to a plain session, even though
  // the account and password are right.
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().text(),
            caPhrase(verified().caFile, "127.0.0.1") +
                ": TLS/SSL error: SSL is required, but the server does not "
                "support it");
}

TEST_F(tlsTest, clientCertificateLogsInAnAccountThatRequiresOne) {
  // OR REPLACE lets the test run again on the same server, where the account would already exist.
  ASSERT_TRUE(db().exec("CREATE OR REPLACE USER 'quillx509'@'%' IDENTIFIED "
                        "BY 'x509pw' REQUIRE X509; GRANT ALL ON zelkova_db.* "
                        "TO 'quillx509'@'%'")
                  .has_value());
  // Built on verified() because a client certificate is refused unless a CA file comes with it.
  tlsSettings withCert = verified();
  withCert.certFile = db().tlsFile("client.pem");
  withCert.keyFile = db().tlsFile("client.key");
  // Account, password and CA stay the same in both rounds, so the login must succeed exactly when
  // the certificate is given.
  for (bool cert : {true, false}) {
    SCOPED_TRACE(cert ? "with certificate" : "without");
    result<pool> p = pool::open({.address = db().address(),
                                 .user = "quillx509",
                                 .password = "x509pw",
                                 .tls = cert ? withCert : verified()});
    ASSERT_TRUE(p.has_value());
    context ctx;
    result<void> up = p->ping(ctx);
    EXPECT_EQ(up.has_value(), cert) << (up ? "" : up.error().text());
    p->close();
  }
}

// A file the settings name is checked before anything is sent.
TEST_F(tlsTest, refusedFilesSendNothing) {
  const std::string dir = db().directory() + "/tls";
  const std::string looseKey = dir + "/loose.key";
  // Works on a copy, because loosening the mode of the shared client.key would break the other
  // tests that log in with it.
  std::filesystem::copy_file(db().tlsFile("client.key"), looseKey,
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(looseKey.c_str(), 0640), 0);
  tlsSettings loose = verified();
  loose.certFile = db().tlsFile("client.pem");
  loose.keyFile = looseKey;
  const long before = connectionAttempts(db());
  result<pool> p = pool::open(optionsFor(db().address(), loose));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(backfillAll(*p),
            fmt::format("MySQL TLS 私钥 {} 的权限为 0640，组或其他用户也能访"
                        "问；请改为 0600（chmod 600）",
                        quote(looseKey)));
  // Only the second count's own login came in between.
  EXPECT_EQ(connectionAttempts(db()), before + 1);
  EXPECT_EQ(filledRows(), 0);
}

// The pinned key is read by the client only when a password has to cross a
// connection without TLS to a caching_sha2_password account, which MariaDB
// cannot serve; a readable pin must at least leave other logins alone.
TEST_F(tlsTest, readablePinnedKeyLeavesOtherLoginsAlone) {
  // The same pin is tried first without a CA on the plain server, then with one on the TLS server.
  // Only the latter has the rows from SetUp, so the former is just pinged.
  tlsSettings pinned;
  pinned.serverPublicKeyFile = db().tlsFile("rsa-public.pem");
  result<pool> plain = pool::open({.address = server().address(),
                                   .user = server().user(),
                                   .password = server().password(),
                                   .tls = pinned});
  ASSERT_TRUE(plain.has_value());
  context ctx;
  result<void> up = plain->ping(ctx);
  EXPECT_TRUE(up.has_value()) << up.error().text();
  plain->close();

  pinned.caFile = db().tlsFile("ca.pem");
  result<pool> p = pool::open(optionsFor(db().address(), pinned));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(backfillAll(*p), "");
  EXPECT_EQ(filledRows(), rowCount);
}

// The files' checks as a table; the files sit in a folder of the test's
// own, beside the TLS server's.
TEST_F(tlsTest, checkTLSFilesTable) {
  const std::string dir = db().directory() + "/tls";
  // The temporary stream is closed at the end of its statement, so the text is on file before
  // chmod applies a mode that may forbid writing, such as 0000.
  const auto write = [&](const std::string& name, const std::string& text,
                         mode_t mode) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string key = db().tlsFile("client.key");
  const std::string cert = db().tlsFile("client.pem");
  const std::string ca = db().tlsFile("ca.pem");
  const std::string pub = db().tlsFile("rsa-public.pem");
  const std::string missing = dir + "/missing.pem";
  // Each of these two keys breaks the mode rule by a single bit: 0604 lets others read, 0620 lets
  // the group write. Their content is no real key, as the mode is what gets refused.
  const std::string worldKey = write("world.key", "key", 0604);
  const std::string groupKey = write("group.key", "key", 0620);
  const std::string unreadable = write("unreadable.pem", "x", 0000);
  const std::string notPEM = write("plain.txt", "not a key\n", 0644);
  const std::string privatePEM = db().tlsFile("rsa-private.pem");

  struct testCase {
    std::string name;
    tlsSettings tls;
    std::string wantText;  // "" for accepted
  };
  // A vector, since one more case is added below depending on the user running the test. Fields
  // not named in an initializer stay empty, meaning not given.
  std::vector<testCase> cases = {
      {"nothing", {}, ""},
      {"CA alone", {.caFile = ca}, ""},
      {"client certificate and key",
       {.caFile = ca, .certFile = cert, .keyFile = key},
       ""},
      {"pinned key alone", {.serverPublicKeyFile = pub}, ""},
      {"certificate without key",
       {.caFile = ca, .certFile = cert},
       "MySQL TLS 客户端证书和私钥须同时给出"},
      {"key without certificate",
       {.caFile = ca, .keyFile = key},
       "MySQL TLS 客户端证书和私钥须同时给出"},
      {"certificate without CA",
       {.certFile = cert, .keyFile = key},
       "MySQL TLS 客户端证书须与 CA 文件一起给出"},
      {"missing CA file",
       {.caFile = missing},
       fmt::format("MySQL TLS CA 文件 {} 无法读取: No such file or directory",
                   quote(missing))},
      {"CA is a folder",
       {.caFile = dir},
       fmt::format("MySQL TLS CA 文件 {} 不是普通文件", quote(dir))},
      {"key readable by others",
       {.caFile = ca, .certFile = cert, .keyFile = worldKey},
       fmt::format("MySQL TLS 私钥 {} 的权限为 0604，组或其他用户也能访问；请"
                   "改为 0600（chmod 600）",
                   quote(worldKey))},
      {"key writable by the group",
       {.caFile = ca, .certFile = cert, .keyFile = groupKey},
       fmt::format("MySQL TLS 私钥 {} 的权限为 0620，组或其他用户也能访问；请"
                   "改为 0600（chmod 600）",
                   quote(groupKey))},
      {"missing pinned key",
       {.serverPublicKeyFile = missing},
       fmt::format(
           "MySQL TLS 服务器公钥 {} 无法读取: No such file or directory",
           quote(missing))},
      {"pinned key that is not PEM",
       {.serverPublicKeyFile = notPEM},
       fmt::format("MySQL TLS 服务器公钥 {} 不是 PEM 格式的公钥（应以 "
                   "-----BEGIN PUBLIC KEY----- 开头）",
                   quote(notPEM))},
      {"pinned key that is a certificate",
       {.serverPublicKeyFile = cert},
       fmt::format("MySQL TLS 服务器公钥 {} 不是 PEM 格式的公钥（应以 "
                   "-----BEGIN PUBLIC KEY----- 开头）",
                   quote(cert))},
      {"pinned key that is a private key",
       {.serverPublicKeyFile = privatePEM},
       fmt::format("MySQL TLS 服务器公钥 {} 不是 PEM 格式的公钥（应以 "
                   "-----BEGIN PUBLIC KEY----- 开头）",
                   quote(privatePEM))},
  };
  // The superuser reads any file and can give one away; others can do
  // neither.
  if (::geteuid() != 0) {
    cases.push_back({"unreadable pinned key",
                     {.serverPublicKeyFile = unreadable},
                     fmt::format("MySQL TLS 服务器公钥 {} 无法读取: Permission "
                                 "denied",
                                 quote(unreadable))});
  } else {
    // Mode 0600 satisfies the permission rule, which leaves the owner as the only reason to refuse
    // the file.
    const std::string othersKey = write("others.key", "key", 0600);
    ASSERT_EQ(::chown(othersKey.c_str(), 65534, 65534), 0);
    cases.push_back({"key of another user",
                     {.caFile = ca, .certFile = cert, .keyFile = othersKey},
                     fmt::format("MySQL TLS 私钥 {} 的属主是 uid 65534，不是运"
                                 "行本程序的用户（uid 0）；请改由运行用户持有",
                                 quote(othersKey))});
  }
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    result<void> got = checkTLSFiles(tc.tls);
    // Has to be fatal: if a case expected to fail were accepted, there would be no error to
    // compare, and the line below would skip it.
    ASSERT_EQ(got.has_value(), tc.wantText.empty());
    if (got) continue;
    EXPECT_EQ(got.error().text(), tc.wantText);
  }
}

}  // namespace
}  // namespace quillsum::database::mysql
