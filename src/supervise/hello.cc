#include "supervise/hello.h"

#include "common/channel.h"
#include "common/version.h"

namespace quillsum::supervise {

std::string helloLine(const options& opts) {
  (void)opts;  // no setting travels in it yet
  channelObject hello("hello");
  hello.text("supervisor_version", programVersion());
  return hello.line();
}

}  // namespace quillsum::supervise
