#pragma once

// Helpers shared by the download tests: stand-in manifests, rows, and
// digests computed independently of the code under test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/firmware.h"
#include "common/format.h"
#include "common/hashes.h"
#include "common/json_text.h"
#include "download/downloader.h"
#include "download/http/library_scope.h"
#include "download/request.h"
#include "stand_in/manifest.h"
#include "testing/reference_digests.h"
#include "testing/stand_in_manifest.h"
#include "testing/stand_in_server.h"

namespace quillsum::download::test {

using testing::digestOf;
using testing::manifestOf;

// A function-local static is built on the first call and lives until the process exits, so
// repeated calls cost nothing more.
inline void curlOnce() { static libraryScope scope; }

inline std::string json(std::string_view text) {
  std::string out;
  appendJSONText(out, text);
  return out;
}

// One manifest file entry in bucket "b", zone "z", path "/fw"; extra is
// spliced in as further members (e.g. "\"faults\":[...]").
inline std::string fileEntry(std::string_view name, std::string_view content,
                             std::int64_t chunk, std::string_view key = "",
                             std::string_view extra = "") {
  // Name and key are encoded here, but content and extra are spliced in as they are and must
  // already be JSON. The comma appears only with a non-empty extra, since JSON allows no trailing
  // one.
  return fmt::format(
      R"({{"bucket":"b","zone":"z","path":"/fw","name":{},"key":{},)"
      R"("chunk_size":{},"content":{}{}{}}})",
      json(name), json(key), chunk, content, extra.empty() ? "" : ",", extra);
}

inline std::string textContent(std::string_view text) {
  return fmt::format(R"({{"text":{}}})", json(text));
}

// The bytes of the stand-in's generated content {"seed":seed,"size":size}.
inline std::string seededText(std::uint64_t seed, std::int64_t size) {
  // size must not be negative: the cast would turn it into a huge length.
  std::string s(static_cast<std::size_t>(size), '\0');
  standin::seededBytes(seed, 0, s.data(), s.size());
  return s;
}

inline firmware row(std::string_view name, std::string_view key = "",
                    std::string_view bucket = "b") {
  // Marks the text as present even when it is empty. An empty key takes the other path below and
  // becomes a default nullText.
  const auto t = [](std::string_view s) {
    return nullText{.text = std::string(s), .present = true};
  };
  return firmware{.ID = 1,
                  .Zone = t("z"),
                  .Bucket = t(bucket),
                  .Path = t("/fw"),
                  .Name = t(name),
                  .Key = key.empty() ? nullText{} : t(key),
                  .ModifyTime = t("2024-01-01 00:00:00")};
}

inline clientOptions quickOptions(int workers = 2) {
  return clientOptions{.insecure = false,
                       .requestTimeout = std::chrono::seconds(10),
                       .maxIdleConnections = workers};
}

inline httpClient clientFor(const clientOptions& opts = quickOptions()) {
  // The library scope has to exist before the first client is made.
  curlOnce();
  auto client = httpClient::make(opts);
  EXPECT_TRUE(client.has_value());
  return client ? *client : httpClient{};
}

// A downloader signing as "owner-1" with the stand-in's keys; it shares
// client's pool, so the test can watch its connections.
inline downloader downloaderFor(const std::string& url,
                                const testing::standInOptions& keys,
                                httpClient client) {
  return downloader({.apiURL = url,
                     .accessKey = keys.accessKey,
                     .secretKey = keys.secretKey,
                     .owner = "owner-1"},
                    std::move(client));
}

inline downloader downloaderFor(const std::string& url,
                                const testing::standInOptions& keys,
                                const clientOptions& opts = quickOptions()) {
  return downloaderFor(url, keys, clientFor(opts));
}

inline std::unique_ptr<testing::standInServer> startStandIn(
    std::string_view manifest, const testing::standInOptions& opts = {}) {
  auto s = testing::standInServer::start(manifest, opts);
  // EXPECT rather than ASSERT, because googletest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

}  // namespace quillsum::download::test
