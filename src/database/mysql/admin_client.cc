/*
 * Runs SQL text on a MySQL server over a fresh blocking session per call. Ping, exec and query all
 * log in through adminConnect and pass its error on; the handle they hold closes the session on
 * return, so no session state, such as a variable or temporary table, carries over to the next
 * call. Exec and query then walk the results of all statements in turn, exec dropping the rows and
 * query copying them out.
 */
#include "database/mysql/admin_client.h"

#include <mysql.h>

#include "database/mysql/mysql_handles.h"

namespace quillsum::database::mysql {

namespace {

result<mysqlHandle> adminConnect(const adminLogin& login) {
  mysqlHandle m(mysql_init(nullptr));
  if (!m) return fail("mysql_init failed");
  const bool overSocket = !login.socket.empty();
  unsigned int protocol =
      overSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  // Both are in seconds: a statement may stay silent far longer than a login.
  unsigned int connectTimeout = 5, ioTimeout = 120;
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The client takes the socket only for the host name "localhost".
  const char* host = overSocket ? "localhost" : login.host.c_str();
  // The login also selects the schema, so it fails, even for adminPing, while zelkova_db does not
  // exist. Without CLIENT_MULTI_STATEMENTS the server would refuse text holding several
  // statements.
  if (!mysql_real_connect(m.get(), host, login.user.c_str(),
                          login.password.c_str(), "zelkova_db",
                          static_cast<unsigned int>(login.port),
                          overSocket ? login.socket.c_str() : nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    return fail(mysql_error(m.get()));
  }
  return m;
}

}  // namespace

void prepareClientLibrary() { mysql_library_init(0, nullptr, nullptr); }

result<void> adminPing(const adminLogin& login) {
  result<mysqlHandle> m = adminConnect(login);
  if (!m) return std::unexpected(m.error());
  return {};
}

result<void> adminExec(const adminLogin& login, std::string_view sql) {
  result<mysqlHandle> m = adminConnect(login);
  if (!m) return std::unexpected(m.error());
  if (mysql_real_query(m->get(), sql.data(), sql.size()) != 0) {
    return fail(mysql_error(m->get()));
  }
  for (;;) {
    // Each result has to be taken off the session before the next can be asked for.
    mysqlResult res(mysql_store_result(m->get()));
    // 0 means another result follows, -1 that none is left; a positive value is the failure of a
    // later statement, after the earlier ones have run.
    int next = mysql_next_result(m->get());
    if (next > 0) return fail(mysql_error(m->get()));
    if (next < 0) return {};
  }
}

result<std::vector<std::vector<nullText>>> adminQuery(const adminLogin& login,
                                                      std::string_view sql) {
  result<mysqlHandle> m = adminConnect(login);
  if (!m) return std::unexpected(m.error());
  if (mysql_real_query(m->get(), sql.data(), sql.size()) != 0) {
    return fail(mysql_error(m->get()));
  }
  // With several statements, the rows come from the last one that has any.
  mysqlResult res;
  for (;;) {
    mysqlResult got(mysql_store_result(m->get()));
    // No result is normal for a statement without rows; a non-zero field count tells that rows
    // were due and could not be read.
    if (!got && mysql_field_count(m->get()) != 0) {
      return fail(mysql_error(m->get()));
    }
    // For "SELECT 1; SET @a = 2" the second pass gets nothing, so the first one's row stays.
    if (got) res = std::move(got);
    int next = mysql_next_result(m->get());
    if (next > 0) return fail(mysql_error(m->get()));
    if (next < 0) break;
  }
  std::vector<std::vector<nullText>> rows;
  if (!res) return rows;
  unsigned int fields = mysql_num_fields(res.get());
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    // The lengths hold for the current row only, and keep cells with embedded zero bytes whole.
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    std::vector<nullText>& out = rows.emplace_back();
    for (unsigned int i = 0; i < fields; ++i) {
      if (row[i] == nullptr) {
        out.push_back({});
      } else {
        out.push_back(
            {.text = std::string(row[i], lengths[i]), .present = true});
      }
    }
  }
  return rows;
}

}  // namespace quillsum::database::mysql
