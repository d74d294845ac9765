/*
 * Reads the tool's log lines by matching their fixed texts, and sorts the causes of failed rows.
 * readToolLine checks the time stamp, then eats the line from the front with consume and
 * consumeNumber, which move a view forward only on a match. The cause it keeps can go to
 * classifyCause, which tries the credential refusals first and then takes a transport failure
 * apart into URL and detail. No state is kept between calls, so lines and causes can be read in
 * any order.
 */
#include "supervise/tool_line.h"

#include <charconv>

namespace quillsum::supervise {

namespace {

// "2026/12/19 02:01:38 ": digits where the tool writes digits.
constexpr std::string_view stampShape = "dddd/dd/dd dd:dd:dd ";

// Only the shape is checked, not the ranges: month 99 passes, while "2026-12-19 " fails at its
// fifth character, a dash where the shape has a slash.
bool hasStamp(std::string_view line) {
  if (line.size() < stampShape.size()) return false;
  for (std::size_t i = 0; i < stampShape.size(); ++i) {
    const char c = line[i];
    if (stampShape[i] == 'd' ? (c < '0' || c > '9') : c != stampShape[i]) {
      return false;
    }
  }
  return true;
}

// On a mismatch s stays as it was, which lets readToolLine try one prefix after another on the
// same view.
bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// A decimal number (the tool writes ids with a sign only when negative) at
// the start of s, which moves past it.
bool consumeNumber(std::string_view& s, std::int64_t& out) {
  // from_chars takes no leading space or plus sign, and a number too large for 64 bits sets ec, so
  // such a line is not recognised.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

// "id=N" and what follows it.
bool consumeID(std::string_view& s) {
  std::int64_t id = 0;
  return consume(s, "id=") && consumeNumber(s, id);
}

bool readSummary(std::string_view s, summaryCounts& out) {
  if (consume(s, "true")) {
    out.dryRun = true;
  } else if (!consume(s, "false")) {
    return false;
  }
  return consume(s, " 候选=") && consumeNumber(s, out.found) &&
         consume(s, " 已更新=") && consumeNumber(s, out.updated) &&
         consume(s, " 失败=") && consumeNumber(s, out.failed) &&
         consume(s, " 跳过=") && consumeNumber(s, out.skipped) && s.empty();
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool containsAny(std::string_view s,
                 std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (contains(s, p)) return true;
  }
  return false;
}

// A transport failure reads `Post "URL": DETAIL`, the URL quoted with
// escapes; the platform's own texts (business messages) never start so.
bool splitTransport(std::string_view cause, std::string_view& url,
                    std::string_view& detail) {
  if (!consume(cause, "Post \"")) return false;
  // The closing quote is the first one that no backslash escapes. Post "a\"b": x gives the URL
  // a\"b, its escape kept, and the detail x.
  for (std::size_t i = 0; i < cause.size(); ++i) {
    if (cause[i] == '\\') {
      ++i;
    } else if (cause[i] == '"') {
      url = cause.substr(0, i);
      std::string_view rest = cause.substr(i + 1);
      if (!consume(rest, ": ")) return false;
      detail = rest;
      return true;
    }
  }
  return false;
}

// The platform refusing the credentials: a status on any endpoint
// ("/file/... HTTP 401"), or its code in a reply that came with status 200.
bool refusesAuthentication(std::string_view cause) {
  if (cause.starts_with('/') &&
      (cause.ends_with(" HTTP 401") || cause.ends_with(" HTTP 403"))) {
    return true;
  }
  for (std::string_view code : {"401", "403"}) {
    // This text has to be the whole cause, and the one below ends in a space, so that code=4010 is
    // not taken for 401.
    const std::string metadata =
        std::string("下载元数据业务状态异常 code=") + std::string(code);
    const std::string download =
        std::string("平台下载业务错误 code=") + std::string(code) + " ";
    if (cause == metadata || contains(cause, download)) return true;
  }
  return false;
}

}  // namespace

// The kind is set only once the line has matched as far as its branch requires; until then it
// stays other, even if bytes or summary has already been written.
toolLine readToolLine(std::string_view line) {
  toolLine out;
  if (!hasStamp(line)) return out;
  std::string_view s = line.substr(stampShape.size());
  if (consume(s, "候选 ")) {
    if (consumeID(s) && s.empty()) out.kind = lineKind::candidate;
  } else if (consume(s, "完成 ")) {
    if (consumeID(s) && consume(s, " bytes=") && consumeNumber(s, out.bytes) &&
        s.empty()) {
      out.kind = lineKind::updated;
    }
  } else if (consume(s, "跳过 ")) {
    if (consumeID(s) && consume(s, " ")) out.kind = lineKind::skipped;
  } else if (consume(s, "失败 ")) {
    if (!consumeID(s)) return out;
    if (consume(s, " 下载/计算: ")) {
      out.kind = lineKind::hashFailed;
    } else if (consume(s, " 回填: ")) {
      out.kind = lineKind::updateFailed;
    } else {
      return out;
    }
    out.cause = s;
  } else if (consume(s, "汇总 dry_run=")) {
    if (readSummary(s, out.summary)) out.kind = lineKind::summary;
  } else if (consume(s, "停止: ")) {
    out.kind = lineKind::stop;
    out.cause = s;
  }
  return out;
}

bool isCancellation(std::string_view cause) {
  return cause == "context canceled";
}

std::optional<systemicCause> classifyCause(std::string_view cause) {
  if (refusesAuthentication(cause)) {
    return systemicCause{.kind = systemicKind::authentication, .key = ""};
  }
  std::string_view url, detail;
  // From here only the detail is searched, so a host or path that contains TLS decides nothing.
  if (!splitTransport(cause, url, detail)) return std::nullopt;
  if (detail.starts_with("请求超时 (")) {
    return systemicCause{.kind = systemicKind::timeout,
                         .key = std::string(url)};
  }
  if (containsAny(detail, {"Could not resolve", "Couldn't resolve"})) {
    return systemicCause{.kind = systemicKind::nameResolution, .key = ""};
  }
  // Asked before the connection texts, so a detail that holds both, such as an SSL error ending in
  // "Connection reset by peer", counts as tls.
  if (containsAny(detail, {"SSL", "TLS", "certificate"})) {
    return systemicCause{.kind = systemicKind::tls, .key = ""};
  }
  if (containsAny(detail, {"Failed to connect to", "Couldn't connect to server",
                           "Connection refused", "Connection reset by peer",
                           "Empty reply from server", "响应没有状态行"})) {
    return systemicCause{.kind = systemicKind::connection, .key = ""};
  }
  return std::nullopt;
}

std::string_view kindText(systemicKind kind) {
  switch (kind) {
    case systemicKind::authentication:
      return "平台拒绝认证";
    case systemicKind::connection:
      return "连接被拒绝或中断";
    case systemicKind::tls:
      return "TLS 失败";
    case systemicKind::nameResolution:
      return "域名解析失败";
    case systemicKind::timeout:
      return "同一地址请求超时";
  }
  return "";
}

}  // namespace quillsum::supervise
