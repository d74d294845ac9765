/*
 * Reads HTTP/1.x requests from a connection and writes replies, with the faults a rule asks for.
 * readRequest collects bytes in the caller's pending buffer, takes one request from its front and
 * leaves the rest for the next call. sendReply writes the headers, then pulls the body from a
 * source in pieces; sendText is the same for a string. A false result from any of the three tells
 * the caller to stop using the connection.
 */
#include "stand_in/wire.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace quillsum::standin {

namespace {

// Tested before each read while the end of the headers is not found, so pending can pass it by up
// to one read.
constexpr std::size_t maxHeaderBytes = 64 * 1024;
constexpr std::size_t maxBodyBytes = 1 << 20;
// The most body bytes asked of a source, and held in memory, at one time.
constexpr std::size_t piece = 64 * 1024;

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // A rule may set a status not listed here, and the status line still gets a phrase.
      return "Status";
  }
}

}  // namespace

const std::string* httpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal sizes are checked first, so a prefix cannot match and strncasecmp stays within both
    // strings.
    if (k.size() == name.size() &&
        ::strncasecmp(k.data(), name.data(), name.size()) == 0) {
      return &v;
    }
  }
  return nullptr;
}

bool httpRequest::keepAlive() const {
  const std::string* conn = header("Connection");
  // Any version other than HTTP/1.1 closes after the reply, whatever its Connection header says.
  return version == "HTTP/1.1" &&
         (conn == nullptr || ::strcasecmp(conn->c_str(), "close") != 0);
}

// Reads one request from c into req; false at the end of the connection or
// on a malformed request.
bool readRequest(connection& c, std::string& pending, httpRequest& req) {
  std::size_t end;
  // Searches before reading, so a request that already arrived with the previous one needs no
  // read.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > maxHeaderBytes) return false;
    char buf[16384];
    const std::size_t n = c.read(buf, sizeof buf);
    if (n == 0) return false;
    pending.append(buf, n);
  }
  // A view into pending: everything needed must be copied into req before the erase below.
  std::string_view head(pending.data(), end);
  const std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  // The target lies between the first and last space. In "POST /a HTTP/1.1" they are at 4 and 7,
  // which leaves 2 characters; a line with a single space is refused.
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return false;
  req.method = std::string(line.substr(0, s1));
  std::string target(line.substr(s1 + 1, s2 - s1 - 1));
  req.version = std::string(line.substr(s2 + 1));
  if (target.starts_with("http://") || target.starts_with("https://")) {
    req.absoluteForm = true;
    const std::size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  req.path = target;
  req.headers.clear();
  std::string_view rest =
      lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const std::size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
  }
  // Drops the head and its 4-byte blank line, so pending now begins with the body.
  pending.erase(0, end + 4);
  std::size_t length = 0;
  if (const std::string* cl = req.header("Content-Length")) {
    length = static_cast<std::size_t>(std::strtoull(cl->c_str(), nullptr, 10));
  }
  if (length > maxBodyBytes) return false;
  // Such a client may hold its body back until it gets this interim reply. It comes after the size
  // check, so a body that is too long is not invited.
  if (const std::string* ex = req.header("Expect")) {
    if (::strcasecmp(ex->c_str(), "100-continue") == 0 &&
        !c.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
  }
  while (pending.size() < length) {
    char buf[16384];
    const std::size_t n = c.read(buf, sizeof buf);
    if (n == 0) return false;
    pending.append(buf, n);
  }
  req.body = pending.substr(0, length);
  // What remains belongs to the next request.
  pending.erase(0, length);
  return true;
}

// Writes one reply, shaped by rule: length off by rule->lengthDelta, cut
// after rule->cutAfter bytes, paused for rule->delayMs. False when the
// connection must end.
bool sendReply(connection& c, int status, const headerList& headers,
               std::int64_t length, const bodySource& source,
               const faultRule* rule, bool keepAlive) {
  const std::int64_t delta = rule != nullptr ? rule->lengthDelta : 0;
  // The size announced and sent. For 10 bytes, a delta of -1 gives 9 and +1 gives 11; it is never
  // below 0.
  const std::int64_t sent = std::max<std::int64_t>(0, length + delta);
  if (rule != nullptr && rule->delayMs > 0 && !rule->delayAfter) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rule->delayMs));
  }
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(sent) + "\r\n";
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!c.writeAll(head)) return false;
  std::string buf;
  std::int64_t off = 0;
  while (off < sent) {
    std::int64_t stop = std::min<std::int64_t>(sent, off + piece);
    // Ends the piece exactly at the pause or cut point, so the equality tests after the write can
    // hit. With 200000 bytes and cutAfter 100000, pieces end at 65536 and then 100000.
    if (rule != nullptr && rule->delayAfter && *rule->delayAfter > off) {
      stop = std::min(stop, *rule->delayAfter);
    }
    if (rule != nullptr && rule->cutAfter && *rule->cutAfter > off) {
      stop = std::min(stop, *rule->cutAfter);
    }
    buf.resize(static_cast<std::size_t>(stop - off));
    // How much of this piece the source can fill. With length 65536 and a delta of 1, the second
    // piece starts at 65536 and is 1 byte long, so real is 0 and the source is not called.
    const std::int64_t real =
        std::clamp<std::int64_t>(length - off, 0, stop - off);
    if (real > 0) source(off, buf.data(), static_cast<std::size_t>(real));
    // Bytes past the real length, for a reply one byte too long.
    for (std::size_t i = static_cast<std::size_t>(real); i < buf.size(); ++i) {
      buf[i] = 'X';
    }
    if (!c.writeAll(buf)) return false;
    off = stop;
    // Tested before the pause, so a cut at the same offset ends the reply without waiting.
    if (rule != nullptr && rule->cutAfter && off == *rule->cutAfter) {
      c.cut();
      return false;
    }
    if (rule != nullptr && rule->delayAfter && off == *rule->delayAfter &&
        rule->delayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rule->delayMs));
    }
  }
  // Reached when the cut point lies beyond the body, or the body is empty: everything is sent, and
  // then the connection is cut.
  if (rule != nullptr && rule->cutAfter && *rule->cutAfter >= sent) {
    c.cut();
    return false;
  }
  return keepAlive;
}

// The lambda borrows body, which works because sendReply calls it only before returning and only
// with offsets inside the text.
bool sendText(connection& c, int status, const headerList& headers,
              const std::string& body, const faultRule* rule, bool keepAlive) {
  return sendReply(
      c, status, headers, static_cast<std::int64_t>(body.size()),
      [&](std::int64_t off, char* out, std::size_t n) {
        body.copy(out, n, static_cast<std::size_t>(off));
      },
      rule, keepAlive);
}

}  // namespace quillsum::standin
