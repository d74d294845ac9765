#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/firmware.h"
#include "common/hashes.h"
#include "download/http/client.h"
#include "download/request.h"

namespace quillsum::download {

// Where the platform is and what its requests are signed with.
struct downloaderOptions {
  std::string apiURL;  // scheme and host, with no path and no trailing slash
  std::string accessKey;
  std::string secretKey;  // signed into every request, never sent
  std::string owner;      // X-User-Id; may be empty, and is then sent empty
};

// The platform's signed download API. Read-only after construction; safe
// for concurrent use.
class downloader {
 public:
  downloader(downloaderOptions opts, httpClient client);

  // Downloads the row's file (whole or in chunks, up to three attempts)
  // through the four digests.
  result<hashes> hash(const context& ctx, const firmware& row) const;
  // The same, with the attempts it made (0 when it made none).
  result<hashes> hash(const context& ctx, const firmware& row,
                      int& attempts) const;
  // One attempt: metadata, then the whole file or its chunks in order.
  result<hashes> hashOnce(const context& ctx, const firmware& row) const;

  // A signed JSON POST to apiURL + path; only status 200 is a response, its
  // body unread and to be closed by the caller.
  result<response> post(const context& ctx, std::string_view path,
                        const fileRequest& body) const;
  result<response> post(const context& ctx, std::string_view path,
                        const chunkRequest& body) const;

 private:
  result<response> postJSON(const context& ctx, std::string_view path,
                            std::string body) const;

  downloaderOptions opts;
  httpClient client;
};

}  // namespace quillsum::download
