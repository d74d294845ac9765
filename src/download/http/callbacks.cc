#include "download/http/transfer.h"
// This file's own header. The comment keeps it first: clang-format only
// takes a header named like the file for the file's own.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "common/deadline.h"

namespace quillsum::download {

namespace {

// The body buffer refuses more once it holds this much; libcurl keeps the
// refused piece and is paused until the reader has drained the buffer. Only
// small reads get there: a copy takes every byte up to its limit.
constexpr std::size_t bodyBufferLimit = 128 * 1024;

}  // namespace

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<response::transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line = trimRight(std::string_view(data, n), "\r\n");
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->pair->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    // An interim 1xx block is followed by the real one.
    if (code >= 200) {
      t->status = code;
      t->headersDone = true;
    }
    return n;
  }
  if (startsWithFoldASCII(line, "HTTP/")) {
    t->headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view value = trim(line.substr(colon + 1), " \t");
  t->headers.push_back(
      {std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<response::transfer*>(user);
  const std::size_t n = size * count;
  if (pacer* p = t->owner->opts.pace; p != nullptr) {
    t->deadline = deadlineAfter(
        t->deadline, p->passBytes(t->ctx, static_cast<std::int64_t>(n)));
  }
  std::size_t taken = 0;
  response::transfer::destination* d = t->into;
  if (d != nullptr && d->wanted > 0) {
    // A copy may run through many megabytes inside one curl_multi_perform:
    // cancellation and the time limit are looked at here too.
    if (d->sink != nullptr) {
      auto limits = t->checkLimits(response::transfer::clock::now());
      if (!limits) {
        d->failed = limits.error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    auto moved = response::transfer::deliver(*d, data, n);
    if (!moved) {
      d->failed = moved.error();
      return CURL_WRITEFUNC_ERROR;
    }
    taken = *moved;
  } else if (t->buffered() > 0 && t->buffered() + n > bodyBufferLimit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->bodyBytes += static_cast<std::int64_t>(n);
  if (taken == n) return n;
  if (t->bufferPos == t->buffer.size()) {
    t->buffer.clear();
    t->bufferPos = 0;
  }
  t->buffer.append(data + taken, n - taken);
  return n;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<response::transfer*>(user);
  if (t != nullptr && purpose == CURLSOCKTYPE_IPCXN) {
    t->newSocket = fd;
    t->tcpUp.reset();
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace quillsum::download
