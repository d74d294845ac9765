#include "main/auth_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// It holds a few short texts; anything near this size is not the file the
// operator meant.
constexpr std::size_t maxFileSize = 1 << 20;

// "open .auth-defaults.json: permission denied": the operation, the file
// as the operator knows it, and the system's reason in lower case.
error osError(std::string_view op, int errnum) {
  char buf[256];
  std::string reason = ::strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty()) reason[0] = lowerASCII(reason[0]);
  return error::make(fmt::format("{} {}: {}", op, fileName, reason));
}

// "读取本地默认认证配置: <cause>".
std::unexpected<error> readFailure(const error& cause) {
  return fail(error::wrap("读取本地默认认证配置", cause));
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
  // Without blocking: a FIFO with no writer would hold the run in open()
  // for good, before any signal can stop it.
  const uniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // A dangling link counts as no file too.
    if (errno == ENOENT) return authDefaults{};
    return readFailure(osError("open", errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return readFailure(osError("stat", errno));
  }
  // Only a regular file is sure to end: /dev/zero does not, and a FIFO
  // may wait for its writer for good.
  if (!S_ISREG(st.st_mode)) {
    return readFailure(error::make(fmt::format("{} 不是普通文件", fileName)));
  }
  const error tooLarge = error::make(fmt::format("{} 超过 1 MiB", fileName));
  if (st.st_size > static_cast<off_t>(maxFileSize)) {
    return readFailure(tooLarge);
  }
  // One byte past the limit tells a file that grew since fstat; no read
  // goes further.
  std::string content;
  char buf[8192];
  for (;;) {
    const std::size_t want =
        std::min(sizeof buf, maxFileSize + 1 - content.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return readFailure(osError("read", errno));
    }
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > maxFileSize) {
      return readFailure(tooLarge);
    }
  }
  return decodeAuthDefaults(content);
}

}  // namespace quillsum
