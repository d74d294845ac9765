#pragma once

#include "common/context.h"
#include "common/error.h"
#include "common/pacer.h"
#include "main/config.h"

namespace quillsum {

// One complete backfill: database, table check, HTTP client, pipeline.
// Everything it opens is released before it returns, on every path. A
// paced run (pace, when the supervisor paces it) has every row wait for it
// before it starts and every body byte pass its byte cap.
[[nodiscard]] result<void> run(const context& ctx, const config& cfg,
                               pacer* pace = nullptr);

// The start event: the settings that matter to a reader of the run, never
// a secret. Nothing while no supervisor listens.
void sendStartEvent(const config& cfg);

}  // namespace quillsum
