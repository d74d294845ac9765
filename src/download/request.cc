#include "download/request.h"

#include <openssl/evp.h>

#include "common/hex.h"
#include "common/utf8.h"
#include "download/curl_handles.h"

namespace quillsum::download {

namespace {

void appendMember(std::string& out, std::string_view name, bool first) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

}  // namespace

void appendJSONText(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(hexDigit(c >> 4));
            out.push_back(hexDigit(c));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const decodedRune d = decodeRune(text, i);
    if (!d.valid) {
      out.append("\\ufffd");
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

std::string encodeJSON(const fileRequest& r) {
  std::string out = "{";
  appendMember(out, "bucket_name", true);
  appendJSONText(out, r.BucketName);
  appendMember(out, "storage_zone", false);
  appendJSONText(out, r.StorageZone);
  appendMember(out, "file_path", false);
  appendJSONText(out, r.FilePath);
  appendMember(out, "file_name", false);
  appendJSONText(out, r.FileName);
  out.push_back('}');
  return out;
}

std::string encodeJSON(const chunkRequest& r) {
  std::string out = "{";
  appendMember(out, "bucket_name", true);
  appendJSONText(out, r.BucketName);
  appendMember(out, "storage_zone", false);
  appendJSONText(out, r.StorageZone);
  appendMember(out, "file_key", false);
  appendJSONText(out, r.FileKey);
  appendMember(out, "start_pos", false);
  out.append(std::to_string(r.StartPos));
  appendMember(out, "end_pos", false);
  out.append(std::to_string(r.EndPos));
  appendMember(out, "download_file_name", false);
  appendJSONText(out, r.DownloadFileName);
  out.push_back('}');
  return out;
}

std::string signingText(std::string_view path, std::string_view body,
                        std::string_view accessKey, std::string_view secretKey,
                        std::string_view timestamp, std::string_view owner) {
  std::string s;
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

result<std::string> sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* sha256 = digestAlgorithm(digestKind::sha256);
  if (sha256 == nullptr ||
      EVP_Digest(text.data(), text.size(), md, &len, sha256, nullptr) != 1) {
    return fail("计算签名失败");
  }
  return hexText(std::span(md, len));
}

}  // namespace quillsum::download
