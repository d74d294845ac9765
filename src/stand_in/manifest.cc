/*
 * Turns the JSON manifest into the structs that requests are answered from, and generates seeded
 * content. loadManifest hands each element of "files" to parseFile, which hands each element of
 * "faults" to parseRule. The first error travels back up through the results, so a caller gets a
 * complete manifest or none. seededBytes is separate from loading: it computes bytes from a seed
 * and an offset when they are wanted, so a large file costs no memory.
 */
#include "stand_in/manifest.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/format.h"
#include "stand_in/json_members.h"

namespace quillsum::standin {

namespace {

using value = rapidjson::Value;

// Members that are absent keep values that change nothing: 0 for the status, length and delay,
// unset for the optionals.
result<faultRule> parseRule(const value& v) {
  if (!v.IsObject()) return fail("a fault must be an object");
  faultRule r;
  const std::string scope = memberText(v, "endpoint");
  const std::optional<endpointSet> where = endpointsNamed(scope);
  if (!where) return fail(fmt::format("unknown endpoint {}", quote(scope)));
  r.where = *where;
  r.times = memberInteger(v, "times");
  r.status = static_cast<int>(memberInteger(v, "status").value_or(0));
  r.location = memberText(v, "location");
  // Presence is tested apart from the text, because an empty body still counts as a reply of its
  // own in replacesReply.
  if (v.HasMember("body")) r.body = memberText(v, "body");
  if (const auto it = v.FindMember("headers"); it != v.MemberEnd()) {
    if (!it->value.IsArray()) return fail("headers must be [[name, value]...]");
    // Set before the loop so that an empty array stays distinct from a missing member: it means no
    // headers, not the default ones.
    r.headers.emplace();
    for (const value& h : it->value.GetArray()) {
      if (!h.IsArray() || h.Size() != 2 || !h[0].IsString() ||
          !h[1].IsString()) {
        return fail("headers must be [[name, value]...]");
      }
      r.headers->emplace_back(h[0].GetString(), h[1].GetString());
    }
  }
  r.lengthDelta = memberInteger(v, "length_delta").value_or(0);
  r.cutAfter = memberInteger(v, "cut_after");
  r.delayMs = memberInteger(v, "delay_ms").value_or(0);
  r.delayAfter = memberInteger(v, "delay_after");
  return r;
}

result<fileEntry> parseFile(const value& v) {
  if (!v.IsObject()) return fail("a file must be an object");
  fileEntry f;
  f.bucket = memberText(v, "bucket");
  f.zone = memberText(v, "zone");
  f.path = memberText(v, "path");
  f.name = memberText(v, "name");
  f.key = memberText(v, "key");
  // Falls back to the name, so the statistics and the error messages below have something to call
  // the file.
  f.id = v.HasMember("id") ? memberText(v, "id") : f.name;
  // 4 << 20 is 4194304 bytes, or 4 MiB.
  f.chunkSize = memberInteger(v, "chunk_size").value_or(4 << 20);
  // The reply is given as a JSON string holding the raw text; an object written here directly
  // would read as "".
  if (v.HasMember("metadata")) f.metadata = memberText(v, "metadata");
  if (v.HasMember("content_type"))
    f.contentType = memberText(v, "content_type");
  f.disposition = memberText(v, "disposition");
  const auto c = v.FindMember("content");
  if (c == v.MemberEnd() || !c->value.IsObject()) {
    return fail(fmt::format("file {}: content missing", quote(f.id)));
  }
  // The first kind present wins, in the order text, file, seed with size.
  if (c->value.HasMember("text")) {
    f.data.text = memberText(c->value, "text");
    // Counts bytes after JSON unescaping, not characters: "é" in UTF-8 gives 2.
    f.data.size = static_cast<std::int64_t>(f.data.text.size());
  } else if (c->value.HasMember("file")) {
    f.data.file = memberText(c->value, "file");
    struct stat st {};
    if (::stat(f.data.file.c_str(), &st) != 0) {
      return fail(fmt::format("file {}: cannot stat {}", quote(f.id),
                              quote(f.data.file)));
    }
    // The size is fixed at load time, and later replies and range checks use it without another
    // stat.
    f.data.size = st.st_size;
  } else {
    const auto seed = memberInteger(c->value, "seed");
    const auto size = memberInteger(c->value, "size");
    if (!seed || !size || *size < 0) {
      return fail(fmt::format("file {}: content needs text, file or seed+size",
                              quote(f.id)));
    }
    // A negative seed wraps modulo 2^64, so -1 becomes the largest 64-bit value; a negative size
    // was refused above.
    f.data.seed = static_cast<std::uint64_t>(*seed);
    f.data.size = *size;
  }
  if (const auto it = v.FindMember("faults"); it != v.MemberEnd()) {
    if (!it->value.IsArray()) return fail("faults must be an array");
    for (const value& r : it->value.GetArray()) {
      auto rule = parseRule(r);
      if (!rule) return fail(rule.error());
      f.faults.push_back(std::move(*rule));
    }
  }
  return f;
}

}  // namespace

result<manifest> loadManifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", quote(path)));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError()) {
    return fail(fmt::format("{}: {} at offset {}", path,
                            rapidjson::GetParseError_En(doc.GetParseError()),
                            doc.GetErrorOffset()));
  }
  // The order matters: RapidJSON requires an object for HasMember, and an existing member for the
  // lookup by name.
  if (!doc.IsObject() || !doc.HasMember("files") || !doc["files"].IsArray()) {
    return fail(fmt::format("{}: want {{\"files\": [...]}}", path));
  }
  // Strings are copied out of doc, so m stays valid once doc is destroyed.
  manifest m;
  for (const value& v : doc["files"].GetArray()) {
    auto f = parseFile(v);
    if (!f) return fail(f.error());
    m.files.push_back(std::move(*f));
  }
  return m;
}

// Splits the range into 8-byte words and computes each from its index. For offset 13 and n 10,
// word is 1 and skip is 5: bytes 5 to 7 of word 1 come first, then bytes 0 to 6 of word 2.
void seededBytes(std::uint64_t seed, std::int64_t offset, char* out,
                 std::size_t n) {
  // splitmix64 of (seed, word index): any range can be made on its own.
  auto word = static_cast<std::uint64_t>(offset) / 8;
  std::size_t skip = static_cast<std::size_t>(offset % 8);
  std::size_t done = 0;
  while (done < n) {
    // The + 1 keeps seed 0 at word 0 from mixing a plain zero, which would give eight zero bytes.
    std::uint64_t z = seed + (word + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    if (skip == 0 && n - done >= 8) {
      for (int b = 0; b < 8; ++b) {
        // Lowest byte first by shifting, so the content is the same on hosts of either byte order.
        out[done + static_cast<std::size_t>(b)] =
            static_cast<char>((z >> (8 * b)) & 0xFF);
      }
      done += 8;
      ++word;
      continue;
    }
    // Handles a word used in part: the first when the offset is not a multiple of 8, or the last
    // when fewer than 8 bytes remain.
    for (std::size_t b = skip; b < 8 && done < n; ++b) {
      out[done++] = static_cast<char>((z >> (8 * b)) & 0xFF);
    }
    skip = 0;
    ++word;
  }
}

}  // namespace quillsum::standin
