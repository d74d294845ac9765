#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/firmware.h"
#include "database/mysql/admin_client.h"

namespace quillsum::testing {

// What a throwaway server is started with; the defaults suit the tests.
struct mariadbOptions {
  // Extra mariadbd options, e.g. "--innodb-buffer-pool-size=1G" for a
  // benchmark table.
  std::vector<std::string> serverArgs;
  // Serve TLS with a CA and certificates made afresh by openssl in the
  // server's folder (see tlsFile), and refuse every TCP login without TLS
  // (require_secure_transport); exec(), query() and the start-up check
  // then log in over the server's Unix socket. The performance schema is
  // on, so that each session's cipher can be read.
  bool tls = false;
  // A server that a replica can follow writes a binary log; every server
  // of a replication set has an id of its own (0: none, no replication).
  int serverID = 0;
  bool binaryLog = false;
};

// A throwaway MariaDB server (Debian's /usr/sbin/mariadbd) for tests and
// benchmarks: a fresh folder under /tmp holding its data directory, tmpdir,
// socket and pid file (a starting server removes every #sql* file in its
// tmpdir, so sharing /tmp would delete other servers' temporary tables), a
// free port on 127.0.0.1 only, no configuration files read, the schema
// zelkova_db, and two accounts with passwords chosen afresh per server,
// reachable over TCP from 127.0.0.1:
//   user() / password()   mysql_native_password, all rights on zelkova_db;
//                         this is the account the program under test uses.
//   the administrator     all rights; used by exec() and query().
// The server is killed when the thread that started it ends (also when the
// test process crashes), and the destructor kills it and removes the data
// directory. exec(), query() and userConnections() open a connection of
// their own each time and are safe for concurrent use; stop(), kill(),
// freeze(), thaw() and restart() belong to one thread, the one that started
// the server (a restarted server dies with the thread that restarted it).
class mariadbServer {
 public:
  // Initialises the data directory, starts the server and waits until the
  // accounts answer (a few seconds).
  static result<std::unique_ptr<mariadbServer>> start(
      const mariadbOptions& opts = {});
  ~mariadbServer();
  mariadbServer(const mariadbServer&) = delete;
  mariadbServer& operator=(const mariadbServer&) = delete;

  const std::string& host() const { return hostName; }  // "127.0.0.1"
  int port() const { return portNumber; }
  std::string address() const;  // "127.0.0.1:<port>", as mysqlURL takes it
  const std::string& user() const { return userName; }
  const std::string& password() const { return userPassword; }
  const std::string& directory() const { return dir; }
  // With mariadbOptions::tls, the path of one of the files made for it:
  //   ca.pem                the CA that signed the server's and client's
  //                         certificates
  //   other-ca.pem          a CA that signed nothing of this server's
  //   server.pem            the server's certificate, naming only the
  //                         address 127.0.0.1 (so "localhost" is a wrong name)
  //   client.pem, client.key  a client certificate and its key (mode 0600)
  //   rsa-public.pem        an RSA public key in PEM, as a server's
  //                         caching_sha2_password key file holds it
  std::string tlsFile(std::string_view name) const;

  // Runs statements as the administrator with zelkova_db as the default
  // schema; several statements may be separated by semicolons.
  [[nodiscard]] result<void> exec(std::string_view sql) const;
  // The rows of a query as texts (NULL gives a value not present); of
  // several statements, the last one that returns rows.
  result<std::vector<std::vector<nullText>>> query(std::string_view sql) const;
  // The number of sessions user() has open on the server right now.
  result<int> userConnections() const;
  // Drops t_firmware, and with it any trigger on it, and creates it afresh
  // from sql/t_firmware.sql in the checkout.
  [[nodiscard]] result<void> recreateFirmwareTable() const;

  // The general log, kept in the table mysql.general_log of this server's
  // own data directory, for one test at a time. startGeneralLog() empties
  // it and logs from then on; generalLogOf() gives what `user` sent since,
  // in the order received, after logging in: each command ("Query",
  // "Prepare", "Execute", "Close stmt", ...) and its text.
  [[nodiscard]] result<void> startGeneralLog() const;
  [[nodiscard]] result<void> stopGeneralLog() const;
  result<std::vector<std::pair<std::string, std::string>>> generalLogOf(
      std::string_view user) const;

  // A clean shutdown; waits until the process has gone.
  [[nodiscard]] result<void> stop();
  // SIGKILL, as a crashed server; waits until the process has gone.
  void kill();
  // SIGSTOP, as a server that hangs: connections stay open, and what
  // clients send waits unanswered until thaw() (SIGCONT). kill() and the
  // destructor end a frozen server too.
  void freeze() const;
  void thaw() const;
  // Starts the server again on the same port and data directory and waits
  // until it answers.
  [[nodiscard]] result<void> restart();
  bool running() const { return child > 0; }

  // Makes this server a replica of primary (started with binaryLog and
  // another serverID), from primary's present position on, and waits until
  // it applies what primary writes. It logs in to primary as primary's
  // administrator, and follows it again after a restart of either.
  [[nodiscard]] result<void> follow(const mariadbServer& primary);
  // Waits until both replication threads run here and everything primary
  // has written so far has been applied.
  [[nodiscard]] result<void> catchUp(const mariadbServer& primary) const;

 private:
  mariadbServer() = default;
  [[nodiscard]] result<void> launch();
  [[nodiscard]] result<void> waitReady();
  [[nodiscard]] result<void> makeTLSFiles() const;
  database::mysql::adminLogin adminLogin() const;

  std::string dir;
  std::string hostName = "127.0.0.1";
  int portNumber = 0;
  std::string userName = "quill";
  std::string userPassword;  // random per server
  std::string adminName = "quilladmin";
  std::string adminPassword;  // random per server
  std::vector<std::string> extraArgs;
  bool tls = false;
  pid_t child = -1;
};

// The one server of a test binary, started before the first test and removed
// after the last, also when tests fail. Register it once per binary at
// namespace scope:
//   const auto* const mariadb = ::testing::AddGlobalTestEnvironment(
//       new quillsum::testing::mariadbEnvironment);
// and reach the server with mariadbEnvironment::server() in tests.
class mariadbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // Valid between SetUp and TearDown.
  static mariadbServer& server();
};

}  // namespace quillsum::testing
