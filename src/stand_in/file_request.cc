/*
 * Turns a JSON request body into the fields that name a file, then finds the manifest entry they
 * point to. A body that is not a JSON object gives nullopt, and so does a lookup without a match.
 */
#include "stand_in/file_request.h"

#include <rapidjson/document.h>

#include "stand_in/json_members.h"

namespace quillsum::standin {

std::optional<fileRequest> parseFileRequest(std::string_view body) {
  rapidjson::Document d;
  d.Parse(body.data(), body.size());
  if (d.HasParseError() || !d.IsObject()) return std::nullopt;
  return fileRequest{.bucket = memberText(d, "bucket_name"),
                     .zone = memberText(d, "storage_zone"),
                     .path = memberText(d, "file_path"),
                     .name = memberText(d, "file_name"),
                     .key = memberText(d, "file_key"),
                     .startPos = memberInteger(d, "start_pos"),
                     .endPos = memberInteger(d, "end_pos")};
}

std::optional<std::size_t> findFile(const manifest& m, fileLookup lookup,
                                    const fileRequest& req) {
  // Bucket and zone must match under either lookup, and the first matching entry in manifest order
  // wins.
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const fileEntry& f = m.files[i];
    if (f.bucket != req.bucket || f.zone != req.zone) continue;
    // An entry without a key is never found by key, even when the request's key is empty too.
    const bool match = lookup == fileLookup::byKey
                           ? !f.key.empty() && f.key == req.key
                           : f.path == req.path && f.name == req.name;
    if (match) return i;
  }
  return std::nullopt;
}

}  // namespace quillsum::standin
