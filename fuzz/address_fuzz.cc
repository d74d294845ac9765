// The checks of the api_url and mysql_url settings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "main/address.h"

// Puts the same input through both address checks independently: an accepted host and port must
// rebuild the input exactly, a refused one must carry the expected wording, and an accepted root
// URL must hold nothing beyond scheme and host.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using quillsum::fuzz::require;
  const std::string_view in = quillsum::fuzz::bytesOf(data, size);

  const auto split = quillsum::splitHostPort(in);
  if (split) {
    const bool bracketed = in.starts_with('[');
    // The host comes back without its brackets, so they are restored before comparing: "[::1]:80"
    // has to split into "::1" and "80".
    const std::string again =
        (bracketed ? "[" + split->host + "]" : split->host) + ":" + split->port;
    require(again == in, "host and port are the address, cut at its colon");
    require(split->port.find(':') == std::string::npos,
            "the port has no colon");
    require(split->host.find_first_of("[]") == std::string::npos,
            "the host has no brackets");
  } else {
    require(split.error().text().ends_with(" in address"),
            "a refusal names what is wrong with the address");
  }

  if (quillsum::isRootURL(in)) {
    const std::size_t scheme = in.find("://");
    // "://" sits at 4 after "http" and at 5 after "https"; npos fails here too.
    require(scheme == 4 || scheme == 5, "the scheme is http or https");
    const std::string_view rest = in.substr(scheme + 3);
    require(!rest.empty(), "a host is named");
    require(rest.find_first_of("/?#@") == std::string_view::npos,
            "no path, query, fragment or user");
    for (const char c : in) {
      // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 bound.
      const auto u = static_cast<unsigned char>(c);
      require(u >= 0x20 && u != 0x7F, "no control characters");
    }
  }
  return 0;
}
