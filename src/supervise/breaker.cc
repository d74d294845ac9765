/*
 * Turns the causes of failed rows into a single trip: equal causes in a row lengthen a streak, and
 * the streak that reaches the limit records its cause.
 */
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
  // A trip is reported once: with a limit of 3, four equal causes return false, false, true,
  // false.
  if (rows == 0 || tripped() || streak < rows) return false;
  trippedOn = cause;
  return true;
}

}  // namespace quillsum::supervise

namespace quillsum::supervise {

std::string_view kindText(failureKind kind) {
  switch (kind) {
    case failureKind::authentication:
      return "平台拒绝认证";
    case failureKind::connection:
      return "连接被拒绝或中断";
    case failureKind::tls:
      return "TLS 失败";
    case failureKind::nameResolution:
      return "域名解析失败";
    case failureKind::proxy:
      return "代理拒绝";
    case failureKind::timeout:
      return "同一地址请求超时";
    case failureKind::gateway:
      return "同一地址网关故障";
    default:
      return "系统性故障";
  }
}

}  // namespace quillsum::supervise
