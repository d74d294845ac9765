/*
 * Fetches a platform file over signed POST requests and hashes its content as it arrives. hash()
 * repeats hashOnce() until it succeeds, the attempts run out or the context is cancelled. An
 * attempt reads the metadata, lets file and chunk size decide between one request and several, and
 * feeds the bodies in order to one set of digests. Half-fed digests cannot be rewound, so a
 * failure in any chunk discards the attempt and the next starts again from the metadata. Both
 * post() overloads go through postJSON(), which signs the request and turns a status other than
 * 200 into an error.
 */
#include "download/downloader.h"

#include <array>
#include <chrono>
#include <span>
#include <utility>

#include "common/format.h"
#include "download/digest/signing.h"
#include "download/digests.h"
#include "download/endpoints.h"
#include "download/failure_kinds.h"
#include "download/http/client.h"
#include "download/metadata.h"
#include "download/response_body.h"

namespace quillsum::download {

namespace {

constexpr std::size_t metadataLimit = 1 << 20;
// How much a metadata read asks for at a time, and the largest piece of
// file content the digests are handed at once.
constexpr std::size_t pieceSize = 65536;
// The waits between attempts, one fewer than there are attempts.
constexpr std::array retryWaits{std::chrono::seconds(1),
                                std::chrono::seconds(2)};
constexpr int maxAttempts = static_cast<int>(retryWaits.size()) + 1;

// Header values go out verbatim: a line break would start a header of its
// own.
bool safeHeaderValue(std::string_view v) {
  // The length 3 is given explicitly: built from the bare literal, the view would end before the
  // NUL and a NUL in the value would go unnoticed.
  return v.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

// A worker's metadata buffer, kept from one request to the next: freeing
// it after every request makes malloc hand memory back to the system and
// fetch it again. Requests on one thread run one after another, so each
// still has the buffer to itself. File content needs none: it goes from
// libcurl's receive buffer straight to the digests.
std::string& metadataBufferOfThisThread() {
  thread_local std::string b;
  return b;
}

// Wipes the signing text, which holds the secret key.
struct wipe {
  std::string& s;
  ~wipe() { wipeSecret(s); }
};

}  // namespace

result<response> downloader::postJSON(const context& ctx, std::string_view path,
                                      std::string body) const {
  if (!safeHeaderValue(opts.accessKey)) {
    return fail("请求头 X-Access-Key 含有换行或 NUL");
  }
  if (!safeHeaderValue(opts.owner)) {
    return fail("请求头 X-User-Id 含有换行或 NUL");
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Formatted once, because the signed text and the X-Timestamp header must carry the same string.
  // Each call takes a new time, so a retry is signed afresh.
  const std::string timestamp = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  // The signature covers the body, so this has to come before the body is moved into the request.
  std::string text = signingText(path, body, opts.accessKey, opts.secretKey,
                                 timestamp, opts.owner);
  result<std::string> signature;
  {
    // The inner scope wipes the text as soon as it is hashed, before the request is sent, and also
    // if hashing throws.
    wipe w{text};
    signature = sha256Hex(text);
  }
  if (!signature) return fail(signature.error());
  httpRequest req{
      .url = opts.apiURL + std::string(path),
      .headers = {{"Content-Type", "application/json"},
                  {"X-Access-Key", opts.accessKey},
                  {"X-Timestamp", timestamp},
                  {"X-User-Id", opts.owner},
                  {"X-Signature", *signature}},
      .body = std::move(body),
  };
  auto r = client.send(ctx, req);
  if (!r) return fail(atEndpoint(r.error(), path));
  if (r->status() != 200) {
    // The caller gets only the error and cannot close the response, so it is closed here, after
    // its status has been read.
    const int status = r->status();
    r->close();
    return fail(error::make(fmt::format("{} HTTP {}", path, status))
                    .classified(statusFailure(status, path)));
  }
  return r;
}

namespace {

// Reads the metadata reply: one JSON value from at most the first MiB.
result<metadataReply> readMetadata(response& r) {
  std::string& bytes = metadataBufferOfThisThread();
  bytes.clear();
  // A reply far larger than usual is not kept for the next one.
  struct trim {
    std::string& s;
    ~trim() {
      // clear() would keep the capacity; swapping with an empty string releases it.
      if (s.capacity() > pieceSize) std::string().swap(s);
    }
  } t{bytes};
  for (;;) {
    // At the limit nothing more is read; the decoder is told that the input ends here and works
    // with what it has.
    bool atEOF = bytes.size() >= metadataLimit;
    if (!atEOF) {
      const std::size_t have = bytes.size();
      bytes.resize(std::min(metadataLimit, have + pieceSize));
      auto n =
          r.read(std::span<char>(bytes.data() + have, bytes.size() - have));
      if (!n) return fail(n.error());
      // Cuts off the zero bytes that the resize above added beyond what was read, which would
      // otherwise reach the decoder as part of the reply.
      bytes.resize(have + *n);
      atEOF = *n == 0;
    }
    // Tried after every read. An empty result means the value is still incomplete and the loop
    // reads on; a complete one returns without waiting for the body to end.
    auto decoded = decodeMetadata(bytes, atEOF);
    if (!decoded) return fail(decoded.error());
    if (*decoded) return std::move(**decoded);
  }
}

}  // namespace

downloader::downloader(downloaderOptions o, httpClient httpc)
    : opts(std::move(o)), client(std::move(httpc)) {}

result<response> downloader::post(const context& ctx, std::string_view path,
                                  const fileRequest& body) const {
  return postJSON(ctx, path, encodeJSON(body));
}

result<response> downloader::post(const context& ctx, std::string_view path,
                                  const chunkRequest& body) const {
  return postJSON(ctx, path, encodeJSON(body));
}

result<hashes> downloader::hash(const context& ctx, const firmware& row) const {
  int attempts = 0;
  return hash(ctx, row, attempts);
}

result<hashes> downloader::hash(const context& ctx, const firmware& row,
                                int& attempts) const {
  // Reset before the checks, so a row refused for an empty name reports 0 and not the caller's old
  // value.
  attempts = 0;
  // Zone and Key may be empty: the zone is sent as it is, and a missing key can come from the
  // metadata.
  if (row.Bucket.text.empty() || row.Path.text.empty() ||
      row.Name.text.empty()) {
    return fail("bucket_name、file_path、file_name 不能为空");
  }
  result<hashes> last = fail("未尝试下载");
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    // Checked before the attempt is counted, so a context that is already cancelled leaves the
    // count unchanged.
    if (ctx.canceled()) return fail(ctx.err());
    attempts = attempt;
    last = hashOnce(ctx, row);
    if (last) return last;
    // Waits 1 s after the first failure and 2 s after the second, and not at all after the last.
    // An interrupted wait returns the context's error instead of the attempt's.
    if (attempt < maxAttempts &&
        !ctx.sleepFor(retryWaits[static_cast<std::size_t>(attempt - 1)])) {
      return fail(ctx.err());
    }
  }
  return last;
}

result<hashes> downloader::hashOnce(const context& ctx,
                                    const firmware& row) const {
  std::string_view bucket = row.Bucket.text;
  // Drops one slash only: "//b" becomes "/b".
  if (bucket.starts_with('/')) bucket.remove_prefix(1);
  const fileRequest whole{.BucketName = std::string(bucket),
                          .StorageZone = row.Zone.text,
                          .FilePath = row.Path.text,
                          .FileName = row.Name.text};

  auto metaResponse = post(ctx, metadataEndpoint.path, whole);
  if (!metaResponse) return fail(metaResponse.error());
  auto meta = readMetadata(*metaResponse);
  // Closed before the result is looked at, so that success and failure both release the response.
  metaResponse->close();
  if (!meta) {
    return fail(orKind(
        atEndpoint(error::wrap("解析下载元数据", meta.error()),
                   metadataEndpoint.path),
        failureKind::reply));
  }
  // The code is compared as raw JSON text, in which the number 0 and the string "0" differ by
  // their quotes. Both mean success.
  if (meta->code != "0" && meta->code != "\"0\"") {
    return fail(
        error::make(fmt::format("下载元数据业务状态异常 code={}", meta->code))
            .classified(businessFailure(meta->code, metadataEndpoint.path)));
  }
  // A size of 0 is a valid empty file, but a chunk size of 0 is not: the loop below would ask for
  // empty chunks and never advance.
  if (!meta->fileSize || *meta->fileSize < 0 || meta->chunkSize <= 0) {
    return fail(error::make("下载元数据缺少有效的 file_size/chunk_size")
                    .classified({.kind = failureKind::reply}));
  }
  const std::int64_t size = *meta->fileSize;

  auto digests = fourDigests::make();
  if (!digests) return fail(digests.error());

  // Posts one request and feeds its body to the shared digests, succeeding only if the body is
  // exactly the expected length. Bytes reach the digests before that is known, so after a failure
  // the digests are of no further use.
  const auto copyBody = [&](std::string_view path, const auto& body,
                            std::int64_t expected) -> result<void> {
    auto r = post(ctx, path, body);
    if (!r) return fail(r.error());
    auto stream = downloadResponseBody(*r);
    if (!stream) {
      return fail(atEndpoint(error::wrap(path, stream.error()), path));
    }
    auto copied = stream->copyTo(
        pieceSize, expected,
        [&](std::span<const char> b) { return digests->write(b); });
    if (!copied) return fail(atEndpoint(copied.error(), path));
    if (*copied != expected) {
      return fail(
          error::make(fmt::format("下载长度不符: got={} expected={}", *copied,
                                  expected))
              .classified({.kind = failureKind::content}));
    }
    // Copying stops at the expected length, so a longer body shows only when one more byte is
    // asked for. A read error counts as well: all bytes may have arrived on a connection that was
    // then cut.
    char extra = 0;
    auto more = stream->read(std::span<char>(&extra, 1));
    if (!more || *more != 0) {
      return fail(error::make("下载响应超长或未正常结束")
                      .classified({.kind = failureKind::content}));
    }
    return {};
  };

  // A chunk size equal to the file size means one whole-file request, and so does an empty file.
  if (meta->chunkSize < size) {
    // The record's key takes precedence over the one in the metadata.
    const std::string key =
        !row.Key.text.empty() ? row.Key.text : meta->fileKey;
    if (key.empty()) return fail("分片下载缺少 file_key");
    std::int64_t number = 1;
    // Ranges exclude their end. Ten bytes in chunks of 4 are asked for as 0-4, 4-8 and 8-10,
    // numbered 1 to 3. The requests run one after another because the digests need the bytes in
    // file order.
    for (std::int64_t start = 0; start < size; ++number) {
      const std::int64_t length = std::min(meta->chunkSize, size - start);
      const chunkRequest chunk{.BucketName = std::string(bucket),
                               .StorageZone = row.Zone.text,
                               .FileKey = key,
                               .StartPos = start,
                               .EndPos = start + length,
                               .DownloadFileName = std::to_string(number)};
      auto copied = copyBody(chunkEndpoint.path, chunk, length);
      if (!copied) return fail(copied.error());
      start += length;
    }
  } else {
    auto copied = copyBody(wholeFileEndpoint.path, whole, size);
    if (!copied) return fail(copied.error());
  }
  // Each body matched its expected length and the chunk lengths add up to size, so size is the
  // number of bytes hashed.
  return digests->finish(size);
}

}  // namespace quillsum::download
