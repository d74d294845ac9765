/*
 * Runs a throwaway MariaDB server in a scratch folder and drives it through the admin client.
 * start makes the folder, certificates if asked for, the data directory and init.sql; launch then
 * runs the server and waits until the admin account can log in. Later calls work on that same
 * folder and port: stop or kill ends the process and sets child to -1, and restart brings it back
 * with its data. follow and catchUp make one such server a replica of another, and
 * mariadbEnvironment shares one server across a test binary.
 */
#include "testing/mariadb_server.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/format.h"
#include "database/mysql/admin_client.h"
#include "testing/daemon.h"

namespace quillsum::testing {

namespace {

using namespace std::chrono_literals;

// Where the one definition of t_firmware is, set by the build.
constexpr const char* firmwareTableFile = QUILLSUM_FIRMWARE_TABLE_SQL;

// The last part of a log, enough to see why a start failed.
std::string readLog(const std::string& path) {
  std::string text = readText(path);
  if (text.size() > 4000) text = text.substr(text.size() - 4000);
  return text;
}

// One openssl command, its output kept beside the files it makes.
result<void> openssl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  result<int> done = runToEnd(args, dir + "/openssl.log");
  if (!done) return std::unexpected(done.error());
  if (*done != 0) {
    return fail(fmt::format("openssl {} failed: {}", args[1],
                            readText(dir + "/openssl.log")));
  }
  return {};
}

// Any local user can reach a loopback port, so a fixed password would open
// the throwaway server to all of them while it runs.
std::string randomPassword() {
  std::random_device source;
  std::string out;
  // Six values of eight hex digits make 48 characters, none of which needs escaping in SQL.
  for (int i = 0; i < 6; ++i) out += fmt::format("{:08x}", source());
  return out;
}

// Quotes s as an SQL string literal: it's becomes 'it\'s'. This relies on the server treating a
// backslash as an escape, which holds unless NO_BACKSLASH_ESCAPES is in its SQL mode.
std::string sqlText(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

}  // namespace

result<std::unique_ptr<mariadbServer>> mariadbServer::start(
    const mariadbOptions& opts) {
  // The client library's process-wide set-up must happen on one thread
  // before any other uses it; this is the first use in a test binary.
  database::mysql::prepareClientLibrary();
  std::unique_ptr<mariadbServer> s(new mariadbServer);
  s->extraArgs = opts.serverArgs;
  s->tls = opts.tls;
  if (opts.serverID != 0) {
    s->extraArgs.push_back(fmt::format("--server-id={}", opts.serverID));
  }
  if (opts.binaryLog) {
    // In the data directory, so that it goes with the server.
    s->extraArgs.push_back("--log-bin=binlog");
    s->extraArgs.push_back("--binlog-format=ROW");
  }
  s->userPassword = randomPassword();
  s->adminPassword = randomPassword();
  result<std::string> dir = makeScratchDir("quillsum-mariadb");
  if (!dir) return std::unexpected(dir.error());
  s->dir = *dir;
  std::error_code made;
  std::filesystem::create_directory(s->dir + "/tmp", made);
  if (made) return fail("create tmpdir: " + made.message());
  if (s->tls) {
    if (result<void> files = s->makeTLSFiles(); !files) {
      return std::unexpected(files.error());
    }
  }

  // --no-defaults has to come first; it keeps the host's own option files out of the test server.
  std::vector<std::string> install = {
      "/usr/bin/mariadb-install-db",
      "--no-defaults",
      "--datadir=" + s->dir + "/data",
      "--tmpdir=" + s->dir + "/tmp",
      "--auth-root-authentication-method=normal",
      "--skip-test-db",
  };
  if (::geteuid() == 0) install.push_back("--user=root");
  result<int> installed = runToEnd(install, s->dir + "/install.log");
  if (!installed) return std::unexpected(installed.error());
  if (*installed != 0) {
    return fail("mariadb-install-db failed:\n" +
                readLog(s->dir + "/install.log"));
  }

  // The server runs this file at every launch, restarts included, hence IF NOT EXISTS. It reads
  // one statement per line, so none may be broken over two. The passwords are in clear text, in a
  // folder that mkdtemp opens to its owner alone.
  std::ofstream init(s->dir + "/init.sql");
  init << "CREATE DATABASE IF NOT EXISTS zelkova_db CHARACTER SET utf8mb4 "
          "COLLATE utf8mb4_general_ci;\n"
       << "CREATE USER IF NOT EXISTS '" << s->userName
       << "'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD("
       << sqlText(s->userPassword) << ");\n"
       << "GRANT ALL PRIVILEGES ON zelkova_db.* TO '" << s->userName
       << "'@'%';\n"
       << "CREATE USER IF NOT EXISTS '" << s->adminName
       << "'@'%' IDENTIFIED BY " << sqlText(s->adminPassword) << ";\n"
       << "GRANT ALL PRIVILEGES ON *.* TO '" << s->adminName
       << "'@'%' WITH GRANT OPTION;\n";
  // Closing flushes, so a full disk shows up in the check after it and not as a server without its
  // accounts.
  init.close();
  if (!init) return fail("cannot write init.sql");

  // A port taken between probing and binding makes the server exit; try a
  // few others before giving up.
  error last = error::make("no attempt");
  for (int attempt = 0; attempt < 3; ++attempt) {
    result<int> port = freePort();
    if (!port) return std::unexpected(port.error());
    s->portNumber = *port;
    result<void> up = s->launch();
    if (up) return s;
    last = up.error();
    // A server that timed out still runs and holds the data directory, so it must go before the
    // next attempt. One that exited has left child at -1, and this does nothing.
    s->kill();
  }
  return std::unexpected(last);
}

std::string mariadbServer::tlsFile(std::string_view name) const {
  return fmt::format("{}/tls/{}", dir, name);
}

// Two CAs, a server certificate for 127.0.0.1 and a client certificate
// from the first, and an RSA public key on its own; keys of 2048 bits, as a
// server makes for itself.
result<void> mariadbServer::makeTLSFiles() const {
  const std::string d = dir + "/tls";
  std::error_code made;
  std::filesystem::create_directory(d, made);
  if (made) return fail("create tls folder: " + made.message());
  const auto f = [&](std::string_view name) { return tlsFile(name); };
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("ca.key"),
       "-out", f("ca.pem"), "-days", "2", "-subj", "/CN=quillsum test CA"},
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
       f("other-ca.key"), "-out", f("other-ca.pem"), "-days", "2", "-subj",
       "/CN=quillsum other CA"},
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
       f("server.key"), "-out", f("server.pem"), "-days", "2", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-CA",
       f("ca.pem"), "-CAkey", f("ca.key")},
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
       f("client.key"), "-out", f("client.pem"), "-days", "2", "-subj",
       "/CN=quillsum test client", "-CA", f("ca.pem"), "-CAkey", f("ca.key")},
      {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
       "-out", f("rsa-private.pem")},
      {"pkey", "-in", f("rsa-private.pem"), "-pubout", "-out",
       f("rsa-public.pem")},
  };
  for (const std::vector<std::string>& step : steps) {
    if (result<void> done = openssl(d, step); !done) return done;
  }
  std::filesystem::permissions(
      f("client.key"),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      made);
  if (made) return fail("chmod client.key: " + made.message());
  return {};
}

