#pragma once

#include "supervise/options.h"

namespace quillsum::supervise {

// The supervisor's exit statuses, one per kind of ending an alert tells
// apart.
inline constexpr int statusDone = 0;        // every candidate handled
inline constexpr int statusRowsFailed = 1;  // the run ended, rows failed
// The run could not start or could not read its rows: settings, database,
// table, a tool that cannot be started.
inline constexpr int statusCannotRun = 2;
inline constexpr int statusBreaker = 3;  // the breaker stopped the run
inline constexpr int statusSignal = 4;   // SIGINT, SIGTERM or SIGHUP
// The tool was killed by a signal that neither we nor anyone through us
// sent (the out-of-memory killer, a kill -9 of the tool alone, a crash).
inline constexpr int statusKilled = 5;
inline constexpr int statusDeadline = 6;  // --deadline stopped the run
// The run ended with 0 or 1 but its last metrics were neither written nor
// pushed: the alerts cannot see how it ended.
inline constexpr int statusUnrecorded = 7;
inline constexpr int statusLocked = 75;  // EX_TEMPFAIL: another run holds it

// Takes the lock, counts the candidates if asked, runs the tool under
// watch and returns the exit status. Its own lines go to standard error
// (progress to standard output), each marked "监督: ".
int supervise(const options& opts);

}  // namespace quillsum::supervise
