#include "database/mysql/connection.h"

#include <errmsg.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/format.h"
#include "common/host_port.h"
#include "database/mysql/failure_kinds.h"
#include "database/mysql/tls_files.h"

namespace quillsum::database::mysql {

namespace {

constexpr unsigned int connectTimeoutSeconds = 10;
constexpr unsigned int ioTimeoutSeconds = 30;
constexpr unsigned long maxPacketBytes = 64UL << 20;
// Every method Connector/C can answer without sending the password in the
// clear or with the pre-4.1 hash; caching_sha2_password fetches the server's
// RSA key over the plain connection when it needs a full login.
constexpr const char* allowedAuth =
    "mysql_native_password,caching_sha2_password,sha256_password,"
    "client_ed25519";
// The events of a non-blocking call that concern its socket; the rest of
// its status (MYSQL_WAIT_TIMEOUT) is the client's own timer.
constexpr int socketEvents =
    MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT;

error errnoError(std::string_view what) {
  return error::make(fmt::format("{}: {}", what, std::strerror(errno)));
}

bool clientSide(unsigned int code) {
  return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
}

error formatClientError(unsigned int code, const char* state,
                        const char* message) {
  // Client-side failures (2000-2999) carry no server state worth showing.
  if (clientSide(code)) {
    return error::make(message).classified(databaseFailure(code));
  }
  return error::make(fmt::format("Error {} ({}): {}", code, state, message))
      .classified(databaseFailure(code));
}

// TLS 1.2 and 1.3 only, as for the platform's HTTPS.
constexpr const char* tlsVersions = "TLSv1.2,TLSv1.3";

// Off unless asked for: then encryption is required (no quiet fall-back
// to plain TCP), the chain is checked against the CA file and the name
// against the host of the address, before the login is sent.
bool setTLSOptions(MYSQL* m, const tlsSettings& tls) {
  if (!tls.serverPublicKeyFile.empty() &&
      mysql_options(m, MYSQL_SERVER_PUBLIC_KEY,
                    tls.serverPublicKeyFile.c_str()) != 0) {
    return false;
  }
  if (!tls.encrypted()) return true;
  my_bool on = 1;
  bool failed = mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on) != 0 ||
                mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on) != 0 ||
                mysql_options(m, MYSQL_OPT_SSL_CA, tls.caFile.c_str()) != 0 ||
                mysql_options(m, MARIADB_OPT_TLS_VERSION, tlsVersions) != 0;
  if (!failed && !tls.certFile.empty()) {
    failed = mysql_options(m, MYSQL_OPT_SSL_CERT, tls.certFile.c_str()) != 0 ||
             mysql_options(m, MYSQL_OPT_SSL_KEY, tls.keyFile.c_str()) != 0;
  }
  return !failed;
}

[[nodiscard]] result<void> setOptions(MYSQL* m, const tlsSettings& tls) {
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned int connectTimeout = connectTimeoutSeconds;
  unsigned int ioTimeout = ioTimeoutSeconds;
  unsigned long maxPacket = maxPacketBytes;
  unsigned int localInfile = 0;
  my_bool reconnect = 0;
  // The client's table maps the bare name to its first collation, number 45
  // utf8mb4_general_ci, which is what the handshake then announces.
  const char* charset = "utf8mb4";
  bool failed =
      mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr) != 0 ||
      mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
      mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout) != 0 ||
      mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout) != 0 ||
      mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout) != 0 ||
      mysql_options(m, MYSQL_SET_CHARSET_NAME, charset) != 0 ||
      mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket) != 0 ||
      mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &localInfile) != 0 ||
      mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect) != 0 ||
      mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH, allowedAuth) != 0 ||
      !setTLSOptions(m, tls);
  if (failed) {
    return std::unexpected(
        formatClientError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  }
  return {};
}

void enableKeepAlive(MYSQL* m) {
  int fd = mysql_get_socket(m);
  int on = 1;
  // Keep-alive only helps to notice dead peers; a failure to set it is not
  // a reason to give up the session.
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

}  // namespace

result<mysqlAddress> parseAddress(std::string_view address) {
  // Stricter than the settings check, which passes any well-formed text:
  // a session needs a port it can actually connect to.
  std::expected<hostPort, hostPortFault> parts = parseHostPort(address);
  std::optional<unsigned int> port =
      parts ? portNumber(parts->port) : std::nullopt;
  if (!port) return fail(fmt::format("MySQL 地址 {} 无效", quote(address)));
  // An empty host is left as it is: the client takes it as this machine.
  return mysqlAddress{.host = std::move(parts->host),
                      .port = *port,
                      .user = {},
                      .password = {},
                      .tls = {}};
}

error clientError(connection& c) {
  MYSQL* m = c.get();
  if (clientSide(mysql_errno(m))) c.broken = true;
  return formatClientError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

error statementError(connection& c, MYSQL_STMT* s) {
  if (clientSide(mysql_stmt_errno(s))) c.broken = true;
  return formatClientError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s),
                           mysql_stmt_error(s));
}

