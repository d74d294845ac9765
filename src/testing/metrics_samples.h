#pragma once

#include <map>
#include <string>

namespace quillsum::testing {

// The samples of a metrics file in the text format: "name{labels}" → value.
// Comment lines are skipped; a file that cannot be read gives none.
std::map<std::string, double> readMetrics(const std::string& path);

}  // namespace quillsum::testing
