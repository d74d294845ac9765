#include "stand_in/server.h"

#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace quillsum::standin {

namespace {

constexpr std::size_t maxLog = 20000;

const char* endpointName(endpoint e) {
  switch (e) {
    case endpoint::metadata:
      return "metadata";
    case endpoint::whole:
      return "whole";
    case endpoint::chunk:
      return "chunk";
  }
  return "";
}

bool inScope(scope s, endpoint e) {
  switch (s) {
    case scope::any:
      return true;
    case scope::metadata:
      return e == endpoint::metadata;
    case scope::whole:
      return e == endpoint::whole;
    case scope::chunk:
      return e == endpoint::chunk;
    case scope::download:
      return e != endpoint::metadata;
  }
  return false;
}

std::string sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0xF]);
  }
  return out;
}

std::string jsonText(std::string_view s) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  return std::string(buf.GetString(), buf.GetSize());
}

std::string envelope(int code, std::string_view message) {
  return "{\"code\":" + std::to_string(code) +
         ",\"message\":" + jsonText(message) + "}";
}

}  // namespace

server::server(manifest m, serverOptions o)
    : files(std::move(m)), opts(std::move(o)) {
  ruleHits.resize(files.files.size());
  for (std::size_t i = 0; i < files.files.size(); ++i) {
    ruleHits[i].assign(files.files[i].faults.size(), 0);
  }
}

namespace {

std::string field(const rapidjson::Document& d, const char* name) {
  const auto it = d.FindMember(name);
  if (it == d.MemberEnd() || !it->value.IsString()) return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

void server::serve(int socket, SSL_CTX* tls) {
  connection c(socket, tls);
  if (!c.handshake()) return;
  std::string pending;
  bool counted = false;
  for (;;) {
    httpRequest req;
    if (!readRequest(c, pending, req)) return;
    if (!handle(c, req, counted)) return;
  }
}

int server::pickRule(std::size_t f, endpoint e) {
  const std::vector<faultRule>& rules = files.files[f].faults;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!inScope(rules[i].where, e)) continue;
    if (rules[i].times && ruleHits[f][i] >= *rules[i].times) continue;
    ++ruleHits[f][i];
    return static_cast<int>(i);
  }
  return -1;
}