// Under TLS the server refuses unencrypted TCP (--require-secure-transport=ON) but takes a Unix
// socket as secure, so the admin login names the socket and needs no certificates. Without TLS no
// socket is named, and host and port serve.
database::mysql::adminLogin mariadbServer::adminLogin() const {
  return {.host = hostName,
          .port = portNumber,
          .user = adminName,
          .password = adminPassword,
          .socket = tls ? dir + "/mysqld.sock" : ""};
}

// Starts the server on the folder that start has prepared. child is set before the wait, so after
// a time-out the process is still there and the caller has to kill it; restart would refuse until
// then.
result<void> mariadbServer::launch() {
  std::vector<std::string> args = {
      "/usr/sbin/mariadbd",
      "--no-defaults",
      "--datadir=" + dir + "/data",
      "--tmpdir=" + dir + "/tmp",
      "--socket=" + dir + "/mysqld.sock",
      "--pid-file=" + dir + "/mysqld.pid",
      "--log-error=" + dir + "/error.log",
      "--init-file=" + dir + "/init.sql",
      "--port=" + std::to_string(portNumber),
      "--bind-address=127.0.0.1",
      "--skip-name-resolve",
      "--max-connections=300",
      "--innodb-flush-log-at-trx-commit=2",
      "--innodb-buffer-pool-size=128M",
  };
  if (::geteuid() == 0) args.push_back("--user=root");
  if (tls) {
    args.insert(
        args.end(),
        {"--ssl-ca=" + tlsFile("ca.pem"), "--ssl-cert=" + tlsFile("server.pem"),
         "--ssl-key=" + tlsFile("server.key"), "--require-secure-transport=ON",
         "--performance-schema=ON"});
  }
  // Last, because the server takes the last value of an option given twice, so a test's own
  // arguments override those above.
  for (const std::string& a : extraArgs) args.push_back(a);
  result<pid_t> pid = spawnDaemon(args, dir + "/stderr.log");
  if (!pid) return std::unexpected(pid.error());
  child = *pid;
  return waitReady();
}

