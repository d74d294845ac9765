#pragma once

#include <string>
#include <vector>

namespace quillsum::testing {

// The stand-in's manifest holding these file entries (each a JSON object;
// see src/stand_in/README.md for their members).
std::string manifestOf(const std::vector<std::string>& entries);

}  // namespace quillsum::testing
