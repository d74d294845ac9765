#pragma once

#include <string>
#include <string_view>

#include "stand_in/connection.h"
#include "stand_in/file_request.h"
#include "stand_in/manifest.h"
#include "stand_in/wire.h"

namespace quillsum::standin {

// What an endpoint's reply is made from: one request for a file found in
// the manifest, and the fault rule that shapes the reply (may be null).
struct exchange {
  connection& c;
  const fileEntry& file;
  const fileRequest& request;
  const faultRule* rule;
  bool keepAlive;
};

// Content-Type: application/json.
extern const headerList jsonHeaders;

// The platform's reply envelope: {"code":code,"message":message}.
std::string envelope(int code, std::string_view message);

// The reply of a rule that replaces the normal one: its status (200 when
// unset), its headers or JSON ones with a body, its Location and its body.
bool sendRuleReply(connection& c, const faultRule& rule, bool keepAlive);

}  // namespace quillsum::standin