// Polls every 50ms with a real login as the admin, an account that init.sql creates, so ready also
// means that the accounts exist. The last refusal is kept for the time-out message.
result<void> mariadbServer::waitReady() {
  std::string lastError;
  const startState state = awaitStart(child, 60s, 50ms, [&] {
    result<void> m = database::mysql::adminPing(adminLogin());
    if (!m) lastError = m.error().text();
    return m.has_value();
  });
  switch (state) {
    case startState::ready:
      return {};
    case startState::exited:
      return fail("mariadbd exited during start-up:\n" +
                  readLog(dir + "/error.log"));
    case startState::timedOut:
      break;
  }
  return fail("mariadbd did not answer within 60s (" + lastError + "):\n" +
              readLog(dir + "/error.log"));
}

mariadbServer::~mariadbServer() {
  // The server must be gone before its folder, or it could go on writing files there during the
  // removal.
  kill();
  removeScratchDir(dir);
}

std::string mariadbServer::address() const {
  return hostName + ":" + std::to_string(portNumber);
}

result<void> mariadbServer::exec(std::string_view sql) const {
  return database::mysql::adminExec(adminLogin(), sql);
}

result<std::vector<std::vector<nullText>>> mariadbServer::query(
    std::string_view sql) const {
  return database::mysql::adminQuery(adminLogin(), sql);
}

result<int> mariadbServer::userConnections() const {
  result<std::vector<std::vector<nullText>>> rows = query(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = " +
      sqlText(userName));
  if (!rows) return std::unexpected(rows.error());
  const std::string& text = (*rows)[0][0].text;
  int n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

result<void> mariadbServer::recreateFirmwareTable() const {
  // Read and checked before the DROP, so that a missing file leaves the old table in place.
  const std::string ddl = readText(firmwareTableFile);
  if (ddl.empty()) {
    return fail(fmt::format("{} is missing or empty", firmwareTableFile));
  }
  return exec("DROP TABLE IF EXISTS t_firmware; " + ddl);
}

result<void> mariadbServer::startGeneralLog() const {
  // Logging is off while the table is emptied and the output switched, so what generalLogOf reads
  // starts with this call.
  return exec(
      "SET GLOBAL general_log = OFF; TRUNCATE TABLE mysql.general_log; SET "
      "GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = ON");
}

result<void> mariadbServer::stopGeneralLog() const {
  return exec("SET GLOBAL general_log = OFF");
}

result<std::vector<std::pair<std::string, std::string>>>
mariadbServer::generalLogOf(std::string_view user) const {
  // The log table is a CSV file that is only ever appended to, and a scan
  // reads it in file order: the order received. Its times can tie.
  result<std::vector<std::vector<nullText>>> rows = query(
      "SELECT command_type, argument FROM mysql.general_log WHERE "
      "SUBSTRING_INDEX(user_host, '[', 1) = " +
      sqlText(user));
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::vector<nullText>& r : *rows) {
    out.emplace_back(r[0].text, r[1].text);
  }
  return out;
}

result<void> mariadbServer::stop() {
  if (child <= 0) return {};
  // stopDaemon kills a server that outlasts the 60s and sets child to -1 either way, so restart is
  // possible even after this failure.
  if (!stopDaemon(child, 60s)) return fail("mariadbd did not stop within 60s");
  return {};
}

