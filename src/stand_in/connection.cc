/*
 * Carries bytes over one accepted socket, through OpenSSL when ssl is set and with plain recv and
 * send otherwise. Over TLS, handshake has to succeed before read or writeAll can work.
 */
#include "stand_in/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quillsum::standin {

connection::connection(int socket, SSL_CTX* tls) : fd(socket) {
  if (tls != nullptr) {
    ssl.reset(SSL_new(tls));
    if (ssl) SSL_set_fd(ssl.get(), fd);
  }
}

connection::~connection() {
  // The TLS state goes before the descriptor it refers to; SSL_set_fd leaves closing that
  // descriptor to us.
  ssl.reset();
  if (fd >= 0) ::close(fd);
}

bool connection::handshake() {
  if (!ssl) return true;
  return SSL_accept(ssl.get()) == 1;
}

std::size_t connection::read(char* buf, std::size_t n) {
  if (ssl) {
    const int got = SSL_read(ssl.get(), buf, static_cast<int>(n));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  for (;;) {
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

bool connection::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (ssl) {
      const int put =
          SSL_write(ssl.get(), data.data(), static_cast<int>(data.size()));
      if (put <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    const ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Only shuts the socket down, with no TLS close message; the descriptor stays open until the
// destructor.
void connection::cut() { ::shutdown(fd, SHUT_RDWR); }

}  // namespace quillsum::standin
