#include "database/firmware_columns.h"

#include "common/format.h"

namespace quillsum::database {

using mysql::param;

namespace {

// Where a column's placeholder sits in the update: the SET list first, then
// the conditions naming the row, then those that it is still as read.
constexpr int placeholderGroup(columnUse use) {
  switch (use) {
    case columnUse::digest:
      return 0;
    case columnUse::key:
    case columnUse::owner:
      return 1;
    case columnUse::guarded:
    case columnUse::stamp:
      break;
  }
  return 2;
}

// The columns with a placeholder in the update, in the order of those
// placeholders; the statement's text and its parameters are both made from
// it, so the two cannot drift apart.
constexpr std::array<firmwareColumn, std::size(firmwareColumns)>
    updatePlaceholders = [] {
      std::array<firmwareColumn, std::size(firmwareColumns)> out{};
      std::size_t n = 0;
      for (int group = 0; group <= 2; ++group) {
        for (const firmwareColumn& c : firmwareColumns) {
          if (placeholderGroup(c.use) == group) out[n++] = c;
        }
      }
      return out;
    }();

// The text of every column that `keep` selects, in table order.
template <class Keep, class Text>
std::string joined(std::string_view separator, Keep keep, Text text) {
  std::string out;
  for (const firmwareColumn& c : firmwareColumns) {
    if (!keep(c.use)) continue;
    if (!out.empty()) out += separator;
    out += text(c.name);
  }
  return out;
}

bool isDigest(columnUse use) { return use == columnUse::digest; }

// NULL matches NULL throughout (`<=>`): a column still NULL is still as
// read. A text is compared as the tool read it: converted to the
// connection's character set, in which the client received it, and then as
// bytes, so that trailing blanks count and no collation calls two texts
// equal. Converting the read text back into the column's own set instead
// is not exact for every set (sjis, cp932, eucjpms, ujis and big5 each
// have codes that come back as other bytes), and would then skip a row
// nobody touched, or match a row whose bytes changed to the ones the trip
// gives. A binary string reaches the client as it is stored.
constexpr std::string_view connectionCharset = "utf8mb4";

std::string guardCondition(std::string_view column, const guardKinds& guards) {
  auto it = guards.find(column);
  if (it == guards.end()) return fmt::format("{} <=> ?", column);
  switch (it->second) {
    case guardKind::bytes:
      return fmt::format("CAST({} AS BINARY) <=> CAST(? AS BINARY)", column);
    case guardKind::text:
      break;
  }
  return fmt::format(
      "CAST(CONVERT({} USING {}) AS BINARY) <=> CAST(? AS BINARY)", column,
      connectionCharset);
}

}  // namespace

// fmt rather than "(" + joined(...): GCC 12 at -O3 reports a false
// -Wrestrict overlap for a literal prepended to a temporary string, which
// fails a Release build with warnings as errors.
std::string missingDigestCondition() {
  return fmt::format("({})",
                     joined(" OR ", isDigest, [](std::string_view name) {
                       return fmt::format("TRIM(COALESCE({}, '')) = ''", name);
                     }));
}

std::string detailColumnList() {
  auto detailed = [](columnUse use) {
    return use == columnUse::guarded || use == columnUse::digest;
  };
  return fmt::format("({})", joined(", ", detailed, [](std::string_view name) {
                       return fmt::format("'{}'", name);
                     }));
}

std::string candidateQuery(bool afterCursor) {
  std::string_view key = columnFor(columnUse::key);
  std::string sql = fmt::format(
      "SELECT {} FROM t_firmware WHERE {} = ? AND {}",
      joined(", ", readIntoRecord,
             [](std::string_view name) { return std::string(name); }),
      columnFor(columnUse::owner), missingDigestCondition());
  if (afterCursor) sql += fmt::format(" AND {} > ?", key);
  sql += fmt::format(" ORDER BY {} LIMIT ?", key);
  return sql;
}

std::string updateStatement(int stampPrecision, const guardKinds& guards) {
  std::vector<std::string> set, where;
  for (const firmwareColumn& c : updatePlaceholders) {
    switch (c.use) {
      case columnUse::digest:
        set.push_back(fmt::format("{} = ?", c.name));
        break;
      case columnUse::key:
        where.push_back(fmt::format("{} = ?", c.name));
        break;
      case columnUse::owner:
        where.push_back(fmt::format("{} = ?", c.name));
        where.push_back(missingDigestCondition());
        break;
      case columnUse::guarded:
        where.push_back(guardCondition(c.name, guards));
        break;
      case columnUse::stamp:
        // The read text keeps every digit the column stores; the server
        // compares it as a time.
        where.push_back(fmt::format("{} <=> ?", c.name));
        break;
    }
  }
  set.push_back(fmt::format("{} = CURRENT_TIMESTAMP({})",
                            columnFor(columnUse::stamp), stampPrecision));
  return fmt::format("UPDATE t_firmware SET {} WHERE {}", fmt::join(set, ", "),
                     fmt::join(where, " AND "));
}

std::vector<param> updateParams(const firmware& row, const hashes& h,
                                param owner) {
  std::vector<param> values;
  values.reserve(updatePlaceholders.size());
  for (const firmwareColumn& c : updatePlaceholders) {
    switch (c.use) {
      case columnUse::digest:
        values.push_back(param::str(h.*c.digest));
        break;
      case columnUse::key:
        values.push_back(param::integer(row.ID));
        break;
      case columnUse::owner:
        values.push_back(owner);
        break;
      case columnUse::guarded:
      case columnUse::stamp:
        values.push_back(param::nullable(row.*c.field));
        break;
    }
  }
  return values;
}

}  // namespace quillsum::database
