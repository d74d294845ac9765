#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillsum::download {

// The platform's side of the contract, as this client speaks it: every
// endpoint's path and the members of its JSON body, in the order they go
// out (always all of them). The stand-in keeps its own copy
// (stand_in/endpoints.h) on purpose: a change on one side only shows up as
// a failing test instead of passing on both.

// Body of the metadata and whole-file requests.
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

// One body member: its JSON name and the field that holds its value, a
// text or an integer (exactly one of the two is set).
template <class Body>
struct bodyMember {
  std::string_view name;
  std::string Body::*text = nullptr;
  std::int64_t Body::*integer = nullptr;
};

inline constexpr bodyMember<fileRequest> fileRequestMembers[] = {
    {.name = "bucket_name", .text = &fileRequest::BucketName},
    {.name = "storage_zone", .text = &fileRequest::StorageZone},
    {.name = "file_path", .text = &fileRequest::FilePath},
    {.name = "file_name", .text = &fileRequest::FileName},
};

inline constexpr bodyMember<chunkRequest> chunkRequestMembers[] = {
    {.name = "bucket_name", .text = &chunkRequest::BucketName},
    {.name = "storage_zone", .text = &chunkRequest::StorageZone},
    {.name = "file_key", .text = &chunkRequest::FileKey},
    {.name = "start_pos", .integer = &chunkRequest::StartPos},
    {.name = "end_pos", .integer = &chunkRequest::EndPos},
    {.name = "download_file_name", .text = &chunkRequest::DownloadFileName},
};

// An endpoint: where it is, and the body it takes.
template <class Body>
struct endpoint {
  std::string_view path;
  std::span<const bodyMember<Body>> members;
};

// The file's size and chunk size (reply: download/metadata.h).
inline constexpr endpoint<fileRequest> metadataEndpoint{
    .path = "/file/component/v1/files/get-download-file-chunk-by-file-name",
    .members = fileRequestMembers};
// The whole file (reply: download/response_body.h).
inline constexpr endpoint<fileRequest> wholeFileEndpoint{
    .path = "/file/component/v1/files/download-by-file-name",
    .members = fileRequestMembers};
// One byte range of the file (reply: download/response_body.h).
inline constexpr endpoint<chunkRequest> chunkEndpoint{
    .path = "/file/component/v1/files/download-chunk-by-file-key",
    .members = chunkRequestMembers};

}  // namespace quillsum::download