void cancelWatch::signal::operator()() noexcept {
  std::uint64_t one = 1;
  // A full counter already means "signalled"; nothing else can go wrong.
  // (A named result: glibc's fortified write warns of a cast-away one.)
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

namespace {
int drainedWake(connection& c) {
  std::uint64_t count = 0;
  // An empty counter (EAGAIN) is as good as a drained one.
  [[maybe_unused]] const ssize_t n = ::read(c.wake.get(), &count, sizeof count);
  return c.wake.get();
}
}  // namespace

cancelWatch::cancelWatch(const context& ctx, connection& c)
    : callback(ctx.token(), signal{drainedWake(c)}) {}

result<int> waitEvents(const context& ctx, connection& c, int status) {
  pollfd fds[2] = {};
  fds[0].fd = mysql_get_socket(c.get());
  if (status & MYSQL_WAIT_READ) fds[0].events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) fds[0].events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) fds[0].events |= POLLPRI;
  fds[1].fd = c.wake.get();
  fds[1].events = POLLIN;
  using clock = std::chrono::steady_clock;
  bool timed = (status & MYSQL_WAIT_TIMEOUT) != 0;
  // Without a socket there is nothing to wait on; the client finds out
  // itself when it goes on.
  if (fds[0].fd < 0 && !timed) return status & socketEvents;
  clock::time_point deadline =
      clock::now() + std::chrono::milliseconds(
                         timed ? mysql_get_timeout_value_ms(c.get()) : 0);
  for (;;) {
    int waitMS = -1;
    if (timed) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      waitMS = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int n = ::poll(fds, 2, waitMS);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("poll"));
    if (fds[1].revents != 0 || ctx.canceled()) {
      return std::unexpected(ctx.err());
    }
    if (n == 0) return MYSQL_WAIT_TIMEOUT;
    int ready = 0;
    short got = fds[0].revents;
    if (got & POLLIN) ready |= MYSQL_WAIT_READ;
    if (got & POLLOUT) ready |= MYSQL_WAIT_WRITE;
    if (got & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    // An error or hang-up lets whatever the client waits for proceed, so
    // that it reads the failure itself and reports it.
    if (got & (POLLERR | POLLHUP | POLLNVAL)) ready |= status & socketEvents;
    return ready;
  }
}

void abandon(connection& c) {
  c.broken = true;
  int fd = mysql_get_socket(c.get());
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool looksAlive(const connection& c) {
  pollfd p = {};
  p.fd = mysql_get_socket(c.get());
  p.events = POLLIN | POLLRDHUP;
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

namespace {

// This client library's mysql_close does not free the pinned key's path
// (MYSQL_SERVER_PUBLIC_KEY), one small leak per session; setting it again
// frees the copy. Only the login reads it, so it can go once that is over.
struct pinnedKeyRelease {
  MYSQL* m = nullptr;  // nullptr: no key was pinned
  ~pinnedKeyRelease() {
    if (m != nullptr) mysql_options(m, MYSQL_SERVER_PUBLIC_KEY, nullptr);
  }
};

// The client says what failed (the chain's verdict from OpenSSL, its own
// name check, the protocol) in its text; this adds what it was asked to
// check, which its text leaves out.
error tlsError(const mysqlAddress& where, const error& cause) {
  return error::wrap(
      fmt::format("TLS 失败（证书须由 CA 文件 {} 签发并含服务器名 {}，TLS "
                  "1.2 及以上）",
                  quote(where.tls.caFile), quote(where.host)),
      cause);
}

}  // namespace

result<std::unique_ptr<connection>> connect(const context& ctx,
                                            const mysqlAddress& where) {
  if (result<void> files = checkTLSFiles(where.tls); !files) {
    return std::unexpected(files.error());
  }
  auto c = std::make_unique<connection>();
  c->handle.reset(mysql_init(nullptr));
  if (!c->handle) return fail("mysql_init: out of memory");
  c->wake = uniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (c->wake.get() < 0) return std::unexpected(errnoError("eventfd"));
  MYSQL* m = c->get();
  // Declared after c, so that it runs on every path while the handle is
  // still open.
  const pinnedKeyRelease releaseKey{
      .m = where.tls.serverPublicKeyFile.empty() ? nullptr : m};
  if (result<void> set = setOptions(m, where.tls); !set) {
    return std::unexpected(set.error());
  }

  MYSQL* connected = nullptr;
  // The password is always passed as text: given nullptr, the client would
  // fall back to the MYSQL_PWD environment variable.
  result<void> done = drive(
      ctx, *c,
      [&] {
        return mysql_real_connect_start(
            &connected, m, where.host.c_str(), where.user.c_str(),
            where.password.c_str(),
            where.schema.empty() ? nullptr : where.schema.c_str(), where.port,
            nullptr, 0);
      },
      [&](int ready) { return mysql_real_connect_cont(&connected, m, ready); });
  if (!done) return std::unexpected(done.error());
  if (connected == nullptr) {
    const bool tlsFailed =
        where.tls.encrypted() && mysql_errno(m) == CR_SSL_CONNECTION_ERROR;
    error e = clientError(*c);
    if (tlsFailed) return std::unexpected(tlsError(where, e));
    return std::unexpected(e);
  }
  enableKeepAlive(m);

  result<mysqlResult> names = textQuery(ctx, *c, "SET NAMES utf8mb4");
  if (!names) return std::unexpected(names.error());
  c->born = std::chrono::steady_clock::now();
  return c;
}

result<mysqlResult> textQuery(const context& ctx, connection& c,
                              std::string_view sql) {
  MYSQL* m = c.get();
  int failed = 0;
  result<void> sent = drive(
      ctx, c,
      [&] {
        return mysql_real_query_start(&failed, m, sql.data(), sql.size());
      },
      [&](int ready) { return mysql_real_query_cont(&failed, m, ready); });
  if (!sent) return std::unexpected(sent.error());
  if (failed != 0) return std::unexpected(clientError(c));

  MYSQL_RES* raw = nullptr;
  result<void> stored = drive(
      ctx, c, [&] { return mysql_store_result_start(&raw, m); },
      [&](int ready) { return mysql_store_result_cont(&raw, m, ready); });
  mysqlResult res(raw);
  if (!stored) return std::unexpected(stored.error());
  if (!res && mysql_field_count(m) != 0) {
    return std::unexpected(clientError(c));
  }
  return res;
}

}  // namespace quillsum::database::mysql
