/*
 * Runs the request loop of a connection and chooses each answer. serve reads requests one after
 * another; handle answers the statistics paths itself and passes the rest to handleAPI, which
 * checks, counts and then replies. Their bool result returns to serve, where false ends the loop.
 * The manifest and options are const and shared by all connections, while tally is shared and
 * changes.
 */
#include "stand_in/server.h"

#include <optional>
#include <utility>

#include "stand_in/endpoints.h"
#include "stand_in/file_request.h"
#include "stand_in/replies.h"
#include "stand_in/signature.h"

namespace quillsum::standin {

// tally is built from the member files, not from m, which has been moved from by then.
server::server(manifest m, serverOptions o)
    : files(std::move(m)), opts(std::move(o)), tally(files) {}

void server::serve(int socket, SSL_CTX* tls) {
  connection c(socket, tls);
  if (!c.handshake()) return;
  // Lives outside the loop because it may hold the start of the next request, read together with
  // the previous one.
  std::string pending;
  bool counted = false;
  for (;;) {
    // A fresh object each round, since readRequest sets absoluteForm but does not clear it.
    httpRequest req;
    if (!readRequest(c, pending, req)) return;
    if (!handle(c, req, counted)) return;
  }
}

bool server::handle(connection& c, const httpRequest& req, bool& counted) {
  const bool keepAlive = req.keepAlive();
  if (req.path == "/_stats") {
    return sendText(c, 200, jsonHeaders, tally.json(), nullptr, keepAlive);
  }
  if (req.path == "/_reset") {
    tally.reset();
    return sendText(c, 200, jsonHeaders, "{}", nullptr, keepAlive);
  }
  // Only connections that carry an API request count, not those that only
  // ask for the statistics.
  const bool newConnection = !counted;
  // Set only after newConnection has been taken, so the first API request sees true and later ones
  // false.
  counted = true;
  return handleAPI(c, req, newConnection, keepAlive);
}

// Every API request is counted and logged, refused ones too; a refusal is
// decided in this order: signature, path, body.
bool server::handleAPI(connection& c, const httpRequest& req,
                       bool newConnection, bool keepAlive) {
  const std::optional<std::size_t> ep = endpointAt(req.path);
  const bool signedOK = signedCorrectly(req, opts);
  const std::optional<fileRequest> body = parseFileRequest(req.body);
  // The condition guards both dereferences: without a known path and a parsed body there is no
  // file to look for.
  const std::optional<std::size_t> file =
      ep && body ? findFile(files, endpoints[*ep].lookup, *body) : std::nullopt;
  // An unknown file still has status 200 here; it is reported further down, inside the envelope.
  const int status = !signedOK ? 401 : !ep ? 404 : !body ? 400 : 200;
  // Counting comes before every return below, so refusals are included.
  const faultRule* rule = tally.count({.request = req,
                                       .newConnection = newConnection,
                                       .status = status,
                                       .endpoint = ep,
                                       .file = file});

  if (status == 401) {
    return sendText(c, 401, jsonHeaders, envelope(401, "签名无效"), nullptr,
                    keepAlive);
  }
  if (status != 200) {
    return sendText(c, status, jsonHeaders, envelope(status, "请求无效"),
                    nullptr, keepAlive);
  }
  if (!file) {
    return sendText(c, 200, jsonHeaders, envelope(404, "文件不存在"), nullptr,
                    keepAlive);
  }
  // Only rules with a status or body end here; one that merely delays, cuts or resizes goes on to
  // the endpoint with the exchange.
  if (rule != nullptr && rule->replacesReply()) {
    return sendRuleReply(c, *rule, keepAlive);
  }
  // Status 200 implies that ep and body are set, so both can be dereferenced.
  return endpoints[*ep].reply({.c = c,
                               .file = files.files[*file],
                               .request = *body,
                               .rule = rule,
                               .keepAlive = keepAlive});
}

}  // namespace quillsum::standin
