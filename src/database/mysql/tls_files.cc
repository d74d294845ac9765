#include "database/mysql/tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/format.h"
#include "common/unique_fd.h"

namespace quillsum::database::mysql {

namespace {

// A PEM public key is a few hundred bytes; anything far larger is not one.
constexpr std::size_t maxPublicKeyBytes = 64 * 1024;

struct openedFile {
  uniqueFd fd;
  struct stat info = {};
};

// role names the file in the message ("CA 文件", "私钥", ...).
result<openedFile> openRegular(std::string_view role, const std::string& path) {
  openedFile f;
  f.fd = uniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!f.fd) {
    return fail(fmt::format("MySQL TLS {} {} 无法读取: {}", role, quote(path),
                            std::strerror(errno)));
  }
  // fstat on the opened file, so that what is checked is what was opened.
  if (::fstat(f.fd.get(), &f.info) != 0 || !S_ISREG(f.info.st_mode)) {
    return fail(fmt::format("MySQL TLS {} {} 不是普通文件", role, quote(path)));
  }
  return f;
}

result<void> checkPrivateKey(const std::string& path) {
  result<openedFile> f = openRegular("私钥", path);
  if (!f) return std::unexpected(f.error());
  const uid_t me = ::geteuid();
  if (f->info.st_uid != me) {
    return fail(fmt::format(
        "MySQL TLS 私钥 {} 的属主是 uid {}，不是运行本程序的用户（uid "
        "{}）；请改由运行用户持有",
        quote(path), f->info.st_uid, me));
  }
  if ((f->info.st_mode & 077) != 0) {
    return fail(fmt::format(
        "MySQL TLS 私钥 {} 的权限为 {:04o}，组或其他用户也能访问；请改为 "
        "0600（chmod 600）",
        quote(path), f->info.st_mode & 07777));
  }
  return {};
}

result<void> checkPublicKey(const std::string& path) {
  result<openedFile> f = openRegular("服务器公钥", path);
  if (!f) return std::unexpected(f.error());
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(fmt::format("MySQL TLS 服务器公钥 {} 无法读取: {}",
                              quote(path), std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > maxPublicKeyBytes) break;
  }
  // The client reads the key as an X.509 SubjectPublicKeyInfo in PEM, the
  // form the server's caching_sha2_password_public_key_path file has; a
  // certificate or a private key in its place would fail the login later,
  // with a less telling message.
  if (text.size() > maxPublicKeyBytes ||
      text.find("-----BEGIN PUBLIC KEY-----") == std::string::npos ||
      text.find("-----END PUBLIC KEY-----") == std::string::npos) {
    return fail(fmt::format(
        "MySQL TLS 服务器公钥 {} 不是 PEM 格式的公钥（应以 -----BEGIN "
        "PUBLIC KEY----- 开头）",
        quote(path)));
  }
  return {};
}

}  // namespace

result<void> checkTLSFiles(const tlsSettings& tls) {
  if (tls.certFile.empty() != tls.keyFile.empty()) {
    return fail("MySQL TLS 客户端证书和私钥须同时给出");
  }
  if (!tls.certFile.empty() && !tls.encrypted()) {
    return fail("MySQL TLS 客户端证书须与 CA 文件一起给出");
  }
  if (tls.encrypted()) {
    result<openedFile> ca = openRegular("CA 文件", tls.caFile);
    if (!ca) return std::unexpected(ca.error());
  }
  if (!tls.certFile.empty()) {
    result<openedFile> cert = openRegular("客户端证书", tls.certFile);
    if (!cert) return std::unexpected(cert.error());
    if (result<void> key = checkPrivateKey(tls.keyFile); !key) return key;
  }
  if (!tls.serverPublicKeyFile.empty()) {
    return checkPublicKey(tls.serverPublicKeyFile);
  }
  return {};
}

}  // namespace quillsum::database::mysql
