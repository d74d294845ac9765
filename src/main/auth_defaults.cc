#include "main/auth_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/ascii.h"
#include "common/format.h"
#include "common/json_scan.h"
#include "common/unique_fd.h"

namespace quillsum {

namespace {

constexpr std::string_view fileName = ".auth-defaults.json";
constexpr std::string_view badContent =
    ".auth-defaults.json 必须是字符串值组成的 JSON 对象";

// "open .auth-defaults.json: permission denied": the operation, the file
// as the operator knows it, and the system's reason in lower case.
error osError(std::string_view op, int errnum) {
  char buf[256];
  std::string reason = ::strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty()) reason[0] = lowerASCII(reason[0]);
  return error::make(fmt::format("{} {}: {}", op, fileName, reason));
}

}  // namespace

// Read with the tool's one JSON reader, the scanner of the platform's
// replies: its texts decode leniently, as promised above.
result<authDefaults> decodeAuthDefaults(std::string_view json) {
  const scanResult sc = scanValue(json, 0, true);
  if (sc.status != scanStatus::ok ||
      !trimLeft(json.substr(sc.end), jsonBlanks).empty()) {
    return fail(std::string(badContent));
  }
  const std::string_view raw = trimLeft(json.substr(0, sc.end), jsonBlanks);
  authDefaults defaults;
  if (kindOf(raw) == jsonKind::null) return defaults;
  if (kindOf(raw) != jsonKind::object) return fail(std::string(badContent));
  for (const jsonMember& m : objectMembers(raw)) {
    switch (kindOf(m.raw)) {
      case jsonKind::null:
        defaults[m.name] = "";
        break;
      case jsonKind::text:
        defaults[m.name] = decodeText(m.raw);
        break;
      default:
        return fail(std::string(badContent));
    }
  }
  return defaults;
}

result<authDefaults> readAuthDefaults(const std::string& dir) {
  const std::string path = dir + "/" + std::string(fileName);
  const uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return authDefaults{};
    return std::unexpected(
        error::wrap("读取本地默认认证配置", osError("open", errno)));
  }
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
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
