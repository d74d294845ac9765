#include "database/store.h"

#include <array>
#include <charconv>
#include <limits>
#include <map>

#include "common/format.h"
#include "database/connection_pool.h"
#include "database/statement.h"
#include "database/store_state.h"

namespace quillsum::database {

namespace {

constexpr std::string_view columnsQuery =
    "SELECT COLUMN_NAME, DATA_TYPE, COALESCE(DATETIME_PRECISION, 0), "
    "COLUMN_KEY FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = "
    "DATABASE() AND TABLE_NAME = 't_firmware'";

constexpr std::array<std::string_view, 12> requiredColumns = {
    "id",        "create_user", "storage_zone", "bucket_name",
    "file_path", "file_name",   "file_key",     "file_md5",
    "file_sha1", "file_sha256", "file_sha512",  "modify_time"};

// The digest columns with the length of their lowercase hex digest.
struct digestColumn {
  std::string_view name;
  long long width;
};
constexpr std::array<digestColumn, 4> digestColumns = {{{"file_md5", 32},
                                                        {"file_sha1", 40},
                                                        {"file_sha256", 64},
                                                        {"file_sha512", 128}}};

// What a digest column can hold: its full type as the server spells it and
// its length in characters. For the TEXT types the server gives the bytes
// divided by the character set's smallest character, which is how many hex
// digits fit.
constexpr std::string_view capacityQuery =
    "SELECT COLUMN_NAME, COLUMN_TYPE, COALESCE(CHARACTER_MAXIMUM_LENGTH, 0) "
    "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = 't_firmware' AND COLUMN_NAME IN ('file_md5', 'file_sha1', "
    "'file_sha256', 'file_sha512')";

struct capacity {
  std::string columnType;
  long long length = 0;
};

struct tableShape {
  std::map<std::string, std::string, std::less<>> types;
  std::map<std::string, capacity, std::less<>> digestCapacity;
  long long modifyTimePrecision = 0;
  int primaryColumns = 0;
  bool primaryIsID = false;
};

std::string_view cell(MYSQL_ROW row, const unsigned long* lengths, int i) {
  if (row[i] == nullptr) return {};
  return std::string_view(row[i], lengths[i]);
}

result<tableShape> readShape(const context& ctx, connection& c) {
  result<mysqlResult> res = textQuery(ctx, c, columnsQuery);
  if (!res) {
    return std::unexpected(
        error::wrap("检查 t_firmware 字段定义", res.error()));
  }
  tableShape shape;
  if (!*res) return shape;
  while (MYSQL_ROW row = mysql_fetch_row(res->get())) {
    const unsigned long* lengths = mysql_fetch_lengths(res->get());
    std::string_view name = cell(row, lengths, 0);
    std::string_view type = cell(row, lengths, 1);
    std::string_view precisionText = cell(row, lengths, 2);
    std::string_view key = cell(row, lengths, 3);
    long long precision = 0;
    auto [end, ec] =
        std::from_chars(precisionText.data(),
                        precisionText.data() + precisionText.size(), precision);
    if (ec != std::errc() ||
        end != precisionText.data() + precisionText.size()) {
      return fail(fmt::format("字段 {} 的精度 {} 不是整数", quote(name),
                              quote(precisionText)));
    }
    shape.types[std::string(name)] = std::string(type);
    if (name == "modify_time") shape.modifyTimePrecision = precision;
    if (key == "PRI") {
      ++shape.primaryColumns;
      if (name == "id") shape.primaryIsID = true;
    }
  }
  // With the whole result stored, a row can only go missing through a
  // client failure, which the session then reports.
  if (mysql_errno(c.get()) != 0) return std::unexpected(clientError(c));
  return shape;
}

result<void> readDigestCapacity(const context& ctx, connection& c,
                                tableShape& shape) {
  result<mysqlResult> res = textQuery(ctx, c, capacityQuery);
  if (!res) {
    return std::unexpected(
        error::wrap("检查 t_firmware 字段定义", res.error()));
  }
  if (!*res) return {};
  while (MYSQL_ROW row = mysql_fetch_row(res->get())) {
    const unsigned long* lengths = mysql_fetch_lengths(res->get());
    std::string_view lengthText = cell(row, lengths, 2);
    capacity cap{.columnType = std::string(cell(row, lengths, 1)), .length = 0};
    auto [end, ec] = std::from_chars(
        lengthText.data(), lengthText.data() + lengthText.size(), cap.length);
    // A length beyond the range is far more than any digest needs.
    if (ec == std::errc::result_out_of_range) {
      cap.length = std::numeric_limits<long long>::max();
    } else if (ec != std::errc() ||
               end != lengthText.data() + lengthText.size()) {
      return fail(fmt::format("字段 {} 的长度 {} 不是整数",
                              quote(cell(row, lengths, 0)), quote(lengthText)));
    }
    shape.digestCapacity[std::string(cell(row, lengths, 0))] = std::move(cap);
  }
  if (mysql_errno(c.get()) != 0) return std::unexpected(clientError(c));
  return {};
}

// Only character columns keep a hex text as it is: numbers, dates and
// binary strings convert or pad it.
bool characterType(std::string_view dataType) {
  return dataType == "char" || dataType == "varchar" ||
         dataType == "tinytext" || dataType == "text" ||
         dataType == "mediumtext" || dataType == "longtext";
}

result<std::int64_t> parseOwner(std::string_view ownerID) {
  std::int64_t n = 0;
  // The settings accept a leading plus sign, which from_chars does not.
  std::string_view digits = ownerID;
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') {
    digits.remove_prefix(1);
  }
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return fail(fmt::format("ownerID {} 不是有效的 64 位整数", quote(ownerID)));
  }
  return n;
}

