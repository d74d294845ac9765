#include "database/store.h"

#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "database/column_types.h"
#include "database/firmware_columns.h"
#include "database/mysql/session.h"
#include "database/store_state.h"

namespace quillsum::database {

using mysql::pool;
using mysql::session;
using mysql::textRows;

namespace {

// The most fractional digits a MySQL date-time keeps.
constexpr long long maxTimePrecision = 6;

constexpr std::string_view columnsQuery =
    "SELECT COLUMN_NAME, DATA_TYPE, COALESCE(DATETIME_PRECISION, 0), "
    "COLUMN_KEY FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = "
    "DATABASE() AND TABLE_NAME = 't_firmware'";

// Of each guarded and digest column: its full type as the server spells
// it, its length in characters and its character set (empty for none).
// For the TEXT types the server gives the bytes divided by the character
// set's smallest character, which is how many hex digits fit; the character
// set tells the guard how to compare a guarded column's bytes.
std::string detailQuery() {
  return "SELECT COLUMN_NAME, COLUMN_TYPE, "
         "COALESCE(CHARACTER_MAXIMUM_LENGTH, 0), "
         "COALESCE(CHARACTER_SET_NAME, '') FROM "
         "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
         "TABLE_NAME = 't_firmware' AND COLUMN_NAME IN " +
         detailColumnList();
}

struct columnDetail {
  std::string columnType;
  long long length = 0;
  std::string charset;
};

struct tableShape {
  std::map<std::string, std::string, std::less<>> types;
  std::map<std::string, columnDetail, std::less<>> details;
  long long modifyTimePrecision = 0;
  int primaryColumns = 0;
  bool primaryIsID = false;
};

// A cell's text; the empty text for NULL.
std::string_view cell(const std::vector<std::optional<std::string>>& row,
                      std::size_t i) {
  if (i >= row.size() || !row[i]) return {};
  return *row[i];
}

result<tableShape> readShape(const context& ctx, session& c) {
  result<textRows> res = c.textQuery(ctx, columnsQuery);
  if (!res) {
    return std::unexpected(
        error::wrap("检查 t_firmware 字段定义", res.error()));
  }
  tableShape shape;
  for (const auto& row : *res) {
    std::string_view name = cell(row, 0);
    std::string_view type = cell(row, 1);
    std::string_view precisionText = cell(row, 2);
    std::string_view key = cell(row, 3);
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
    if (name == columnFor(columnUse::stamp)) {
      shape.modifyTimePrecision = precision;
    }
    if (key == "PRI") {
      ++shape.primaryColumns;
      if (name == columnFor(columnUse::key)) shape.primaryIsID = true;
    }
  }
  return shape;
}

result<void> readDetails(const context& ctx, session& c, tableShape& shape) {
  result<textRows> res = c.textQuery(ctx, detailQuery());
  if (!res) {
    return std::unexpected(
        error::wrap("检查 t_firmware 字段定义", res.error()));
  }
  for (const auto& row : *res) {
    std::string_view name = cell(row, 0);
    std::string_view lengthText = cell(row, 2);
    columnDetail cap{.columnType = std::string(cell(row, 1)),
                     .length = 0,
                     .charset = std::string(cell(row, 3))};
    auto [end, ec] = std::from_chars(
        lengthText.data(), lengthText.data() + lengthText.size(), cap.length);
    // A length beyond the range is far more than any digest needs.
    if (ec == std::errc::result_out_of_range) {
      cap.length = std::numeric_limits<long long>::max();
    } else if (ec != std::errc() ||
               end != lengthText.data() + lengthText.size()) {
      return fail(fmt::format("字段 {} 的长度 {} 不是整数", quote(name),
                              quote(lengthText)));
    }
    shape.details[std::string(name)] = std::move(cap);
  }
  return {};
}

result<tableShape> readTable(const context& ctx, pool& db) {
  result<session> conn = db.acquire(ctx);
  if (!conn) {
    return std::unexpected(
        error::wrap("检查 t_firmware 字段定义", conn.error()));
  }
  result<tableShape> shape = readShape(ctx, *conn);
  if (!shape) return std::unexpected(shape.error());
  if (result<void> read = readDetails(ctx, *conn, *shape); !read) {
    return std::unexpected(read.error());
  }
  return shape;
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

// A server that is not strict stores a digest cut short with only a
// warning, and the row, no longer blank, would never be selected again.
result<void> checkDigestWidths(const tableShape& shape, auto typeOf) {
  for (const firmwareColumn& d : firmwareColumns) {
    if (d.use != columnUse::digest) continue;
    auto it = shape.details.find(d.name);
    columnDetail cap =
        it == shape.details.end()
            ? columnDetail{.columnType = std::string(typeOf(d.name)),
                           .length = 0,
                           .charset = {}}
            : it->second;
    if (!characterType(typeOf(d.name)) || cap.length < d.width) {
      return fail(fmt::format(
          "{} 类型为 {}，存不下 {} 个字符的十六进制摘要；请改为至少 {} "
          "个字符的字段（当前支持 CHAR/VARCHAR/TEXT）",
          d.name, cap.columnType, d.width, d.width));
    }
  }
  return {};
}

// A guarded column is compared byte for byte wherever its type has bytes to
// compare: under its collation, a change of letter case, accents or
// trailing blanks would still match, and the row would get the digests of
// the file it named before. A FLOAT or DOUBLE is refused: the text the
// client reads is rounded, and the stored value never equals it again, so
// the row would be skipped on every run; nor can a text stand for the exact
// value.
result<guardKinds> guardsOf(const tableShape& shape, auto typeOf) {
  guardKinds guards;
  for (const firmwareColumn& g : firmwareColumns) {
    if (g.use != columnUse::guarded) continue;
    std::string_view type = typeOf(g.name);
    auto it = shape.details.find(g.name);
    if (approximateType(type)) {
      return fail(fmt::format(
          "{} 类型为 {}，近似数值读出的文本与存储值不一定相等，无法核对记录是否"
          "未变；请改为 DECIMAL、整数或字符类型",
          g.name, it == shape.details.end() ? type : it->second.columnType));
    }
    if (binaryType(type)) {
      guards[std::string(g.name)] = guardKind::bytes;
    } else if (it != shape.details.end() && !it->second.charset.empty()) {
      guards[std::string(g.name)] = guardKind::text;
    }
  }
  return guards;
}

}  // namespace

result<store> newStore(const context& ctx, pool& db, std::string_view ownerID) {
  result<tableShape> read = readTable(ctx, db);
  if (!read) return std::unexpected(read.error());
  const tableShape& shape = *read;
  auto typeOf = [&](std::string_view column) -> std::string_view {
    auto it = shape.types.find(column);
    return it == shape.types.end() ? std::string_view() : it->second;
  };
  for (const firmwareColumn& c : firmwareColumns) {
    if (typeOf(c.name).empty()) {
      return fail(fmt::format("t_firmware 缺少字段 {}，请核对表结构", c.name));
    }
  }
  if (shape.primaryColumns != 1 || !shape.primaryIsID ||
      !integerType(typeOf(columnFor(columnUse::key)))) {
    return fail("当前程序要求 id 为整数类型的单列主键，请提供实际主键定义");
  }
  std::string_view timeType = typeOf(columnFor(columnUse::stamp));
  if ((timeType != "datetime" && timeType != "timestamp") ||
      shape.modifyTimePrecision < 0 ||
      shape.modifyTimePrecision > maxTimePrecision) {
    return fail(fmt::format(
        "modify_time 类型为 {}，不能推测原时间格式；请提供字段定义（当前支持 "
        "DATETIME/TIMESTAMP）",
        timeType));
  }

  auto st = std::make_shared<store::state>();
  st->db = db;
  std::string_view userType = typeOf(columnFor(columnUse::owner));
  if (integerType(userType)) {
    result<std::int64_t> n = parseOwner(ownerID);
    if (!n) return std::unexpected(n.error());
    st->owner = *n;
  } else if (userType == "varchar" || userType == "char") {
    st->owner = std::string(ownerID);
  } else {
    return fail(fmt::format("不支持 create_user 类型 {}", userType));
  }
  if (result<void> fits = checkDigestWidths(shape, typeOf); !fits) {
    return std::unexpected(fits.error());
  }
  st->modifyTimePrecision = static_cast<int>(shape.modifyTimePrecision);
  result<guardKinds> guards = guardsOf(shape, typeOf);
  if (!guards) return std::unexpected(guards.error());
  st->updateSQL = updateStatement(st->modifyTimePrecision, *guards);
  store s;
  s.st = std::move(st);
  return s;
}

const std::string& store::updateSQL() const { return st->updateSQL; }

}  // namespace quillsum::database
