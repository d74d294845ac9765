/*
 * Splits an address at its last colon and, as a separate step, turns port text into a usable
 * number. Bracketed and bare hosts take different branches, then share the search for stray
 * brackets.
 */
#include "common/host_port.h"

#include <charconv>

namespace quillsum {

namespace {

constexpr unsigned int maxPort = 65535;

}  // namespace

std::expected<hostPort, hostPortFault> parseHostPort(std::string_view address) {
  const std::size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) {
    return std::unexpected(hostPortFault::missingPort);
  }
  std::string_view host;
  std::size_t openFrom = 0, closeFrom = 0;  // where no stray bracket may be
  // Reading the first character is valid because a colon was found, so the address is not empty.
  if (address[0] == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return std::unexpected(hostPortFault::missingBracket);
    }
    if (end + 1 == address.size()) {
      return std::unexpected(hostPortFault::missingPort);
    }
    // The port's colon must directly follow the bracket. In "[::1]:80" the bracket is at 4 and the
    // last colon at 5, which passes; "[::1]:8:0" has too many colons, and "[::1]80" has no port.
    if (end + 1 != lastColon) {
      return std::unexpected(address[end + 1] == ':'
                                 ? hostPortFault::tooManyColons
                                 : hostPortFault::missingPort);
    }
    host = address.substr(1, end - 1);
    // The searches below start past the brackets already accepted, so only further ones are
    // reported.
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(hostPortFault::tooManyColons);
    }
  }
  if (address.substr(openFrom).find('[') != std::string_view::npos) {
    return std::unexpected(hostPortFault::strayOpen);
  }
  if (address.substr(closeFrom).find(']') != std::string_view::npos) {
    return std::unexpected(hostPortFault::strayClose);
  }
  return hostPort{.host = std::string(host),
                  .port = std::string(address.substr(lastColon + 1))};
}

std::optional<unsigned int> portNumber(std::string_view port) {
  if (port.empty()) return std::nullopt;
  // from_chars takes no '+' and, for an unsigned type, no '-'; it reports a
  // value too large for the type as out of range.
  unsigned int number = 0;
  const auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars succeeds on "80x" and stops at the x, so the end must be compared as well to reject
  // trailing text.
  if (ec != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > maxPort) {
    return std::nullopt;
  }
  return number;
}

}  // namespace quillsum