// One explicit transaction on a leased session. Should it still be open
// when this goes (a failure part-way), the session is marked broken: the
// pool then drops it and the server rolls back what it left open, instead
// of the next caller's statements running inside it.
class transaction {
 public:
  explicit transaction(connection& on) : c(on) {}
  ~transaction() {
    if (open) c.broken = true;
  }
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  [[nodiscard]] result<void> begin(const context& ctx) {
    open = true;
    return run(ctx, "START TRANSACTION");
  }
  [[nodiscard]] result<void> commit(const context& ctx) {
    result<void> done = run(ctx, "COMMIT");
    if (done) open = false;
    return done;
  }
  // True when everything was undone; a table without transactions keeps
  // its changes, which the server reports as a warning of the rollback.
  result<bool> rollback(const context& ctx) {
    result<void> done = run(ctx, "ROLLBACK");
    if (!done) return std::unexpected(done.error());
    open = false;
    return mysql_warning_count(c.get()) == 0;
  }

 private:
  result<void> run(const context& ctx, std::string_view sql) {
    result<mysqlResult> res = textQuery(ctx, c, sql);
    if (!res) return std::unexpected(res.error());
    return {};
  }

  connection& c;
  bool open = false;
};

// The server's text of the first warning the last statement left; empty
// when the server keeps none.
result<std::string> firstWarning(const context& ctx, connection& c) {
  result<mysqlResult> res = textQuery(ctx, c, "SHOW WARNINGS LIMIT 1");
  if (!res) return std::unexpected(res.error());
  if (!*res) return std::string();
  MYSQL_ROW row = mysql_fetch_row(res->get());
  if (row == nullptr || mysql_num_fields(res->get()) < 3) return std::string();
  const unsigned long* lengths = mysql_fetch_lengths(res->get());
  return std::string(cell(row, lengths, 2));
}

// Undoes an update the server warned about (a value cut short, say) and
// says what happened; the row then counts as failed, not as written.
error warnedUpdate(const context& ctx, connection& c, transaction& tx,
                   unsigned int warnings) {
  // The warnings are gone once another statement runs, so read them first.
  result<std::string> first = firstWarning(ctx, c);
  if (!first) return first.error();
  result<bool> undone = tx.rollback(ctx);
  if (!undone) return undone.error();
  std::string detail = first->empty() ? "" : ": " + *first;
  if (*undone) {
    return error::make(
        fmt::format("更新产生 {} 条警告，已回滚{}", warnings, detail));
  }
  return error::make(fmt::format(
      "更新产生 {} 条警告，但表不支持事务，未能回滚{}", warnings, detail));
}

}  // namespace

bool integerType(std::string_view dataType) {
  return dataType == "int" || dataType == "bigint" || dataType == "tinyint" ||
         dataType == "smallint" || dataType == "mediumint";
}

