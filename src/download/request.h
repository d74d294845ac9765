#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillsum::download {

// Body of the metadata and whole-file requests; members go out in this
// order, always all of them.
struct fileRequest {
  std::string BucketName;   // bucket_name
  std::string StorageZone;  // storage_zone
  std::string FilePath;     // file_path
  std::string FileName;     // file_name
};

// Body of one byte-range request: [StartPos, EndPos) of the file.
struct chunkRequest {
  std::string BucketName;        // bucket_name
  std::string StorageZone;       // storage_zone
  std::string FileKey;           // file_key
  std::int64_t StartPos = 0;     // start_pos
  std::int64_t EndPos = 0;       // end_pos
  std::string DownloadFileName;  // download_file_name: chunk number from 1
};

// Compact JSON, escaped the way the platform signs it: <, > and & and
// control characters as \u00xx, U+2028/U+2029 escaped, invalid UTF-8 bytes
// as \ufffd, all else raw UTF-8.
std::string encodeJSON(const fileRequest& r);
std::string encodeJSON(const chunkRequest& r);
void appendJSONText(std::string& out, std::string_view text);

// What is signed: looks like a query string but is never sent. It holds the
// secret key, so it must not be logged or kept.
std::string signingText(std::string_view path, std::string_view body,
                        std::string_view accessKey, std::string_view secretKey,
                        std::string_view timestamp, std::string_view owner);
// Lowercase hexadecimal SHA-256 of text.
result<std::string> sha256Hex(std::string_view text);

}  // namespace quillsum::download
