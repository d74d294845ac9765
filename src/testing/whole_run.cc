#include "testing/whole_run.h"

#include <stdlib.h>

#include <utility>

#include "common/format.h"
#include "common/hashes.h"
#include "testing/reference_digests.h"

namespace quillsum::testing {

namespace {

// "2026/12/19 02:01:38 " before the text of every log line.
constexpr std::size_t timePrefix = 20;

// The results are views into log, which must outlive them. A final newline adds no empty line:
// "a\nb\n" and "a\nb" both give two.
std::vector<std::string_view> lines(std::string_view log) {
  std::vector<std::string_view> out;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    out.push_back(log.substr(0, end));
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  return out;
}

std::string_view withoutTime(std::string_view line) {
  return line.size() > timePrefix ? line.substr(timePrefix) : line;
}

}  // namespace

standInOptions standInFor(const runKeys& keys) {
  standInOptions opts;
  opts.accessKey = keys.accessKey;
  opts.secretKey = keys.secretKey;
  opts.owner = keys.owner;
  return opts;
}

std::string firmwareRowSQL(std::int64_t id, std::string_view owner,
                           std::string_view name, std::string_view keySQL) {
  // owner goes in unquoted, as a numeric literal, and keySQL as written, so that NULL stays
  // possible.
  return fmt::format(
      "INSERT INTO t_firmware (id, create_user, storage_zone, bucket_name, "
      "file_path, file_name, file_key, modify_time) VALUES ({}, {}, 'z1', "
      "'/fw', '/p', '{}', {}, '2024-05-06 07:08:09.120')",
      id, owner, name, keySQL);
}

std::string manifestEntry(std::string_view name, std::int64_t chunkSize,
                          std::string_view contentPath,
                          std::string_view faults) {
  // Doubled braces print one. For name f1.bin the id and name are f1.bin and the key is
  // key-f1.bin; faults is pasted in raw, so having none is "[]", not an empty string.
  return fmt::format(
      R"({{"id":"{0}","bucket":"fw","zone":"z1","path":"/p","name":"{0}",)"
      R"("key":"key-{0}","chunk_size":{1},"content":{{"file":"{2}"}},)"
      R"("faults":{3}}})",
      name, chunkSize, contentPath, faults);
}

std::vector<std::string> runArguments(std::string_view apiURL,
                                      std::string_view mysqlAddress,
                                      const runKeys& keys,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--api_url",   std::string(apiURL),
                                   "--mysql_url", std::string(mysqlAddress),
                                   "--owner_id",  std::string(keys.owner)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> runEnvironment(std::string_view mysqlUser,
                                        std::string_view mysqlPassword,
                                        const runKeys& keys) {
  std::vector<std::string> env = {
      fmt::format("MYSQL_USER={}", mysqlUser),
      fmt::format("MYSQL_PASSWORD={}", mysqlPassword),
      fmt::format("EXTERNAL_ACCESS_KEY={}", keys.accessKey),
      fmt::format("EXTERNAL_SECRET_KEY={}", keys.secretKey)};
  for (const char* name :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // Unset variables are left out rather than passed on empty.
    if (const char* v = ::getenv(name)) {
      env.push_back(fmt::format("{}={}", name, v));
    }
  }
  return env;
}

std::vector<std::string> expectedDigests(std::string_view content) {
  hashes h = digestOf(content);
  return {std::move(h.MD5), std::move(h.SHA1), std::move(h.SHA256),
          std::move(h.SHA512)};
}

std::vector<std::string> logLinesWith(std::string_view log,
                                      std::string_view marker) {
  std::vector<std::string> out;
  for (std::string_view line : lines(log)) {
    // Such a line has no text after a prefix; withoutTime() would return it whole, and it could
    // match marker.
    if (line.size() <= timePrefix) continue;
    const std::string_view text = withoutTime(line);
    // A marker that ends in a space, such as "失败 id=1 ", does not match the line for id=10.
    if (text.starts_with(marker)) out.emplace_back(text);
  }
  return out;
}

std::string lastLogLine(std::string_view log) {
  const std::vector<std::string_view> all = lines(log);
  if (all.empty()) return "";
  // Copied, as the views do not own their text.
  return std::string(withoutTime(all.back()));
}

}  // namespace quillsum::testing
