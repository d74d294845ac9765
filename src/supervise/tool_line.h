#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillsum::supervise {

// What one line of the tool's standard error says, as far as supervising a
// run needs to know. Lines are read, never changed: the tool's own texts are
// the contract, so a line that matches none of them is `other`.
enum class lineKind {
  other,
  candidate,     // "候选 id=N" (dry run)
  updated,       // "完成 id=N bytes=N"
  skipped,       // "跳过 id=N …"
  hashFailed,    // "失败 id=N 下载/计算: CAUSE"
  updateFailed,  // "失败 id=N 回填: CAUSE"
  summary,       // "汇总 dry_run=… 候选=N 已更新=N 失败=N 跳过=N"
  stop,          // "停止: TEXT", the last line of a run that failed
};

// The counts of the summary line, as the tool printed them.
struct summaryCounts {
  bool dryRun = false;
  std::int64_t found = 0, updated = 0, failed = 0, skipped = 0;
};

struct toolLine {
  lineKind kind = lineKind::other;
  std::int64_t bytes = 0;  // updated: the file's size
  std::string cause;       // hashFailed, updateFailed: the error; stop: text
  summaryCounts summary;   // summary
};

// Reads one line without its newline. The line starts with the tool's
// "YYYY/MM/DD HH:MM:SS " time stamp; a line without one is `other`.
toolLine readToolLine(std::string_view line);

// The failures that say nothing about the row and everything about the way
// to the platform: every further row will fail the same way until someone
// fixes the keys, the address, the certificate or the network.
enum class systemicKind {
  authentication,  // HTTP 401/403, or the platform's code 401/403
  connection,      // refused, reset, closed before any reply
  tls,             // handshake failure or time-out, certificate refused
  nameResolution,  // the platform's or the proxy's name does not resolve
  timeout,         // the request time limit, at one endpoint URL
};

struct systemicCause {
  systemicKind kind;
  // Two failures are of the same kind only with the same key: the URL for a
  // time-out (one slow endpoint is not another), empty otherwise.
  std::string key;
  bool operator==(const systemicCause&) const = default;
};

// What a failed row's cause says; nullopt for a cause that belongs to the
// row (a missing file, a length mismatch, a business error) or that says
// nothing (cancellation, see isCancellation).
std::optional<systemicCause> classifyCause(std::string_view cause);

// The cause of rows cut short because the run is being stopped.
bool isCancellation(std::string_view cause);

// How a systemic kind reads in the supervisor's own messages.
std::string_view kindText(systemicKind kind);

}  // namespace quillsum::supervise
