#include "main/auth_defaults.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "common/utf8.h"

namespace quillsum {

namespace {

constexpr std::string_view fileName = ".auth-defaults.json";
constexpr std::string_view badContent =
    ".auth-defaults.json 必须是字符串值组成的 JSON 对象";
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// "open .auth-defaults.json: permission denied": the operation, the file
// as the operator knows it, and the system's reason in lower case.
error osError(std::string_view op, int errnum) {
  char buf[256];
  std::string reason = ::strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return error::make(fmt::format("{} {}: {}", op, fileName, reason));
}

struct fileCloser {
  int fd;
  ~fileCloser() { ::close(fd); }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// The JSON parser refuses unpaired surrogate escapes and passes invalid
// UTF-8 through; the defaults file is read leniently instead, with U+FFFD
// for both. Only text inside strings changes, so what is malformed stays
// malformed.
std::string replaceInvalidText(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      inString = !inString;
      out.push_back(c);
      ++i;
    } else if (!inString) {
      out.push_back(c);
      ++i;
    } else if (c == '\\') {
      const int unit = escapedUnit(json, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        // Not a surrogate: copy the escape (or the backslash and the
        // character it escapes) and let the parser judge it.
        const std::size_t n =
            unit >= 0 ? 6 : std::min<std::size_t>(2, json.size() - i);
        out.append(json.substr(i, n));
        i += n;
        continue;
      }
      const int low = escapedUnit(json, i + 6);
      if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        out.append(json.substr(i, 12));
        i += 12;
      } else {
        out.append("\\uFFFD");
        i += 6;
      }
    } else {
      const decodedRune r = decodeRune(json, i);
      if (r.valid) {
        out.append(json.substr(i, r.width));
      } else {
        out.append(replacement);
      }
      i += r.width;
    }
  }
  return out;
}

}  // namespace

result<authDefaults> decodeAuthDefaults(std::string_view json) {
  // A NUL byte is never valid JSON, but the parser takes it for the end.
  if (json.find('\0') != std::string_view::npos) {
    return fail(std::string(badContent));
  }
  const std::string text = replaceInvalidText(json);
  rapidjson::Document doc;
  // A plain string stream: the length-taking Parse would skip a byte order
  // mark, which is not JSON. Iterative parsing: deep nesting must be
  // refused, not overflow the stack.
  rapidjson::StringStream in(text.c_str());
  doc.ParseStream<rapidjson::kParseIterativeFlag>(in);
  if (doc.HasParseError()) return fail(std::string(badContent));
  authDefaults defaults;
  if (doc.IsNull()) return defaults;
  if (!doc.IsObject()) return fail(std::string(badContent));
  for (const auto& m : doc.GetObject()) {
    std::string name(m.name.GetString(), m.name.GetStringLength());
    if (m.value.IsNull()) {
      defaults[std::move(name)] = "";
    } else if (m.value.IsString()) {
      defaults[std::move(name)] =
          std::string(m.value.GetString(), m.value.GetStringLength());
    } else {
      return fail(std::string(badContent));
    }
  }
  return defaults;
}

result<authDefaults> readAuthDefaults(const std::string& dir) {
  const std::string path = dir + "/" + std::string(fileName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return authDefaults{};
    return std::unexpected(
        error::wrap("读取本地默认认证配置", osError("open", errno)));
  }
  const fileCloser closer{fd};
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          error::wrap("读取本地默认认证配置", osError("read", errno)));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  return decodeAuthDefaults(content);
}

}  // namespace quillsum
