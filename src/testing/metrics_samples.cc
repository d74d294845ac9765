/*
 * Turns a metrics file's sample lines into a map; when a name and label set repeats, the later
 * line's value replaces the earlier one.
 */
#include "testing/metrics_samples.h"

#include <cstdlib>
#include <fstream>

namespace quillsum::testing {

std::map<std::string, double> readMetrics(const std::string& path) {
  std::map<std::string, double> m;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Split at the last blank because label values may hold blanks: a{b="c d"} 5 gives the key
    // a{b="c d"} and the value 5.
    const std::size_t blank = line.rfind(' ');
    m[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
  }
  return m;
}

}  // namespace quillsum::testing
