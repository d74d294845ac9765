#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quillsum::standin {

struct exchange;  // replies.h

// How a request's body names its file: bucket, zone, path and name, or
// bucket, zone and the file's non-empty key.
enum class fileLookup { byName, byKey };

// One file-component endpoint, all the stand-in knows of it. Adding an
// endpoint is adding a row to endpoints below (and its reply, if new).
struct endpointRow {
  std::string_view name;  // in the statistics, the log and fault rules
  std::string_view path;
  fileLookup lookup;
  bool download;  // sends content; the "download" fault scope covers it
  // Sends the normal reply; false when the connection must end.
  bool (*reply)(const exchange& x);
};

// The replies, in replies.cc.
bool replyMetadata(const exchange& x);
bool replyWhole(const exchange& x);
bool replyChunk(const exchange& x);

// The statistics list the endpoints in this order. An endpoint is known by
// its index here.
inline constexpr std::array endpoints{
    endpointRow{
        .name = "metadata",
        .path = "/file/component/v1/files/get-download-file-chunk-by-file-name",
        .lookup = fileLookup::byName,
        .download = false,
        .reply = replyMetadata},
    endpointRow{.name = "whole",
                .path = "/file/component/v1/files/download-by-file-name",
                .lookup = fileLookup::byName,
                .download = true,
                .reply = replyWhole},
    endpointRow{.name = "chunk",
                .path = "/file/component/v1/files/download-chunk-by-file-key",
                .lookup = fileLookup::byKey,
                .download = true,
                .reply = replyChunk},
};

// A set of endpoints, by index.
using endpointSet = std::bitset<endpoints.size()>;

// The index of the endpoint served at path; nullopt for any other path.
std::optional<std::size_t> endpointAt(std::string_view path);

// The endpoints a fault rule's scope names: one endpoint by name, "download"
// for those that send content, "any" or "" for all; nullopt when unknown.
std::optional<endpointSet> endpointsNamed(std::string_view scope);

}  // namespace quillsum::standin
