#include "download/response_body.h"

#include <algorithm>
#include <set>

#include "common/ascii.h"
#include "common/format.h"
#include "common/json_scan.h"
#include "download/failure_kinds.h"

namespace quillsum::download {

namespace {

// A JSON reply without an attachment marker larger than this cannot be
// told from file content.
constexpr std::size_t envelopeLimit = 65536;

// The blanks skipped around a header's type and parameters.
constexpr std::string_view spaces = " \t\n\v\f\r";

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) ==
             std::string_view::npos;
}

// Splits the leading token off s.
std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A bare token, or token "/" token, and nothing else.
bool validType(std::string_view s) {
  if (consumeToken(s).empty()) return false;
  if (s.empty()) return true;
  if (s.front() != '/') return false;
  s.remove_prefix(1);
  if (consumeToken(s).empty()) return false;
  return s.empty();
}

// A token or a quoted string; false when neither is there.
bool consumeValue(std::string_view& s) {
  if (s.empty()) return false;
  if (s.front() != '"') return !consumeToken(s).empty();
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash escapes only a special character; before anything else
    // it is taken literally.
    if (c == '\\' && i + 1 < s.size() &&
        std::string_view("()<>@,;:\\\"/[]?=").find(s[i + 1]) !=
            std::string_view::npos) {
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return false;
  }
  return false;
}

// "; name = value" at the front of s: the lower-cased name, with s moved
// past it; empty (s unchanged) when malformed.
std::string consumeParam(std::string_view& s) {
  std::string_view rest = trimLeft(s, spaces);
  if (rest.empty() || rest.front() != ';') return "";
  rest = trimLeft(rest.substr(1), spaces);
  std::string name = lowerASCII(consumeToken(rest));
  if (name.empty()) return "";
  rest = trimLeft(rest, spaces);
  if (rest.empty() || rest.front() != '=') return "";
  rest = trimLeft(rest.substr(1), spaces);
  if (!consumeValue(rest)) return "";
  s = rest;
  return name;
}

}  // namespace

std::string mediaType(std::string_view headerValue) {
  const std::size_t semi = headerValue.find(';');
  std::string type = lowerASCII(trim(headerValue.substr(0, semi), spaces));
  if (!validType(type)) return "";
  std::string_view rest =
      semi == std::string_view::npos ? "" : headerValue.substr(semi);
  std::set<std::string> seen;
  for (;;) {
    rest = trimLeft(rest, spaces);
    if (rest.empty()) break;
    std::string name = consumeParam(rest);
    // A bad parameter ends the parameters but keeps the type; so does a
    // trailing semicolon.
    if (name.empty()) break;
    if (!seen.insert(std::move(name)).second) return "";
  }
  return type;
}

result<std::size_t> bodyStream::read(std::span<char> buf) {
  if (source != nullptr) return source->read(buf);
  const std::size_t n = std::min(buf.size(), held.size() - pos);
  std::copy_n(held.data() + pos, n, buf.data());
  pos += n;
  return n;
}

result<std::int64_t> bodyStream::copyTo(std::size_t maxPiece,
                                        std::int64_t limit,
                                        const bodySink& sink) {
  if (source != nullptr) return source->copyTo(maxPiece, limit, sink);
  std::int64_t copied = 0;
  while (copied < limit && pos < held.size() && maxPiece > 0) {
    const std::size_t n = std::min({maxPiece, held.size() - pos,
                                    static_cast<std::size_t>(limit - copied)});
    auto w = sink(std::span<const char>(held.data() + pos, n));
    if (!w) return fail(w.error());
    pos += n;
    copied += static_cast<std::int64_t>(n);
  }
  return copied;
}

result<void> checkEnvelope(std::string_view bytes) {
  const scanResult sc = scanValue(bytes, 0, true);
  if (sc.status != scanStatus::ok) return {};
  // Only JSON's own blanks may follow the value.
  if (!trimLeft(bytes.substr(sc.end), jsonBlanks).empty()) return {};
  const std::string_view whole = trimLeft(bytes.substr(0, sc.end), jsonBlanks);
  if (kindOf(whole) != jsonKind::object) return {};
  const std::vector<jsonMember> members = objectMembers(whole);
  for (const jsonMember& m : members) {
    // A message of another kind makes the reply undecodable: content.
    if (sameName(m.name, "message") && kindOf(m.raw) != jsonKind::text &&
        kindOf(m.raw) != jsonKind::null) {
      return {};
    }
  }
  const auto message = lastMember(members, "message");
  if (!message || kindOf(*message) == jsonKind::null) return {};
  const auto code = lastMember(members, "code");
  if (!code) return {};
  std::string codeText;
  switch (kindOf(*code)) {
    case jsonKind::text:
      codeText = decodeText(*code);
      break;
    case jsonKind::null:
      break;
    case jsonKind::number:
      codeText = isZeroNumber(*code) ? "0" : std::string(*code);
      break;
    default:
      return {};
  }
  if (codeText.empty() || codeText == "0") return {};
  return fail(error::make(fmt::format("平台下载业务错误 code={} message={}",
                                      codeText, quote(decodeText(*message))))
                  .classified(businessFailure(codeText, "")));
}

bool mayBeEnvelope(std::optional<std::string_view> contentType,
                   std::optional<std::string_view> disposition) {
  const std::string media = contentType ? mediaType(*contentType) : "";
  const std::string dispType = disposition ? mediaType(*disposition) : "";
  return media == "application/json" && dispType != "attachment";
}

result<bodyStream> downloadResponseBody(response& r) {
  if (!mayBeEnvelope(r.header("Content-Type"),
                     r.header("Content-Disposition"))) {
    return bodyStream(r);
  }
  std::string bytes;
  while (bytes.size() <= envelopeLimit) {
    const std::size_t have = bytes.size();
    bytes.resize(envelopeLimit + 1);
    auto n = r.read(std::span<char>(bytes.data() + have, bytes.size() - have));
    if (!n) return fail(error::wrap("读取下载 JSON 响应", n.error()));
    bytes.resize(have + *n);
    if (*n == 0) break;
  }
  if (bytes.size() > envelopeLimit) {
    return fail(
        "无附件标记的下载 JSON 响应超过 64 KiB，无法确认是文件还是业务错误");
  }
  auto envelope = checkEnvelope(bytes);
  if (!envelope) return fail(envelope.error());
  return bodyStream(std::move(bytes));
}

}  // namespace quillsum::download
