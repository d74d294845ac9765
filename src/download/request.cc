/*
 * Encodes request bodies as JSON, finds text a body cannot carry unchanged, and builds the text
 * that gets signed. Both encodeJSON overloads run through encodeBody, which follows a member
 * table, so names and order come from the table alone. signingText joins its parts as given,
 * without escaping.
 */
#include "download/request.h"

#include <span>
#include <string>

#include "common/json_text.h"
#include "common/utf8.h"

namespace quillsum::download {

std::optional<std::size_t> inexactAt(std::string_view text) {
  constexpr char32_t replacement = 0xFFFD;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const decodedRune d = decodeRune(text, i);
    // A genuine U+FFFD is valid UTF-8 but still counts: "a" followed by one gives 1.
    if (!d.valid || d.rune == replacement) return i;
    i += d.width;
  }
  return std::nullopt;
}

namespace {

template <class Body>
std::string encodeBody(const Body& body,
                       std::span<const bodyMember<Body>> members) {
  std::string out = "{";
  for (const bodyMember<Body>& m : members) {
    // More than the opening brace means a member is already written.
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(m.name);
    out.append("\":");
    // An entry without text must have integer set, or the read below goes through a null member
    // pointer.
    if (m.text != nullptr) {
      appendJSONText(out, body.*m.text);
    } else {
      out.append(std::to_string(body.*m.integer));
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string encodeJSON(const fileRequest& r) {
  return encodeBody<fileRequest>(r, fileRequestMembers);
}

std::string encodeJSON(const chunkRequest& r) {
  return encodeBody<chunkRequest>(r, chunkRequestMembers);
}

std::string signingText(std::string_view path, std::string_view body,
                        std::string_view accessKey, std::string_view secretKey,
                        std::string_view timestamp, std::string_view owner) {
  std::string s;
  // The five fixed labels take 83 bytes, so 96 leaves room and the appends do not reallocate.
  s.reserve(path.size() + body.size() + accessKey.size() + secretKey.size() +
            timestamp.size() + owner.size() + 96);
  s.append(path);
  s.append("?body_data=");
  s.append(body);
  s.append("&header_access_key=");
  s.append(accessKey);
  s.append("&header_secret_key=");
  s.append(secretKey);
  s.append("&header_timestamp=");
  s.append(timestamp);
  s.append("&header_user_id=");
  s.append(owner);
  return s;
}

}  // namespace quillsum::download
