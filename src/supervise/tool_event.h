#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/channel.h"
#include "common/failure.h"

namespace quillsum::supervise {

// A row event (main/events.h) as the supervisor uses it. Members it does
// not know are ignored; one that is missing or of the wrong type reads as
// its zero value, so that a row always counts once.
struct rowOutcome {
  enum class outcome { updated, skipped, failed, listed, unknown };
  outcome result = outcome::unknown;
  std::int64_t bytes = 0;
  std::int64_t attempts = 0;
  double downloadSeconds = 0, updateSeconds = 0;
  // failed rows: the kind's name as sent (metricsKind makes it a label),
  // the kind when this version knows it, and whether it is systemic.
  std::string kindName{};
  std::optional<failureKind> kind;
  bool systemic = false;
  std::string endpoint{};  // for kinds judged per endpoint
};

rowOutcome readRowEvent(const channelMessage& ev);

// A kind name fit for a metrics label: lower case ASCII letters, digits
// and underscores, at most 40 of them, as the tool writes them; anything
// else (a tool of another build gone wrong) as "invalid".
std::string metricsKind(std::string_view name);

}  // namespace quillsum::supervise
