#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quillsum::standin {

struct sslCleanup {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct sslCtxCleanup {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using sslHandle = std::unique_ptr<SSL, sslCleanup>;
using sslContext = std::unique_ptr<SSL_CTX, sslCtxCleanup>;

// One accepted socket, plain or TLS. Owns the descriptor. One thread.
class connection {
 public:
  connection(int socket, SSL_CTX* tls);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  bool handshake();
  // Bytes read into buf; 0 at the end or on failure.
  std::size_t read(char* buf, std::size_t n);
  bool writeAll(std::string_view data);
  // Ends the connection at once, as a cut in the middle of a reply.
  void cut();

 private:
  int fd;
  sslHandle ssl;
};

}  // namespace quillsum::standin
