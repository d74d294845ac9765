#include "common/mask.h"

namespace quillsum {

void maskWithin(std::string& text, std::string_view secret,
                std::string_view mask) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + mask.size())) {
    text.replace(at, secret.size(), mask);
  }
}

std::string_view userInfoOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < from) return {};
  return url.substr(from, at + 1 - from);
}

}  // namespace quillsum
