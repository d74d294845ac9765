/*
 * Asks a server how its replication stands and folds the answer into one replicaStatus.
 * replicaMonitor::read makes sure it has a usable connection, sends the status statement in the
 * newer or older wording, and hands the result to readStatus, which finds the columns by name and
 * merges the rows. The connection and the choice of wording stay in the monitor between calls, so
 * a later read can reuse both.
 */
#include "database/mysql/replica_status.h"

#include <mysqld_error.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include "database/mysql/connection.h"

namespace quillsum::database::mysql {

namespace {

// The status's columns by either name: servers that say "source" and
// "replica" and those that still say "master" and "slave".
constexpr std::array<std::pair<std::string_view, std::string_view>, 3>
    columnNames = {{
        {"Replica_IO_Running", "Slave_IO_Running"},
        {"Replica_SQL_Running", "Slave_SQL_Running"},
        {"Seconds_Behind_Source", "Seconds_Behind_Master"},
    }};

result<replicaStatus> readStatus(MYSQL_RES* res) {
  replicaStatus out;
  if (res == nullptr) return out;
  const unsigned int n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::array<int, 3> at = {-1, -1, -1};
  for (unsigned int i = 0; i < n; ++i) {
    const std::string_view name(fields[i].name, fields[i].name_length);
    for (std::size_t k = 0; k < columnNames.size(); ++k) {
      if (name == columnNames[k].first || name == columnNames[k].second) {
        at[k] = static_cast<int>(i);
      }
    }
  }
  // Checked before any row is read, because the positions index into the row and -1 would reach
  // outside it.
  if (std::ranges::find(at, -1) != at.end()) {
    return fail("从库状态缺少复制线程或延迟列");
  }
  bool first = true;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const auto text = [&](int column) -> std::optional<std::string_view> {
      if (row[column] == nullptr) return std::nullopt;
      return std::string_view(row[column]);
    };
    // Only the exact word counts: NULL or a value such as "Connecting" reads as not running.
    const bool io = text(at[0]) == "Yes";
    const bool sql = text(at[1]) == "Yes";
    std::optional<std::int64_t> lag;
    if (std::optional<std::string_view> t = text(at[2])) {
      std::int64_t v = 0;
      const auto [end, ec] =
          std::from_chars(t->data(), t->data() + t->size(), v);
      // A number that overflows or has anything after it counts as no lag.
      if (ec == std::errc() && end == t->data() + t->size()) lag = v;
    }
    // The worst source decides.
    out.ioRunning = first ? io : out.ioRunning && io;
    out.sqlRunning = first ? sql : out.sqlRunning && sql;
    // The first row is taken as it is. After it, lags of 3 and 10 give 10, while one unknown lag
    // makes the total unknown for good, since the worst can't be told.
    if (first) {
      out.lagSeconds = lag;
    } else if (!lag || !out.lagSeconds) {
      out.lagSeconds.reset();
    } else {
      out.lagSeconds = std::max(*out.lagSeconds, *lag);
    }
    out.configured = true;
    first = false;
  }
  if (!out.ioRunning || !out.sqlRunning) out.lagSeconds.reset();
  return out;
}

}  // namespace

replicaMonitor::replicaMonitor(std::string address, std::string user,
                               std::string password)
    : addressText(std::move(address)),
      userName(std::move(user)),
      passwordText(std::move(password)) {}

replicaMonitor::~replicaMonitor() = default;

result<replicaStatus> replicaMonitor::read(const context& ctx) {
  if (link && (link->broken || !looksAlive(*link))) link.reset();
  if (!link) {
    result<mysqlAddress> where = parseAddress(addressText);
    if (!where) return std::unexpected(where.error());
    where->user = userName;
    where->password = passwordText;
    where->schema.clear();
    result<std::unique_ptr<connection>> c = connect(ctx, *where);
    if (!c) return std::unexpected(c.error());
    link = std::move(*c);
  }
  for (;;) {
    result<mysqlResult> res = textQuery(
        ctx, *link, oldSyntax ? "SHOW SLAVE STATUS" : "SHOW REPLICA STATUS");
    // Servers from before the new words refuse the new statement.
    if (!res && !oldSyntax && !link->broken &&
        mysql_errno(link->get()) == ER_PARSE_ERROR) {
      // Set before the retry, so the loop repeats at most once, and kept for later reads, even
      // over a new connection.
      oldSyntax = true;
      continue;
    }
    if (!res) {
      // A refusal that leaves the link unbroken keeps it for the next read.
      if (link->broken) link.reset();
      return std::unexpected(res.error());
    }
    return readStatus(res->get());
  }
}

}  // namespace quillsum::database::mysql
