/*
 * Sends a run's metrics text to a Pushgateway group whose URL is settled once, in make. make
 * checks the scheme, builds the HTTP client and appends the job and the base64URL form of the
 * owner to the address. send then makes one request to that URL, and both a transport error and an
 * unwanted status come back as a failure naming it.
 */
#include "supervise/push.h"

#include <chrono>

#include "common/context.h"
#include "common/format.h"

namespace quillsum::supervise {

namespace {

// A push must not hold up the run's lines for long: the tool blocks on its
// standard error while we wait. A Pushgateway on the cluster's network
// answers in milliseconds.
constexpr auto pushTimeout = std::chrono::seconds(5);

}  // namespace

std::string base64URL(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (bytes.empty()) return "=";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xff would otherwise widen to a
    // negative number and overwrite its neighbours' bits.
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) {
      out += alphabet[(n >> shift) & 63];
    }
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // "f" (0x66) gives n = 0x660000, whose top two groups of six bits are 25 and 32, "Zg"; "=="
    // then fills the four characters.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += left == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

result<metricsPush> metricsPush::make(const std::string& baseURL,
                                      const std::optional<std::string>& owner) {
  if (!baseURL.starts_with("http://") && !baseURL.starts_with("https://")) {
    return fail(fmt::format("push_url 须以 http:// 或 https:// 开头: {}",
                            quote(baseURL)));
  }
  auto client = download::httpClient::make(
      {.insecure = false, .requestTimeout = pushTimeout, .maxIdleConnections = 1});
  if (!client) return fail(client.error());
  metricsPush p;
  p.client = std::move(*client);
  std::string_view base = baseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  p.groupURL = fmt::format("{}/metrics/job/quillsum", base);
  if (owner) p.groupURL += "/owner_id@base64/" + base64URL(*owner);
  return p;
}

result<void> metricsPush::send(const std::string& text) const {
  const download::httpRequest req{
      .url = groupURL,
      .headers = {{"Content-Type", "text/plain; version=0.0.4"}},
      .body = text,
  };
  auto r = client.send(context(), req);
  if (!r) return fail(fmt::format("{}: {}", groupURL, r.error().text()));
  const int status = r->status();
  // The status is copied out first, so the response is closed whichever way the check below goes.
  r->close();
  if (status != 200 && status != 202) {
    return fail(fmt::format("{}: HTTP {}", groupURL, status));
  }
  return {};
}

}  // namespace quillsum::supervise
