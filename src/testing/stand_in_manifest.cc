/*
 * Joins the entries, unchecked, into one JSON text: entries {} and {} give {"files":[{},{}]}, and
 * none gives {"files":[]}.
 */
#include "testing/stand_in_manifest.h"

namespace quillsum::testing {

std::string manifestOf(const std::vector<std::string>& entries) {
  std::string out = R"({"files":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",";
    out += entries[i];
  }
  return out + "]}";
}

}  // namespace quillsum::testing
