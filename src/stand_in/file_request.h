#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stand_in/endpoints.h"
#include "stand_in/manifest.h"

namespace quillsum::standin {

// The members of an API request's body that name a file and a range. A
// member that is missing or of another type reads as "" or unset.
struct fileRequest {
  std::string bucket, zone, path, name, key;
  std::optional<std::int64_t> startPos, endPos;
};

// nullopt when the body is not a JSON object.
std::optional<fileRequest> parseFileRequest(std::string_view body);

// The index of the manifest file the request names, or nullopt. Only the
// manifest is searched: no part of a request reaches the file system.
std::optional<std::size_t> findFile(const manifest& m, fileLookup lookup,
                                    const fileRequest& req);

}  // namespace quillsum::standin
