#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/channel.h"
#include "common/error.h"
#include "common/firmware.h"
#include "main/supervisor_channel.h"

namespace quillsum {

// The tool's events to its supervisor, one channel line each. Every
// function does nothing (and builds nothing) while no channel is installed,
// which is how an unsupervised run goes. The members, beyond "v" and
// "type":
//   start    version, pid, owner_id, workers, batch_size, dry_run
//            (sendStartEvent in main/run.h, which knows the settings)
//   page     rows (in this page), cursor (its last id), found (candidates
//            paged so far)
//   row      id, outcome ("updated", "skipped", "failed", "listed"),
//            attempts, bytes, download_seconds, update_seconds; for
//            "failed" also stage ("download" or "update") and failure
//            (the object failureMembers writes)
//   summary  dry_run, found, updated, failed, skipped
//   stop     status (the tool's exit status), ending ("done",
//            "rows_failed", "canceled", "error"), dropped (events lost
//            before this one)
// Safe for concurrent use.

// Makes ch (or nothing) the channel events go to; the caller keeps it
// alive until it installs nothing again. Not while events are being sent.
void installEventChannel(supervisorChannel* ch);
// True while a channel is installed: whether an event is worth building.
bool eventsWanted();
// Sends one event built by the caller (a type of its own, say).
void sendEvent(const channelObject& event);

// A row as the pipeline saw it through.
struct rowEvent {
  std::int64_t ID = 0;
  std::string_view outcome{};
  int attempts = 0;
  std::int64_t bytes = 0;
  double downloadSeconds = 0, updateSeconds = 0;
  std::string_view stage{};                 // failed rows only
  const error* failure = nullptr;           // failed rows only
};
void sendRowEvent(const rowEvent& row);

void sendPageEvent(std::int64_t rows, std::int64_t cursor, std::int64_t found);
void sendSummaryEvent(bool dryRun, std::int64_t found, std::int64_t updated,
                      std::int64_t failed, std::int64_t skipped);
// status: the exit status the tool is about to end with; e: why it failed,
// when it did.
void sendStopEvent(int status, const error* e);

// The failure object of a row event: kind (failureKindName), systemic, and
// those of endpoint, http_status, business_code and library_code that are
// known. Nothing classified it: kind "other", not systemic.
std::string failureMembers(const error& e);

}  // namespace quillsum
