#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/stand_in_server.h"

namespace quillsum::testing {

// What tests of whole runs of the built program share: how a row of the
// table (sql/t_firmware.sql, see mariadbServer::recreateFirmwareTable) and
// the stand-in name one file, how the program is started against both, and
// what its log and the table are checked against.

// Whom a run works for and the platform keys it signs with; the stand-in
// checks the same three.
struct runKeys {
  std::string_view owner;
  std::string_view accessKey;
  std::string_view secretKey;
};

// The stand-in's options that accept exactly these keys.
standInOptions standInFor(const runKeys& keys);

// The INSERT of row id for file `name` of owner, in zone "z1", bucket "/fw"
// and path "/p"; keySQL is the file_key as SQL ("'key-a.bin'" or "NULL").
std::string firmwareRowSQL(std::int64_t id, std::string_view owner,
                           std::string_view name, std::string_view keySQL);

// The stand-in's manifest entry for file `name` as firmwareRowSQL names it,
// with key "key-<name>", its content read from contentPath, and faults the
// JSON array of fault rules.
std::string manifestEntry(std::string_view name, std::int64_t chunkSize,
                          std::string_view contentPath,
                          std::string_view faults);

// The options that point a run at the platform, the database and the
// owner, followed by extra.
std::vector<std::string> runArguments(std::string_view apiURL,
                                      std::string_view mysqlAddress,
                                      const runKeys& keys,
                                      const std::vector<std::string>& extra);

// The program's whole environment: the database account it logs in as, the
// platform keys, and this process's sanitizer settings, so that a sanitizer
// build of the program under test reports as the tests ask.
std::vector<std::string> runEnvironment(std::string_view mysqlUser,
                                        std::string_view mysqlPassword,
                                        const runKeys& keys);

// The lowercase hex MD5, SHA-1, SHA-256 and SHA-512 of content, in the
// order of the digest columns.
std::vector<std::string> expectedDigests(std::string_view content);

// The lines of a log whose text after the "YYYY/MM/DD HH:MM:SS " prefix
// starts with marker, without the prefix.
std::vector<std::string> logLinesWith(std::string_view log,
                                      std::string_view marker);
// The log's last line without its time prefix; "" for an empty log.
std::string lastLogLine(std::string_view log);

}  // namespace quillsum::testing
