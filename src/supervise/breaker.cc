#include "supervise/breaker.h"

namespace quillsum::supervise {

bool breaker::failed(const std::optional<systemicCause>& cause) {
  if (!cause) {
    succeeded();
    return false;
  }
  if (current == cause) {
    ++streak;
  } else {
    current = cause;
    streak = 1;
  }
  if (rows == 0 || tripped() || streak < rows) return false;
  trippedOn = cause;
  return true;
}

}  // namespace quillsum::supervise
