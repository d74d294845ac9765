/*
 * Turns the JSON value at the front of a buffer into a metadataReply. decodeMetadata finds where
 * the value ends, takes the code from the top-level members and passes each "data" object to
 * applyData, which writes into the same reply, so repeated objects merge. An error, an unfinished
 * value (nullopt) and a reply stay three separate outcomes. Negative sizes and odd codes pass
 * through unjudged.
 */
#include "download/metadata.h"

#include "common/ascii.h"
#include "common/format.h"
#include "common/json_scan.h"

namespace quillsum::download {

namespace {

error wrongKind(std::string_view raw, std::string_view field,
                std::string_view want) {
  const jsonKind k = kindOf(raw);
  std::string shown(kindName(k));
  if (k == jsonKind::number) {
    // Appended piece by piece: `" " + std::string(raw)` inserts at the front,
    // which GCC 12 at -O3 reports as a false overlapping copy.
    shown += ' ';
    shown += raw;
  }
  return error::make(fmt::format("json: cannot unmarshal {} into {} of type {}",
                                 shown, field, want));
}

// Applies one "data" object on top of what earlier ones gave.
result<void> applyData(std::string_view raw, metadataReply& out) {
  // Members with other names are skipped, whatever their kind.
  for (const jsonMember& m : objectMembers(raw)) {
    const jsonKind k = kindOf(m.raw);
    if (sameName(m.name, "file_size") || sameName(m.name, "chunk_size")) {
      const bool size = sameName(m.name, "file_size");
      if (k == jsonKind::null) {
        // A null pointer field is cleared; a plain integer keeps its value.
        if (size) out.fileSize.reset();
        continue;
      }
      // Text such as "3" stops at the kind test; 3.0 and 9223372036854775808 are numbers but not
      // int64 values, so they end in the same error.
      const auto v = k == jsonKind::number ? integerValue(m.raw) : std::nullopt;
      if (!v) {
        return fail(wrongKind(
            m.raw, size ? "data.file_size" : "data.chunk_size", "int64"));
      }
      if (size) {
        out.fileSize = *v;
      } else {
        out.chunkSize = *v;
      }
    } else if (sameName(m.name, "file_key")) {
      if (k == jsonKind::null) continue;
      if (k != jsonKind::text)
        return fail(wrongKind(m.raw, "data.file_key", "string"));
      out.fileKey = decodeText(m.raw);
    }
  }
  return {};
}

}  // namespace

result<std::optional<metadataReply>> decodeMetadata(std::string_view bytes,
                                                    bool atEOF) {
  const scanResult sc = scanValue(bytes, 0, atEOF);
  if (sc.status == scanStatus::incomplete) return std::nullopt;
  if (sc.status == scanStatus::invalid) return fail(sc.message);
  const std::string_view raw = trimLeft(bytes.substr(0, sc.end), jsonBlanks);
  metadataReply out;
  const jsonKind k = kindOf(raw);
  // A bare null counts as an empty reply, not as an error.
  if (k == jsonKind::null) return out;
  if (k != jsonKind::object)
    return fail(wrongKind(raw, "metadata reply", "object"));
  const std::vector<jsonMember> members = objectMembers(raw);
  // Kept undecoded, quotes included, so 0, "0" and "00" stay distinct.
  if (const auto code = lastMember(members, "code")) out.code = *code;
  for (const jsonMember& m : members) {
    if (!sameName(m.name, "data")) continue;
    const jsonKind dk = kindOf(m.raw);
    if (dk == jsonKind::null) {
      // Null undoes earlier "data" objects: after {"chunk_size":8} and then null, chunkSize is 0
      // again.
      out.fileSize.reset();
      out.chunkSize = 0;
      out.fileKey.clear();
      continue;
    }
    if (dk != jsonKind::object) return fail(wrongKind(m.raw, "data", "object"));
    auto applied = applyData(m.raw, out);
    if (!applied) return fail(applied.error());
  }
  return out;
}

}  // namespace quillsum::download
