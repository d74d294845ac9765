#include "testing/stand_in_server.h"

#include <openssl/ssl.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "common/format.h"
#include "testing/daemon.h"
#include "testing/loopback.h"

namespace quillsum::testing {

namespace {

using namespace std::chrono_literals;

// Both end at once on SIGTERM; a longer wait means a hung process.
constexpr std::chrono::milliseconds stopGrace = 10s;

// The connection made for the probe is closed again as soon as the temporary goes.
bool canConnect(int port) { return static_cast<bool>(connectToLoopback(port)); }

// One request on a connection of its own; the body of the reply.
result<std::string> exchange(int port, bool tls, std::string_view method,
                             std::string_view path) {
  const uniqueFd connection = connectToLoopback(port);
  if (!connection) return fail("stand-in: connect failed");
  const int s = connection.get();
  const std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n",
      method, path);
  std::string reply;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool ok = true;
  if (tls) {
    // A client context does not verify the peer unless told to, so the self-signed certificate is
    // accepted here.
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    ok = ssl != nullptr && SSL_set_fd(ssl, s) == 1 && SSL_connect(ssl) == 1 &&
         SSL_write(ssl, req.data(), static_cast<int>(req.size())) ==
             static_cast<int>(req.size());
  } else {
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; a SIGPIPE would end
    // the test process.
    ok = ::send(s, req.data(), req.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(req.size());
  }
  char buf[65536];
  // The request asks for "Connection: close", so the end of the reply is the end of the connection
  // and Content-Length need not be parsed.
  while (ok) {
    const long n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                                  : ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // No return lies between the creation of these two and this point, so they are freed after a
  // failed handshake too.
  if (ssl != nullptr) SSL_free(ssl);
  if (ctx != nullptr) SSL_CTX_free(ctx);
  // The body starts four bytes after the match: in "HTTP/1.1 200 OK\r\n\r\n{}" the match is at 15
  // and the body "{}" at 19.
  const std::size_t head = reply.find("\r\n\r\n");
  if (!ok || head == std::string::npos) return fail("stand-in: no reply");
  return reply.substr(head + 4);
}

// A member that is missing or not a string reads as empty; the explicit length keeps any NUL
// characters inside the text.
std::string member(const rapidjson::Value& v, const char* name) {
  const auto it = v.FindMember(name);
  if (it == v.MemberEnd() || !it->value.IsString()) return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// A member that is missing or not an integer reads as 0.
std::int64_t count(const rapidjson::Value& v, const char* name) {
  const auto it = v.FindMember(name);
  if (it == v.MemberEnd() || !it->value.IsInt64()) return 0;
  return it->value.GetInt64();
}

}  // namespace

const char* standInBinary() { return QUILLSUM_STAND_IN_BINARY; }

result<void> makeSelfSignedCertificate(const std::string& dir) {
  // -nodes leaves the key without a passphrase, which a daemon could not be asked for. The address
  // is given as an IP subjectAltName because clients that check the name compare an IP address
  // with that entry.
  auto status = runToEnd(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
       dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      dir + "/openssl.log");
  if (!status) return fail(status.error());
  if (*status != 0) {
    return fail("openssl req failed: " + readText(dir + "/openssl.log"));
  }
  return {};
}

result<std::unique_ptr<standInServer>> standInServer::start(
    std::string_view manifestJSON, const standInOptions& opts) {
  // Owned from the start, so each early return below runs the destructor, which stops the process
  // and removes the folder.
  std::unique_ptr<standInServer> s(new standInServer());
  s->opts = opts;
  auto dir = makeScratchDir("quillsum-stand-in");
  if (!dir) return fail(dir.error());
  s->dir = *dir;
  {
    // The inner block closes the stream, and so flushes the manifest, before the process that
    // reads it is launched.
    std::ofstream out(s->dir + "/manifest.json", std::ios::binary);
    out << manifestJSON;
    if (!out) return fail("cannot write manifest");
  }
  if (opts.tls) {
    auto cert = makeSelfSignedCertificate(s->dir);
    if (!cert) return fail(cert.error());
  }
  // Port 0 lets the kernel pick a free port; launch() learns the number from the port file.
  auto up = s->launch("127.0.0.1:0");
  if (!up) return fail(up.error());
  return s;
}

// Serves both the first start, with port 0, and restart(), with the known port. Manifest,
// certificate and options are those of start(), so a restarted process gets the same ones.
result<void> standInServer::launch(const std::string& listen) {
  std::vector<std::string> args = {QUILLSUM_STAND_IN_BINARY,
                                   "--manifest",
                                   dir + "/manifest.json",
                                   "--listen",
                                   listen,
                                   "--port-file",
                                   dir + "/port",
                                   "--access-key",
                                   opts.accessKey,
                                   "--secret-key",
                                   opts.secretKey};
  if (!opts.owner.empty()) {
    args.push_back("--owner");
    args.push_back(opts.owner);
  }
  if (opts.tls) {
    args.insert(args.end(), {"--tls-cert", dir + "/cert.pem", "--tls-key",
                             dir + "/key.pem"});
  }
  // The port file of an earlier process would pass for this one's.
  ::unlink((dir + "/port").c_str());
  auto pid = spawnDaemon(args, dir + "/stand-in.log");
  if (!pid) return fail(pid.error());
  // Stored before the wait, so that the destructor can also end a process that never became ready.
  child = *pid;
  const startState state = awaitStart(child, 10s, 5ms, [&] {
    // An empty text means that the port is not written yet, and the wait goes on; "40123" sets
    // portNumber to 40123 and ends it.
    const std::string port = readText(dir + "/port");
    if (port.empty()) return false;
    portNumber = std::atoi(port.c_str());
    return true;
  });
  switch (state) {
    case startState::ready:
      return {};
    case startState::exited:
      return fail("stand-in exited: " + readText(dir + "/stand-in.log"));
    case startState::timedOut:
      break;
  }
  return fail("stand-in did not start");
}

void standInServer::kill() { killDaemon(child); }

// Refused while child is positive, since the old process would still hold the port. Reusing
// portNumber keeps url() the same for clients that were given it before.
result<void> standInServer::restart() {
  if (child > 0) return fail("stand-in is still running");
  return launch(fmt::format("127.0.0.1:{}", portNumber));
}

standInServer::~standInServer() {
  // The process is stopped before its folder goes, as its manifest, port file and log lie there.
  stopDaemon(child, stopGrace);
  removeScratchDir(dir);
}

std::string standInServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", opts.tls ? "https" : "http",
                     portNumber);
}

result<void> standInServer::reset() const {
  auto r = exchange(portNumber, opts.tls, "POST", "/_reset");
  if (!r) return fail(r.error());
  return {};
}

// Fetches the counters as they stand at this moment; the result is a copy that later requests do
// not change.
result<standInStats> standInServer::stats() const {
  auto body = exchange(portNumber, opts.tls, "GET", "/_stats");
  if (!body) return fail(body.error());
  rapidjson::Document d;
  d.Parse(body->data(), body->size());
  if (d.HasParseError() || !d.IsObject()) return fail("stand-in: bad stats");
  standInStats st;
  st.connections = count(d, "connections");
  st.requests = count(d, "requests");
  st.rejected = count(d, "rejected");
  st.proxied = count(d, "proxied");
  for (const auto& m : d["endpoints"].GetObject()) {
    st.endpoints[m.name.GetString()] = m.value.GetInt64();
  }
  for (const auto& m : d["files"].GetObject()) {
    // The three counts are filled in by position, so their order matters: {"metadata":1,"chunk":3}
    // gives 1, 0, 3.
    st.files[m.name.GetString()] = {count(m.value, "metadata"),
                                    count(m.value, "whole"),
                                    count(m.value, "chunk")};
  }
  for (const auto& r : d["log"].GetArray()) {
    standInStats::record rec{.endpoint = member(r, "endpoint"),
                             .file = member(r, "file"),
                             .status = static_cast<int>(count(r, "status")),
                             .body = member(r, "body"),
                             .headers = {}};
    // Each header is a [name, value] pair in an array, so repeated names and their order survive,
    // which a map would lose.
    for (const auto& h : r["headers"].GetArray()) {
      rec.headers.emplace_back(
          std::string(h[0].GetString(), h[0].GetStringLength()),
          std::string(h[1].GetString(), h[1].GetStringLength()));
    }
    st.log.push_back(std::move(rec));
  }
  return st;
}

result<std::unique_ptr<h2Front>> h2Front::start(const standInServer& backend) {
  std::unique_ptr<h2Front> f(new h2Front());
  auto dir = makeScratchDir("quillsum-h2");
  if (!dir) return fail(dir.error());
  f->dir = *dir;
  auto cert = makeSelfSignedCertificate(f->dir);
  if (!cert) return fail(cert.error());
  // Picked beforehand, because the port goes on the command line and the start-up check below has
  // to know where to connect.
  auto port = freePort();
  if (!port) return fail(port.error());
  f->portNumber = *port;
  auto pid = spawnDaemon(
      {"nghttpx", "--conf=/dev/null",
       fmt::format("--frontend=127.0.0.1,{}", f->portNumber),
       fmt::format("--backend=127.0.0.1,{}", backend.port()), "--workers=1",
       "--no-ocsp", "--no-via", "--no-add-x-forwarded-proto",
       "--no-server-rewrite", "--log-level=WARN", "--accesslog-file=/dev/null",
       "--errorlog-file=" + f->dir + "/error.log",
       "--pid-file=" + f->dir + "/pid", f->dir + "/key.pem",
       f->dir + "/cert.pem"},
      f->dir + "/nghttpx.log");
  if (!pid) return fail(pid.error());
  f->child = *pid;
  // There is no port file here: nghttpx counts as ready once its port accepts a TCP connection,
  // before any TLS handshake.
  const startState state = awaitStart(
      f->child, 10s, 10ms, [&] { return canConnect(f->portNumber); });
  switch (state) {
    case startState::ready:
      return f;
    case startState::exited:
      return fail("nghttpx exited: " + readText(f->dir + "/nghttpx.log") +
                  readText(f->dir + "/error.log"));
    case startState::timedOut:
      break;
  }
  return fail("nghttpx did not start");
}

h2Front::~h2Front() {
  stopDaemon(child, stopGrace);
  removeScratchDir(dir);
}

std::string h2Front::url() const {
  return fmt::format("https://127.0.0.1:{}", portNumber);
}

}  // namespace quillsum::testing
