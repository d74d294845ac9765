/*
 * Scans the endpoints table by exact path or by scope, so a new row there is found without a
 * change here.
 */
#include "stand_in/endpoints.h"

namespace quillsum::standin {

std::optional<std::size_t> endpointAt(std::string_view path) {
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (endpoints[i].path == path) return i;
  }
  return std::nullopt;
}

std::optional<endpointSet> endpointsNamed(std::string_view scope) {
  endpointSet s;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    // Scope "download" sets bits 1 and 2, "chunk" only bit 2.
    const bool named = scope.empty() || scope == "any" ||
                       (scope == "download" && endpoints[i].download) ||
                       scope == endpoints[i].name;
    s.set(i, named);
  }
  if (s.none()) return std::nullopt;
  return s;
}

}  // namespace quillsum::standin