bool server::handle(connection& c, httpRequest& req, bool& counted) {
  bool keepAlive = req.version == "HTTP/1.1";
  if (const std::string* conn = req.header("Connection")) {
    if (::strcasecmp(conn->c_str(), "close") == 0) keepAlive = false;
  }
  const headerList jsonHeaders{{"Content-Type", "application/json"}};
  if (req.path == "/_stats") {
    return sendText(c, 200, jsonHeaders, statsJSON(), nullptr, keepAlive);
  }
  if (req.path == "/_reset") {
    reset();
    return sendText(c, 200, jsonHeaders, "{}", nullptr, keepAlive);
  }

  requestRecord rec;
  rec.body = req.body;
  rec.headers = req.headers;
  std::optional<endpoint> ep;
  if (req.path ==
      "/file/component/v1/files/get-download-file-chunk-by-file-name") {
    ep = endpoint::metadata;
  } else if (req.path == "/file/component/v1/files/download-by-file-name") {
    ep = endpoint::whole;
  } else if (req.path ==
             "/file/component/v1/files/download-chunk-by-file-key") {
    ep = endpoint::chunk;
  }
  rec.endpoint = ep ? endpointName(*ep) : req.path;

  // The signature covers path, body, both keys, the timestamp and the user.
  const std::string* contentType = req.header("Content-Type");
  const std::string* access = req.header("X-Access-Key");
  const std::string* stamp = req.header("X-Timestamp");
  const std::string* user = req.header("X-User-Id");
  const std::string* signature = req.header("X-Signature");
  bool signedOK =
      contentType != nullptr && *contentType == "application/json" &&
      access != nullptr && *access == opts.accessKey && stamp != nullptr &&
      !stamp->empty() &&
      stamp->find_first_not_of("0123456789") == std::string::npos &&
      user != nullptr && (opts.owner.empty() || *user == opts.owner) &&
      signature != nullptr && req.method == "POST";
  if (signedOK) {
    const std::string text =
        req.path + "?body_data=" + req.body + "&header_access_key=" + *access +
        "&header_secret_key=" + opts.secretKey + "&header_timestamp=" + *stamp +
        "&header_user_id=" + *user;
    signedOK = sha256Hex(text) == *signature;
  }

  std::optional<std::size_t> fileIndex;
  rapidjson::Document body;
  body.Parse(req.body.data(), req.body.size());
  const bool bodyOK = !body.HasParseError() && body.IsObject();
  if (ep && bodyOK) {
    const std::string bucket = field(body, "bucket_name");
    const std::string zone = field(body, "storage_zone");
    for (std::size_t i = 0; i < files.files.size(); ++i) {
      const fileEntry& f = files.files[i];
      if (f.bucket != bucket || f.zone != zone) continue;
      const bool match =
          *ep == endpoint::chunk
              ? f.key == field(body, "file_key") && !f.key.empty()
              : f.path == field(body, "file_path") &&
                    f.name == field(body, "file_name");
      if (match) {
        fileIndex = i;
        break;
      }
    }
  }

  int status = 200;
  const faultRule* rule = nullptr;
  {
    std::lock_guard lock(mu);
    if (!counted) {
      counted = true;
      ++connections;
    }
    ++requests;
    if (req.absoluteForm) ++proxied;
    if (!signedOK) {
      ++rejected;
      status = 401;
    } else if (!ep) {
      status = 404;
    } else if (!bodyOK) {
      status = 400;
    }
    if (status == 200) {
      ++byEndpoint[rec.endpoint];
      if (fileIndex) {
        const fileEntry& f = files.files[*fileIndex];
        rec.file = f.id;
        ++byFile[f.id][static_cast<std::size_t>(*ep)];
        const int r = pickRule(*fileIndex, *ep);
        if (r >= 0) rule = &f.faults[static_cast<std::size_t>(r)];
      }
    }
    rec.status = rule != nullptr && rule->status != 0 ? rule->status : status;
    if (log.size() < maxLog) log.push_back(rec);
  }

  if (status == 401) {
    return sendText(c, 401, jsonHeaders, envelope(401, "签名无效"), nullptr,
                    keepAlive);
  }
  if (status != 200) {
    return sendText(c, status, jsonHeaders, envelope(status, "请求无效"),
                    nullptr, keepAlive);
  }
  if (!fileIndex) {
    return sendText(c, 200, jsonHeaders, envelope(404, "文件不存在"), nullptr,
                    keepAlive);
  }
  const fileEntry& f = files.files[*fileIndex];

  if (rule != nullptr && (rule->body || rule->status != 0)) {
    headerList h =
        rule->headers.value_or(rule->body ? jsonHeaders : headerList{});
    if (!rule->location.empty()) h.emplace_back("Location", rule->location);
    return sendText(c, rule->status != 0 ? rule->status : 200, h,
                    rule->body.value_or(""), rule, keepAlive);
  }

  if (*ep == endpoint::metadata) {
    const std::string reply =
        f.metadata ? *f.metadata
                   : "{\"code\":0,\"data\":{\"file_size\":" +
                         std::to_string(f.data.size) +
                         ",\"chunk_size\":" + std::to_string(f.chunkSize) +
                         ",\"file_key\":" + jsonText(f.key) + "}}";
    return sendText(c, 200, jsonHeaders, reply, rule, keepAlive);
  }

  std::int64_t start = 0;
  std::int64_t end = f.data.size;
  if (*ep == endpoint::chunk) {
    const auto s = body.FindMember("start_pos");
    const auto e = body.FindMember("end_pos");
    const bool rangeOK = s != body.MemberEnd() && e != body.MemberEnd() &&
                         s->value.IsInt64() && e->value.IsInt64() &&
                         s->value.GetInt64() >= 0 &&
                         s->value.GetInt64() < e->value.GetInt64() &&
                         e->value.GetInt64() <= f.data.size;
    if (!rangeOK) {
      return sendText(c, 200, jsonHeaders, envelope(400, "分片范围无效"),
                      nullptr, keepAlive);
    }
    start = s->value.GetInt64();
    end = e->value.GetInt64();
  }
  headerList h;
  if (!f.contentType.empty()) h.emplace_back("Content-Type", f.contentType);
  if (!f.disposition.empty())
    h.emplace_back("Content-Disposition", f.disposition);
  std::FILE* in = nullptr;
  if (!f.data.file.empty()) {
    in = std::fopen(f.data.file.c_str(), "rb");
    if (in == nullptr) {
      return sendText(c, 500, jsonHeaders, envelope(500, "读取文件失败"),
                      nullptr, keepAlive);
    }
  }
  const bool more = sendReply(
      c, 200, h, end - start,
      [&](std::int64_t off, char* out, std::size_t n) {
        if (f.data.seed) {
          seededBytes(*f.data.seed, start + off, out, n);
        } else if (in != nullptr) {
          if (::fseeko(in, start + off, SEEK_SET) != 0 ||
              std::fread(out, 1, n, in) != n) {
            std::fill_n(out, n, '\0');
          }
        } else {
          f.data.text.copy(out, n, static_cast<std::size_t>(start + off));
        }
      },
      rule, keepAlive);
  if (in != nullptr) std::fclose(in);
  return more;
}

std::string server::statsJSON() {
  std::lock_guard lock(mu);
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("connections");
  w.Int64(connections);
  w.Key("requests");
  w.Int64(requests);
  w.Key("rejected");
  w.Int64(rejected);
  w.Key("proxied");
  w.Int64(proxied);
  w.Key("endpoints");
  w.StartObject();
  for (const char* e : {"metadata", "whole", "chunk"}) {
    w.Key(e);
    const auto it = byEndpoint.find(e);
    w.Int64(it == byEndpoint.end() ? 0 : it->second);
  }
  w.EndObject();
  w.Key("files");
  w.StartObject();
  for (const auto& [id, counts] : byFile) {
    w.Key(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
    w.StartObject();
    w.Key("metadata");
    w.Int64(counts[0]);
    w.Key("whole");
    w.Int64(counts[1]);
    w.Key("chunk");
    w.Int64(counts[2]);
    w.EndObject();
  }
  w.EndObject();
  w.Key("log");
  w.StartArray();
  for (const requestRecord& r : log) {
    w.StartObject();
    w.Key("endpoint");
    w.String(r.endpoint.c_str(),
             static_cast<rapidjson::SizeType>(r.endpoint.size()));
    w.Key("file");
    w.String(r.file.c_str(), static_cast<rapidjson::SizeType>(r.file.size()));
    w.Key("status");
    w.Int(r.status);
    w.Key("body");
    w.String(r.body.c_str(), static_cast<rapidjson::SizeType>(r.body.size()));
    w.Key("headers");
    w.StartArray();
    for (const auto& [name, value] : r.headers) {
      w.StartArray();
      w.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
      w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
      w.EndArray();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

void server::reset() {
  std::lock_guard lock(mu);
  connections = requests = rejected = proxied = 0;
  byEndpoint.clear();
  byFile.clear();
  log.clear();
  for (auto& hits : ruleHits) std::fill(hits.begin(), hits.end(), 0);
}

}  // namespace quillsum::standin
