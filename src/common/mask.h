#pragma once

#include <string>
#include <string_view>

namespace quillsum {

// What every text the tool writes shows in place of a secret.
inline constexpr std::string_view secretMask = "***";

// Puts mask in place of every occurrence of secret in text: a secret may
// stand anywhere in a message, also more than once. An empty secret
// changes nothing.
void maskWithin(std::string& text, std::string_view secret,
                std::string_view mask = secretMask);

// The user information of a URL as typed, with the "@" that ends it
// ("user:password@" of "http://user:password@host:8080"), or empty when it
// has none. The text need not be a valid URL: everything between the
// scheme's "://" (or the start, without one) and the last "@" counts, so
// that a password holding "/", "@" or a blank is still all of it.
std::string_view userInfoOf(std::string_view url);

}  // namespace quillsum
