#pragma once

#include "common/context.h"
#include "common/error.h"
#include "main/config.h"

namespace quillsum {

// One complete backfill: database, table check, HTTP client, pipeline.
// Everything it opens is released before it returns, on every path.
[[nodiscard]] result<void> run(const context& ctx, const config& cfg);

// The start event: the settings that matter to a reader of the run, never
// a secret. Nothing while no supervisor listens.
void sendStartEvent(const config& cfg);

}  // namespace quillsum
