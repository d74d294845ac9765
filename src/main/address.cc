#include "main/address.h"

#include <utility>

#include "common/ascii.h"
#include "common/format.h"
#include "common/hex.h"

namespace quillsum {

namespace {

std::unexpected<error> addressError(std::string_view address,
                                    std::string_view why) {
  if (address.empty()) return fail(std::string(why));
  return fail(fmt::format("address {}: {}", address, why));
}

std::string_view faultText(hostPortFault f) {
  switch (f) {
    case hostPortFault::missingPort:
      return "missing port in address";
    case hostPortFault::missingBracket:
      return "missing ']' in address";
    case hostPortFault::tooManyColons:
      return "too many colons in address";
    case hostPortFault::strayOpen:
      return "unexpected '[' in address";
    case hostPortFault::strayClose:
      break;
  }
  return "unexpected ']' in address";
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// ASCII that may stand unescaped in a host: unreserved characters, the
// sub-delimiters, the port colon, IPv6 brackets and a few more that an
// escape could not express either.
bool allowedInHost(char c) {
  return isAlnum(c) || std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) !=
                           std::string_view::npos;
}

// Percent escapes in a host may only stand for non-ASCII bytes (or "%25");
// in an IPv6 zone only for ASCII that could be written as it is, and for a
// blank.
bool validHostEscapes(std::string_view s, bool zone) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int high = hexValue(s[i + 1]);
      const int low = hexValue(s[i + 2]);
      if (high < 0 || low < 0) return false;
      const bool percent = s.substr(i, 3) == "%25";
      const int v = high << 4 | low;
      if (!zone && high < 8 && !percent) return false;
      if (zone && !percent && v != ' ' &&
          (v >= 0x80 || !allowedInHost(static_cast<char>(v)))) {
        return false;
      }
      i += 3;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !allowedInHost(c)) {
      return false;
    }
    ++i;
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The authority part of a URL without user information; true when it
// parses and names a non-empty host.
bool validHost(std::string_view authority) {
  std::string_view name;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(authority.substr(close + 1))) return false;
    name = authority.substr(1, close - 1);
    const std::size_t zone = authority.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (!validHostEscapes(authority.substr(0, zone), false) ||
          !validHostEscapes(authority.substr(zone, close - zone), true) ||
          !validHostEscapes(authority.substr(close), false)) {
        return false;
      }
      return !name.empty();
    }
  } else {
    name = authority;
    if (const std::size_t colon = authority.rfind(':');
        colon != std::string_view::npos) {
      if (!validOptionalPort(authority.substr(colon))) return false;
      name = authority.substr(0, colon);
    }
  }
  return validHostEscapes(authority, false) && !name.empty();
}

bool isSchemeLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

result<hostPort> splitHostPort(std::string_view address) {
  std::expected<hostPort, hostPortFault> parts = parseHostPort(address);
  if (parts) return std::move(*parts);
  return addressError(address, faultText(parts.error()));
}

bool isRootURL(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  // An empty "?" or "#" counts: the address is joined with endpoint paths,
  // and anything after either would swallow them.
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  std::size_t colon = 0;
  while (colon < url.size() && url[colon] != ':') {
    const char c = url[colon];
    const bool laterOnly =
        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!isSchemeLetter(c) && !(laterOnly && colon > 0)) return false;
    ++colon;
  }
  if (colon == 0 || colon == url.size()) return false;
  const std::string scheme = lowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no host at all
  rest.remove_prefix(2);
  if (rest.find('/') != std::string_view::npos) return false;  // a path
  if (rest.find('@') != std::string_view::npos) return false;  // a user
  return validHost(rest);
}

}  // namespace quillsum
