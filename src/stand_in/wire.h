#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stand_in/connection.h"
#include "stand_in/manifest.h"

namespace quillsum::standin {

using headerList = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.x request as received.
struct httpRequest {
  std::string method, path, version;
  headerList headers;  // in order
  std::string body;
  bool absoluteForm = false;  // "POST http://host/path", as to a proxy

  // The first header of that name (any case), or nullptr.
  const std::string* header(std::string_view name) const;
  // Whether the connection stays open after the reply: HTTP/1.1 without
  // "Connection: close".
  bool keepAlive() const;
};

// Reads the next request of the connection (bytes read past it stay in
// pending); false at its end or on a malformed request.
bool readRequest(connection& c, std::string& pending, httpRequest& req);

// Fills out with n bytes of the reply body starting at offset.
using bodySource =
    std::function<void(std::int64_t offset, char* out, std::size_t n)>;

// Writes one reply of length bytes from source, shaped by rule (may be
// null): length off by rule->lengthDelta, cut after rule->cutAfter bytes,
// paused for rule->delayMs. False when the connection must end.
bool sendReply(connection& c, int status, const headerList& headers,
               std::int64_t length, const bodySource& source,
               const faultRule* rule, bool keepAlive);
bool sendText(connection& c, int status, const headerList& headers,
              const std::string& body, const faultRule* rule, bool keepAlive);

}  // namespace quillsum::standin