result<store> newStore(const context& ctx, pool& db, std::string_view ownerID) {
  tableShape shape;
  {
    result<lease> conn = db.st->acquire(ctx);
    if (!conn) {
      return std::unexpected(
          error::wrap("检查 t_firmware 字段定义", conn.error()));
    }
    result<tableShape> got = readShape(ctx, **conn);
    if (!got) return std::unexpected(got.error());
    shape = std::move(*got);
    if (result<void> read = readDigestCapacity(ctx, **conn, shape); !read) {
      return std::unexpected(read.error());
    }
  }
  auto typeOf = [&](std::string_view column) -> std::string_view {
    auto it = shape.types.find(column);
    return it == shape.types.end() ? std::string_view() : it->second;
  };
  for (std::string_view column : requiredColumns) {
    if (typeOf(column).empty()) {
      return fail(fmt::format("t_firmware 缺少字段 {}，请核对表结构", column));
    }
  }
  if (shape.primaryColumns != 1 || !shape.primaryIsID ||
      !integerType(typeOf("id"))) {
    return fail("当前程序要求 id 为整数类型的单列主键，请提供实际主键定义");
  }
  std::string_view timeType = typeOf("modify_time");
  if ((timeType != "datetime" && timeType != "timestamp") ||
      shape.modifyTimePrecision < 0 || shape.modifyTimePrecision > 6) {
    return fail(fmt::format(
        "modify_time 类型为 {}，不能推测原时间格式；请提供字段定义（当前支持 "
        "DATETIME/TIMESTAMP）",
        timeType));
  }

  auto st = std::make_shared<store::state>();
  st->db = db;
  std::string_view userType = typeOf("create_user");
  if (integerType(userType)) {
    result<std::int64_t> n = parseOwner(ownerID);
    if (!n) return std::unexpected(n.error());
    st->owner = *n;
  } else if (userType == "varchar" || userType == "char") {
    st->owner = std::string(ownerID);
  } else {
    return fail(fmt::format("不支持 create_user 类型 {}", userType));
  }
  // A server that is not strict stores a digest cut short with only a
  // warning, and the row, no longer blank, would never be selected again.
  for (const digestColumn& d : digestColumns) {
    auto it = shape.digestCapacity.find(d.name);
    capacity cap =
        it == shape.digestCapacity.end()
            ? capacity{.columnType = std::string(typeOf(d.name)), .length = 0}
            : it->second;
    if (!characterType(typeOf(d.name)) || cap.length < d.width) {
      return fail(fmt::format(
          "{} 类型为 {}，存不下 {} 个字符的十六进制摘要；请改为至少 {} "
          "个字符的字段（当前支持 CHAR/VARCHAR/TEXT）",
          d.name, cap.columnType, d.width, d.width));
    }
  }
  st->modifyTimePrecision = static_cast<int>(shape.modifyTimePrecision);
  st->updateSQL = fmt::format(
      "UPDATE t_firmware SET file_md5 = ?, file_sha1 = ?, file_sha256 = ?, "
      "file_sha512 = ?, modify_time = CURRENT_TIMESTAMP({}) WHERE id = ? AND "
      "create_user = ? AND {} AND storage_zone <=> ? AND bucket_name <=> ? "
      "AND file_path <=> ? AND file_name <=> ? AND file_key <=> ? AND "
      "modify_time <=> ?",
      st->modifyTimePrecision, missingDigest);
  store s;
  s.st = std::move(st);
  return s;
}

const std::string& store::updateSQL() const { return st->updateSQL; }

result<bool> store::update(const context& ctx, const firmware& row,
                           const hashes& h) const {
  result<lease> conn = st->db.st->acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  result<statement> stmt = statement::prepare(ctx, **conn, st->updateSQL);
  if (!stmt) return std::unexpected(stmt.error());
  const param values[] = {
      param::str(h.MD5),         param::str(h.SHA1),
      param::str(h.SHA256),      param::str(h.SHA512),
      param::integer(row.ID),    st->ownerParam(),
      param::nullable(row.Zone), param::nullable(row.Bucket),
      param::nullable(row.Path), param::nullable(row.Name),
      param::nullable(row.Key),  param::nullable(row.ModifyTime),
  };
  // In a transaction, so that an update the server only warns about can
  // still be taken back.
  transaction tx(**conn);
  if (result<void> began = tx.begin(ctx); !began) {
    return std::unexpected(began.error());
  }
  if (result<void> ran = stmt->execute(ctx, values, false); !ran) {
    return std::unexpected(ran.error());
  }
  if (unsigned int warnings = mysql_warning_count((*conn)->get());
      warnings > 0) {
    return std::unexpected(warnedUpdate(ctx, **conn, tx, warnings));
  }
  my_ulonglong changed = mysql_stmt_affected_rows(stmt->get());
  if (changed == static_cast<my_ulonglong>(-1)) {
    return std::unexpected(stmt->failure());
  }
  if (result<void> committed = tx.commit(ctx); !committed) {
    return std::unexpected(committed.error());
  }
  return changed == 1;
}

}  // namespace quillsum::database
