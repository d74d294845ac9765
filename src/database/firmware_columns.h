#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/firmware.h"
#include "common/hashes.h"
#include "database/mysql/param.h"

namespace quillsum::database {

// What the program does with a column of t_firmware.
enum class columnUse {
  key,      // id: read into ID, the paging cursor, names the updated row
  owner,    // create_user: filters the pages and guards the update
  guarded,  // read into a text of the record, compared again by the update
  digest,   // written by the update from a digest of `hashes`
  stamp,    // read and compared like a guarded column, then set to now
};

struct firmwareColumn {
  std::string_view name;
  columnUse use = columnUse::guarded;
  nullText firmware::*field = nullptr;    // guarded, stamp
  std::string hashes::*digest = nullptr;  // digest
  long long width = 0;                    // digest: its hex characters
};

constexpr firmwareColumn keyColumn(std::string_view name) {
  return {name, columnUse::key, nullptr, nullptr, 0};
}
constexpr firmwareColumn ownerColumn(std::string_view name) {
  return {name, columnUse::owner, nullptr, nullptr, 0};
}
constexpr firmwareColumn guardedColumn(std::string_view name,
                                       nullText firmware::*field) {
  return {name, columnUse::guarded, field, nullptr, 0};
}
constexpr firmwareColumn digestColumn(std::string_view name,
                                      std::string hashes::*digest,
                                      long long width) {
  return {name, columnUse::digest, nullptr, digest, width};
}
constexpr firmwareColumn stampColumn(std::string_view name,
                                     nullText firmware::*field) {
  return {name, columnUse::stamp, field, nullptr, 0};
}

// Every column the program reads or writes, in the order the table check
// tests them. The page's SELECT list, the missing-digest condition, the
// guarded UPDATE and the order of its parameters are all made from this one
// table, so a column is added or changed here alone.
inline constexpr firmwareColumn firmwareColumns[] = {
    keyColumn("id"),
    ownerColumn("create_user"),
    guardedColumn("storage_zone", &firmware::Zone),
    guardedColumn("bucket_name", &firmware::Bucket),
    guardedColumn("file_path", &firmware::Path),
    guardedColumn("file_name", &firmware::Name),
    guardedColumn("file_key", &firmware::Key),
    digestColumn("file_md5", &hashes::MD5, 32),
    digestColumn("file_sha1", &hashes::SHA1, 40),
    digestColumn("file_sha256", &hashes::SHA256, 64),
    digestColumn("file_sha512", &hashes::SHA512, 128),
    stampColumn("modify_time", &firmware::ModifyTime),
};

// The name of the one column of that use (key, owner or stamp).
constexpr std::string_view columnFor(columnUse use) {
  for (const firmwareColumn& c : firmwareColumns) {
    if (c.use == use) return c.name;
  }
  return {};
}

constexpr bool readIntoRecord(columnUse use) {
  return use == columnUse::key || use == columnUse::guarded ||
         use == columnUse::stamp;
}

// The columns a page reads, in the order of its SELECT list.
inline constexpr std::size_t pageColumnCount = std::ranges::count_if(
    firmwareColumns,
    [](const firmwareColumn& c) { return readIntoRecord(c.use); });
inline constexpr std::array<firmwareColumn, pageColumnCount> pageColumns = [] {
  std::array<firmwareColumn, pageColumnCount> out{};
  std::size_t n = 0;
  for (const firmwareColumn& c : firmwareColumns) {
    if (readIntoRecord(c.use)) out[n++] = c;
  }
  return out;
}();

// True when any digest column is NULL, empty or blanks only; the candidate
// query and the update share it.
std::string missingDigestCondition();

// The next page of the owner's rows that lack a digest; the parameters are
// the owner, the cursor when afterCursor, and the limit.
std::string candidateQuery(bool afterCursor);

// How the update compares each guarded column with the value read from
// it, by column name. text: the stored text as the client received it, in
// the connection's character set, byte for byte, so that no collation
// (case, accents, PAD SPACE) calls two values equal. bytes: a binary
// string's stored bytes with the bytes read. A column not named (a number,
// a date) is compared by value under its type.
enum class guardKind { text, bytes };
using guardKinds = std::map<std::string, guardKind, std::less<>>;

// Writes the digests and sets the stamp to the current time at the column's
// precision, only while the row is exactly as read.
std::string updateStatement(int stampPrecision, const guardKinds& guards);

// The parameters of updateStatement, in the order of its placeholders. The
// values point into row and h, which must outlive them.
std::vector<mysql::param> updateParams(const firmware& row, const hashes& h,
                                       mysql::param owner);

// The columns whose width and character set the table check reads, the
// guarded and the digest ones, as a SQL list of quoted names:
// "('storage_zone', ...)".
std::string detailColumnList();

}  // namespace quillsum::database
