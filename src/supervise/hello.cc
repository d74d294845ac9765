#include "supervise/hello.h"

#include "common/channel.h"
#include "common/version.h"
#include "supervise/pacing.h"

namespace quillsum::supervise {

std::string helloLine(const options& opts, const paceSettings* pace) {
  (void)opts;  // no setting travels in it yet
  channelObject hello("hello");
  hello.text("supervisor_version", programVersion());
  if (pace != nullptr) hello.raw("pace", pacing::paceMember(*pace));
  return hello.line();
}

}  // namespace quillsum::supervise
