// quillsum-stand-in: the platform's file-component API for tests and the
// demo. See README.md beside this file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/host_port.h"
#include "stand_in/connection.h"
#include "stand_in/manifest.h"
#include "stand_in/server.h"

namespace {

using namespace quillsum::standin;

// The defaults listen on the loopback address at port 0, which lets the kernel pick a free port,
// and leave TLS off. Only manifestPath has no usable default.
struct arguments {
  std::string manifestPath;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string portFile;
  std::string tlsCert, tlsKey;
  serverOptions opts{
      .accessKey = "test-access", .secretKey = "test-secret", .owner = ""};
};

// Returns the exit code as well as printing, so main can return it directly; the other startup
// failures exit with 2 too.
int usage() {
  std::fputs(
      "usage: quillsum-stand-in --manifest FILE [--listen HOST:PORT]\n"
      "         [--port-file FILE] [--access-key AK] [--secret-key SK]\n"
      "         [--owner ID] [--tls-cert PEM --tls-key PEM]\n",
      stderr);
  return 2;
}

// Walks argv as flag and value pairs, so a value is taken as it stands even if it begins with
// dashes. The leading "--" is optional, and a repeated flag overwrites the earlier value.
bool parse(int argc, char** argv, arguments& a) {
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag.starts_with("--")) flag.remove_prefix(2);
    // A last flag without a value fails here, before argv is read past its arguments.
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (flag == "manifest") {
      a.manifestPath = v;
    } else if (flag == "listen") {
      auto where = quillsum::parseHostPort(v);
      if (!where) return false;
      // Port 0 asks the kernel for a free one, reported by --port-file.
      const std::optional<unsigned int> port =
          where->port == "0" ? 0u : quillsum::portNumber(where->port);
      if (!port) return false;
      a.host = where->host;
      a.port = static_cast<int>(*port);
    } else if (flag == "port-file") {
      a.portFile = v;
    } else if (flag == "access-key") {
      a.opts.accessKey = v;
    } else if (flag == "secret-key") {
      a.opts.secretKey = v;
    } else if (flag == "owner") {
      a.opts.owner = v;
    } else if (flag == "tls-cert") {
      a.tlsCert = v;
    } else if (flag == "tls-key") {
      a.tlsKey = v;
    } else {
      return false;
    }
  }
  // Comparing the two empty() results accepts both TLS files or neither: a certificate alone gives
  // false == true and is refused.
  return !a.manifestPath.empty() && a.tlsCert.empty() == a.tlsKey.empty();
}

}  // namespace

int main(int argc, char** argv) {
  arguments a;
  if (!parse(argc, argv, a)) return usage();
  ::signal(SIGPIPE, SIG_IGN);
  // Loaded before the socket exists, so a bad manifest ends the program before any port is
  // reported.
  auto m = loadManifest(a.manifestPath);
  if (!m) {
    std::fprintf(stderr, "quillsum-stand-in: %s\n", m.error().text().c_str());
    return 2;
  }

  sslContext tls;
  if (!a.tlsCert.empty()) {
    // The certificate goes in before the key, so OpenSSL can check that the two match while it
    // loads the key.
    tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls ||
        SSL_CTX_use_certificate_chain_file(tls.get(), a.tlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls.get(), a.tlsKey.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "quillsum-stand-in: cannot load %s / %s\n",
                   a.tlsCert.c_str(), a.tlsKey.c_str());
      return 2;
    }
  }

  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(a.port));
  // With AF_INET, inet_pton takes only dotted IPv4 addresses, so a name such as "localhost" ends
  // here.
  if (::inet_pton(AF_INET, a.host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(ls, 128) != 0) {
    std::fprintf(stderr, "quillsum-stand-in: cannot listen on %s:%d: %s\n",
                 a.host.c_str(), a.port, std::strerror(errno));
    return 2;
  }
  // Reads the bound address back, because with port 0 only the kernel knows the number.
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // The socket is already listening, so a client that finds the port file can connect at once and
  // wait in the backlog.
  if (!a.portFile.empty()) {
    // Written whole under another name first: a reader never sees half.
    const std::string tmp = a.portFile + ".tmp";
    {
      // The inner block ends the stream's life, which flushes and closes it before the rename.
      std::ofstream out(tmp);
      out << port << "\n";
    }
    std::rename(tmp.c_str(), a.portFile.c_str());
  }
  std::fprintf(stderr, "quillsum-stand-in: listening on %s:%d\n",
               a.host.c_str(), port);

  server srv(std::move(*m), a.opts);
  for (;;) {
    const int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      // These two errors concern one call or one client, so accept is retried at once. Others,
      // such as running out of descriptors, may last, and the short sleep keeps the loop from
      // spinning.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The detached thread borrows srv and the TLS context from main's frame; both stay alive
    // because the accept loop has no exit. The descriptor s is copied, since the next round has
    // its own.
    std::thread([&srv, s, ctx = tls.get()] { srv.serve(s, ctx); }).detach();
  }
}