void mariadbServer::kill() { killDaemon(child); }

// A stopped process keeps its connections open but answers nothing. SIGTERM would stay pending
// until thaw, so stop on a frozen server waits its whole 60s and fails, while kill works at once.
void mariadbServer::freeze() const {
  if (child > 0) ::kill(child, SIGSTOP);
}

void mariadbServer::thaw() const {
  if (child > 0) ::kill(child, SIGCONT);
}

result<void> mariadbServer::restart() {
  if (child > 0) return fail("mariadbd is still running");
  return launch();
}

// Replicates from the primary's present position: rows written there before this call are not
// copied. The primary needs its binary log on and a server ID different from this server's. The
// position is a number and goes in bare, the file name quoted.
result<void> mariadbServer::follow(const mariadbServer& primary) {
  result<std::vector<std::vector<nullText>>> at =
      primary.query("SHOW MASTER STATUS");
  if (!at) return std::unexpected(at.error());
  if (at->empty()) return fail("the primary writes no binary log");
  const std::string& file = (*at)[0][0].text;
  const std::string& position = (*at)[0][1].text;
  result<void> started = exec(fmt::format(
      "CHANGE MASTER TO MASTER_HOST={}, MASTER_PORT={}, MASTER_USER={}, "
      "MASTER_PASSWORD={}, MASTER_LOG_FILE={}, MASTER_LOG_POS={}, "
      "MASTER_CONNECT_RETRY=1; START SLAVE",
      sqlText(primary.hostName), primary.portNumber, sqlText(primary.adminName),
      sqlText(primary.adminPassword), sqlText(file), position));
  if (!started) return started;
  return catchUp(primary);
}

// The target is the primary's position on entry; what is written there afterwards is not waited
// for.
result<void> mariadbServer::catchUp(const mariadbServer& primary) const {
  result<std::vector<std::vector<nullText>>> at =
      primary.query("SHOW MASTER STATUS");
  if (!at) return std::unexpected(at.error());
  if (at->empty()) return fail("the primary writes no binary log");
  // Both replication threads first: the position can be reached while the
  // receiving thread is still connecting (right after START SLAVE or a
  // restart), and a reader of the status would see it not running.
  for (int attempt = 0;; ++attempt) {
    result<std::vector<std::vector<nullText>>> running = query(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
        "WHERE VARIABLE_NAME = 'SLAVE_RUNNING'");
    if (!running) return std::unexpected(running.error());
    if (!running->empty() && (*running)[0][0].text == "ON") break;
    if (attempt == 300) return fail("the replica's threads did not start");
    std::this_thread::sleep_for(100ms);
  }
  // MASTER_POS_WAIT gives -1 after its time-out, NULL while the replica's
  // SQL thread is not running.
  for (int attempt = 0;; ++attempt) {
    result<std::vector<std::vector<nullText>>> waited =
        query(fmt::format("SELECT MASTER_POS_WAIT({}, {}, 60)",
                          sqlText((*at)[0][0].text), (*at)[0][1].text));
    if (!waited) return std::unexpected(waited.error());
    const nullText& got = (*waited)[0][0];
    // Zero or more is success, the count of events waited for, 0 if the position was already
    // passed. -1 means that 60s went by and fails at once; NULL is tried again, up to 100 times
    // 100ms apart.
    if (got.present && got.text != "-1") return {};
    if (got.present || attempt == 100) {
      return fail(fmt::format("the replica did not catch up: {}",
                              got.present ? got.text : "NULL"));
    }
    std::this_thread::sleep_for(100ms);
  }
}

namespace {
// Empty until SetUp succeeds and again after TearDown.
std::unique_ptr<mariadbServer>& globalServer() {
  static std::unique_ptr<mariadbServer> s;
  return s;
}
}  // namespace

void mariadbEnvironment::SetUp() {
  result<std::unique_ptr<mariadbServer>> s = mariadbServer::start();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  globalServer() = std::move(*s);
}

void mariadbEnvironment::TearDown() { globalServer().reset(); }

// Valid between a successful SetUp and TearDown; outside that the pointer is null.
mariadbServer& mariadbEnvironment::server() { return *globalServer(); }

}  // namespace quillsum::testing
