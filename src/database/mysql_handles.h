#pragma once

#include <mysql.h>
#include <unistd.h>

#include <memory>

namespace quillsum::database {

// The single owners of Connector/C handles; nobody else calls the C free
// functions.
struct mysqlClose {
  void operator()(MYSQL* h) const noexcept { mysql_close(h); }
};
using mysqlHandle = std::unique_ptr<MYSQL, mysqlClose>;

struct mysqlStmtClose {
  void operator()(MYSQL_STMT* h) const noexcept { mysql_stmt_close(h); }
};
using mysqlStmt = std::unique_ptr<MYSQL_STMT, mysqlStmtClose>;

struct mysqlFreeResult {
  void operator()(MYSQL_RES* h) const noexcept { mysql_free_result(h); }
};
using mysqlResult = std::unique_ptr<MYSQL_RES, mysqlFreeResult>;

// A file descriptor we opened ourselves (the wake-up eventfd).
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int owned) : fd(owned) {}
  uniqueFd(uniqueFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  int get() const { return fd; }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
};

}  // namespace quillsum::database
