#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillsum::testing {

struct standInOptions {
  std::string accessKey = "test-access";
  std::string secretKey = "test-secret";
  std::string owner;  // empty: any X-User-Id is accepted
  bool tls = false;   // serve https with a fresh self-signed certificate
};

// Counters the stand-in keeps since it started or was last reset.
struct standInStats {
  struct record {
    std::string endpoint;  // "metadata", "whole", "chunk" or the path
    std::string file;      // manifest id; empty when none matched
    int status = 0;
    std::string body;
    // In the order received.
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct perFile {
    std::int64_t metadata = 0, whole = 0, chunk = 0;
  };
  std::int64_t connections = 0;  // that carried at least one API request
  std::int64_t requests = 0;
  std::int64_t rejected = 0;  // 401: bad signature or headers
  std::int64_t proxied = 0;   // requests in absolute form, via a proxy
  std::map<std::string, std::int64_t> endpoints;
  std::map<std::string, perFile> files;
  std::vector<record> log;
};

// The platform stand-in (quillsum-stand-in) as a child process on a free
// loopback port, with the manifest given as JSON text (see
// src/stand_in/README.md). The process is killed when the starting thread
// ends or the destructor runs; its files live in a fresh directory under
// /tmp, removed by the destructor. One thread at a time; a restarted
// process dies with the thread that restarted it.
class standInServer {
 public:
  static result<std::unique_ptr<standInServer>> start(
      std::string_view manifestJSON, const standInOptions& opts = {});
  ~standInServer();
  standInServer(const standInServer&) = delete;
  standInServer& operator=(const standInServer&) = delete;

  int port() const { return portNumber; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;
  const std::string& directory() const { return dir; }
  const standInOptions& options() const { return opts; }

  result<standInStats> stats() const;
  [[nodiscard]] result<void> reset() const;

  // SIGKILL, as a crashed platform: open connections break off mid-reply.
  // Waits until the process has gone.
  void kill();
  // Starts the stand-in again on the same port with the same manifest and
  // options; its counters and fault counts start from zero.
  [[nodiscard]] result<void> restart();

 private:
  standInServer() = default;
  // Starts the program listening on listen ("host:port") and waits until
  // it does.
  [[nodiscard]] result<void> launch(const std::string& listen);

  standInOptions opts;
  std::string dir;
  int portNumber = 0;
  pid_t child = -1;
};

// nghttpx in front of a plain stand-in: TLS (self-signed) with HTTP/2 and
// HTTP/1.1 offered, HTTP/1.1 to the stand-in behind it.
class h2Front {
 public:
  static result<std::unique_ptr<h2Front>> start(const standInServer& backend);
  ~h2Front();
  h2Front(const h2Front&) = delete;
  h2Front& operator=(const h2Front&) = delete;

  std::string url() const;  // "https://127.0.0.1:<port>"

 private:
  h2Front() = default;
  std::string dir;
  int portNumber = 0;
  pid_t child = -1;
};

// Where the built quillsum-stand-in program is.
const char* standInBinary();

// Writes a throwaway self-signed certificate for 127.0.0.1 (cert.pem and
// key.pem) into dir with the openssl command.
[[nodiscard]] result<void> makeSelfSignedCertificate(const std::string& dir);

}  // namespace quillsum::testing
