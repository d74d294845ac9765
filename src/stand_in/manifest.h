#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "stand_in/endpoints.h"

namespace quillsum::standin {

// A fault for the requests of one file that a rule matches. A rule with a
// reply body replaces the reply; otherwise it changes the normal one.
struct faultRule {
  endpointSet where = endpointSet{}.set();  // where it applies
  std::optional<std::int64_t> times;  // the first N matches; every one if unset
  int status = 0;                     // 0: the normal 200
  std::string location;               // Location header, e.g. for a 302
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<std::string> body;       // a reply of its own
  std::int64_t lengthDelta = 0;          // -1: one byte short, +1: one too many
  std::optional<std::int64_t> cutAfter;  // close after this many body bytes
  std::int64_t delayMs = 0;
  std::optional<std::int64_t> delayAfter;  // unset: before the headers

  // Whether the rule sends a reply of its own instead of the normal one.
  bool replacesReply() const { return body || status != 0; }
};

// Content is literal text, a file read in pieces, or bytes generated from a
// seed at any offset without being held.
struct content {
  std::string text;
  std::string file;
  std::optional<std::uint64_t> seed;
  std::int64_t size = 0;
};

struct fileEntry {
  std::string id;  // name in the statistics
  std::string bucket, zone, path, name, key;
  std::int64_t chunkSize = 0;
  content data;
  std::optional<std::string> metadata;  // raw reply replacing the normal one
  std::string contentType = "application/octet-stream";
  std::string disposition;
  std::vector<faultRule> faults;
};

struct manifest {
  std::vector<fileEntry> files;
};

result<manifest> loadManifest(const std::string& path);

// Byte i of seeded content; deterministic, so tests can recompute it.
void seededBytes(std::uint64_t seed, std::int64_t offset, char* out,
                 std::size_t n);

}  // namespace quillsum::standin
