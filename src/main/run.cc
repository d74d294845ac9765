#include "main/run.h"

namespace quillsum {

// Placeholder until the pipeline is wired in.
result<void> run(const context&, const config&) {
  return fail("尚未实现");
}

}  // namespace quillsum
