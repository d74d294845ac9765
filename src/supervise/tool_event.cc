/*
 * Turns one row event from the tool's channel into a rowOutcome that can be counted, whatever the
 * event holds. readRowEvent reads each member with a fallback and raises negative amounts to zero.
 * A failure's kind goes through metricsKind first, and the cleaned name is what is stored and
 * looked up.
 */
#include "supervise/tool_event.h"

namespace quillsum::supervise {

rowOutcome readRowEvent(const channelMessage& ev) {
  rowOutcome r;
  const std::string outcome = ev.textMember("outcome").value_or("");
  if (outcome == "updated") {
    r.result = rowOutcome::outcome::updated;
  } else if (outcome == "skipped") {
    r.result = rowOutcome::outcome::skipped;
  } else if (outcome == "failed") {
    r.result = rowOutcome::outcome::failed;
  } else if (outcome == "listed") {
    r.result = rowOutcome::outcome::listed;
  }
  r.bytes = std::max<std::int64_t>(0, ev.integerMember("bytes").value_or(0));
  r.attempts =
      std::max<std::int64_t>(0, ev.integerMember("attempts").value_or(0));
  r.downloadSeconds =
      std::max(0.0, ev.numberMember("download_seconds").value_or(0));
  r.updateSeconds = std::max(0.0, ev.numberMember("update_seconds").value_or(0));
  if (r.result == rowOutcome::outcome::failed) {
    // No failure object, or a kind that is not text, gives "other"; text that metricsKind refuses
    // gives "invalid".
    const std::optional<channelMessage> f = ev.objectMember("failure");
    r.kindName = metricsKind(
        f ? f->textMember("kind").value_or("other") : std::string("other"));
    r.kind = failureKindNamed(r.kindName);
    r.systemic = f && f->booleanMember("systemic").value_or(false);
    r.endpoint = f ? f->textMember("endpoint").value_or("") : "";
  }
  return r;
}

std::string metricsKind(std::string_view name) {
  if (name.empty() || name.size() > 40) return "invalid";
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return "invalid";
    }
  }
  return std::string(name);
}

}  // namespace quillsum::supervise
