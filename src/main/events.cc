/*
 * Turns what the run reports into channel lines and hands them to the one installed channel. The
 * state shared by all the functions is a single atomic pointer: the row, page, summary and stop
 * senders test it first and return before building anything when it is null, and sendEvent loads
 * it again for the send itself. Those four also swallow whatever building or sending throws, so a
 * lost event never ends the run.
 */
#include "main/events.h"

#include <atomic>

namespace quillsum {

namespace {

// The atomic covers the pointer alone, not the life of the channel behind it.
std::atomic<supervisorChannel*> installed{nullptr};

}  // namespace

void installEventChannel(supervisorChannel* ch) { installed.store(ch); }

bool eventsWanted() { return installed.load() != nullptr; }

void sendEvent(const channelObject& event) {
  // One load into a local, so that the test and the call use the same pointer even if null is
  // stored in between.
  if (supervisorChannel* ch = installed.load()) ch->send(event.line());
}

std::string failureMembers(const error& e) {
  const failureInfo* f = e.failure();
  const failureInfo none;
  if (f == nullptr) f = &none;
  channelObject o = channelObject::nested();
  o.text("kind", failureKindName(f->kind)).boolean("systemic", f->systemic);
  // Unknown details are left out rather than written as "" or 0: a failure with only httpStatus
  // 404 gives kind, systemic and http_status.
  if (!f->endpoint.empty()) o.text("endpoint", f->endpoint);
  if (f->httpStatus != 0) o.integer("http_status", f->httpStatus);
  if (!f->businessCode.empty()) o.text("business_code", f->businessCode);
  if (f->libraryCode != 0) o.integer("library_code", f->libraryCode);
  return o.object();
}

void sendRowEvent(const rowEvent& row) {
  if (!eventsWanted()) return;
  try {
    channelObject o("row");
    o.integer("id", row.ID)
        .text("outcome", row.outcome)
        .integer("attempts", row.attempts)
        .integer("bytes", row.bytes)
        .number("download_seconds", row.downloadSeconds)
        .number("update_seconds", row.updateSeconds);
    // The stage goes out only together with a failure; without one, whatever row.stage holds is
    // ignored.
    if (row.failure != nullptr) {
      o.text("stage", row.stage).raw("failure", failureMembers(*row.failure));
    }
    sendEvent(o);
  } catch (...) {
    // Short of memory for the event: the run matters, the event does not.
  }
}

void sendPageEvent(std::int64_t rows, std::int64_t cursor, std::int64_t found) {
  if (!eventsWanted()) return;
  try {
    sendEvent(channelObject("page")
                  .integer("rows", rows)
                  .integer("cursor", cursor)
                  .integer("found", found));
  } catch (...) {
  }
}

void sendSummaryEvent(bool dryRun, std::int64_t found, std::int64_t updated,
                      std::int64_t failed, std::int64_t skipped) {
  if (!eventsWanted()) return;
  try {
    sendEvent(channelObject("summary")
                  .boolean("dry_run", dryRun)
                  .integer("found", found)
                  .integer("updated", updated)
                  .integer("failed", failed)
                  .integer("skipped", skipped));
  } catch (...) {
  }
}

void sendStopEvent(int status, const error* e) {
  // Loaded here, not just tested, because the dropped count below is read from the channel itself.
  supervisorChannel* ch = installed.load();
  if (ch == nullptr) return;
  try {
    std::string_view ending = "done";
    if (e != nullptr) {
      // Cancellation is tested first, so an error that matches both kinds ends as "canceled".
      ending = e->is(errorKind::canceled)     ? "canceled"
               : e->is(errorKind::rowsFailed) ? "rows_failed"
                                              : "error";
    }
    sendEvent(channelObject("stop")
                  .integer("status", status)
                  .text("ending", ending)
                  .integer("dropped", ch->dropped()));
  } catch (...) {
  }
}

}  // namespace quillsum
