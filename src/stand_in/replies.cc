/*
 * Builds the replies for metadata, whole files and chunks, and those that a fault rule puts in
 * their place. File bytes go through sendContent, which produces them piece by piece while
 * sendReply writes; JSON goes through sendText. Errors found here are sent with a null rule, so no
 * fault alters them. The bool returned is the sender's: false means the connection must end.
 */
#include "stand_in/replies.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace quillsum::standin {

namespace {

// Returns s quoted and escaped, so a"b becomes "a\"b". The explicit length lets s hold NUL bytes.
std::string jsonText(std::string_view s) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  return std::string(buf.GetString(), buf.GetSize());
}

// Sends bytes [start, end) of the file's content.
bool sendContent(const exchange& x, std::int64_t start, std::int64_t end) {
  const fileEntry& f = x.file;
  headerList h;
  if (!f.contentType.empty()) h.emplace_back("Content-Type", f.contentType);
  if (!f.disposition.empty()) {
    h.emplace_back("Content-Disposition", f.disposition);
  }
  std::FILE* in = nullptr;
  // Opened before any header is written, while a failure can still be answered with a 500.
  if (!f.data.file.empty()) {
    in = std::fopen(f.data.file.c_str(), "rb");
    if (in == nullptr) {
      return sendText(x.c, 500, jsonHeaders, envelope(500, "读取文件失败"),
                      nullptr, x.keepAlive);
    }
  }
  // The lambda is called only during sendReply, so it may borrow locals, and the file can be
  // closed afterwards. Its offsets count from the start of the body: for a chunk starting at 100,
  // off 50 reads byte 150.
  const bool more = sendReply(
      x.c, 200, h, end - start,
      [&](std::int64_t off, char* out, std::size_t n) {
        if (f.data.seed) {
          seededBytes(*f.data.seed, start + off, out, n);
        } else if (in != nullptr) {
          if (::fseeko(in, start + off, SEEK_SET) != 0 ||
              std::fread(out, 1, n, in) != n) {
            // The Content-Length has already gone out, so a piece that cannot be read in full is
            // sent as zeros to keep the body's length.
            std::fill_n(out, n, '\0');
          }
        } else {
          f.data.text.copy(out, n, static_cast<std::size_t>(start + off));
        }
      },
      x.rule, x.keepAlive);
  if (in != nullptr) std::fclose(in);
  return more;
}

}  // namespace

const headerList jsonHeaders{{"Content-Type", "application/json"}};

std::string envelope(int code, std::string_view message) {
  return "{\"code\":" + std::to_string(code) +
         ",\"message\":" + jsonText(message) + "}";
}

bool sendRuleReply(connection& c, const faultRule& rule, bool keepAlive) {
  // Explicit headers win, even an empty list. A 302 rule with only a location gets no
  // Content-Type, just Location and an empty body.
  headerList h = rule.headers.value_or(rule.body ? jsonHeaders : headerList{});
  if (!rule.location.empty()) h.emplace_back("Location", rule.location);
  return sendText(c, rule.status != 0 ? rule.status : 200, h,
                  rule.body.value_or(""), &rule, keepAlive);
}

bool replyMetadata(const exchange& x) {
  const fileEntry& f = x.file;
  // A metadata text from the manifest is sent as it stands; otherwise the reply is built from the
  // entry's size, chunk size and key.
  const std::string reply =
      f.metadata ? *f.metadata
                 : "{\"code\":0,\"data\":{\"file_size\":" +
                       std::to_string(f.data.size) +
                       ",\"chunk_size\":" + std::to_string(f.chunkSize) +
                       ",\"file_key\":" + jsonText(f.key) + "}}";
  return sendText(x.c, 200, jsonHeaders, reply, x.rule, x.keepAlive);
}

bool replyWhole(const exchange& x) {
  return sendContent(x, 0, x.file.data.size);
}

bool replyChunk(const exchange& x) {
  const std::optional<std::int64_t>& start = x.request.startPos;
  const std::optional<std::int64_t>& end = x.request.endPos;
  // The end is exclusive: for a file of 10 bytes, 0 to 10 is the whole file and 10 to 10 is
  // refused. The refusal is HTTP 200 with 400 in the envelope.
  if (!start || !end || *start < 0 || *start >= *end ||
      *end > x.file.data.size) {
    return sendText(x.c, 200, jsonHeaders, envelope(400, "分片范围无效"),
                    nullptr, x.keepAlive);
  }
  return sendContent(x, *start, *end);
}

}  // namespace quillsum::standin
