#pragma once

#include <openssl/ssl.h>

#include "stand_in/connection.h"
#include "stand_in/counters.h"
#include "stand_in/manifest.h"
#include "stand_in/server_options.h"
#include "stand_in/wire.h"

namespace quillsum::standin {

// The platform stand-in's request handling. Safe for concurrent use: one
// thread per connection.
class server {
 public:
  server(manifest m, serverOptions opts);

  // Serves one accepted connection until it ends.
  void serve(int socket, SSL_CTX* tls);

 private:
  // Answers one request; false when the connection must end. counted says
  // whether the connection has been counted yet.
  bool handle(connection& c, const httpRequest& req, bool& counted);
  bool handleAPI(connection& c, const httpRequest& req, bool newConnection,
                 bool keepAlive);

  const manifest files;
  const serverOptions opts;
  counters tally;  // refers to files, declared before it
};

}  // namespace quillsum::standin
