#include "supervise/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "common/unique_fd.h"

namespace quillsum::supervise {

namespace {

void family(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A label value as the exposition format escapes it.
std::string labelValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string systemText(int errnum) {
  char buf[256];
  return ::strerror_r(errnum, buf, sizeof buf);
}

}  // namespace

std::string renderMetrics(const runMetrics& m) {
  std::string out;
  const std::string owner =
      m.ownerID ? fmt::format("owner_id=\"{}\"", labelValue(*m.ownerID)) : "";
  // "name{labels} value", the owner's label after any of the sample's own.
  const auto sample = [&](std::string_view name, std::string_view labels,
                          auto value) {
    std::string all(labels);
    if (!owner.empty()) all += all.empty() ? owner : "," + owner;
    if (all.empty()) {
      out += fmt::format("{} {}\n", name, value);
    } else {
      out += fmt::format("{}{{{}}} {}\n", name, all, value);
    }
  };
  if (m.candidates) {
    family(out, "quillsum_candidates", "gauge",
           "Rows lacking a digest when the run started (dry-run count or the "
           "summary).");
    sample("quillsum_candidates", "", *m.candidates);
  }
  family(out, "quillsum_rows_total", "counter",
         "Rows handled, by outcome (listed: dry run).");
  for (const auto& [outcome, n] :
       {std::pair<std::string_view, std::int64_t>{"updated", m.updated},
        {"skipped", m.skipped},
        {"failed", m.failed},
        {"listed", m.listed}}) {
    sample("quillsum_rows_total", fmt::format("outcome=\"{}\"", outcome), n);
  }
  family(out, "quillsum_bytes_hashed_total", "counter",
         "Bytes of the files whose digests were written.");
  sample("quillsum_bytes_hashed_total", "", m.bytesHashed);
  family(out, "quillsum_start_time_seconds", "gauge",
         "When the supervised run started, in seconds since 1970.");
  sample("quillsum_start_time_seconds", "", fmt::format("{:.3f}", m.startTime));
  if (m.endTime) {
    family(out, "quillsum_end_time_seconds", "gauge",
           "When the supervised run ended, in seconds since 1970.");
    sample("quillsum_end_time_seconds", "", fmt::format("{:.3f}", *m.endTime));
  }
  if (m.exitStatus) {
    family(out, "quillsum_exit_status", "gauge",
           "The supervisor's exit status: 0 all handled, 1 rows failed, 2 "
           "could not start or read rows, 3 breaker, 4 signal.");
    sample("quillsum_exit_status", "", *m.exitStatus);
  }
  family(out, "quillsum_breaker_tripped", "gauge",
         "1 when the breaker stopped the run.");
  sample("quillsum_breaker_tripped", "", m.breakerTripped ? 1 : 0);
  family(out, "quillsum_breaker_rows", "gauge",
         "Consecutive systemic failures that trip the breaker; 0 is off.");
  sample("quillsum_breaker_rows", "", m.breakerRows);
  if (!m.throttles.empty()) {
    family(out, "quillsum_throttled", "gauge",
           "1 while that reason holds the run back (pause_file, replica_lag: "
           "no new row starts) or slows it (a cap in force).");
    for (const runMetrics::throttle& t : m.throttles) {
      sample("quillsum_throttled",
             fmt::format("reason=\"{}\"", labelValue(t.reason)), t.on ? 1 : 0);
    }
    family(out, "quillsum_throttled_seconds_total", "counter",
           "Seconds that reason has held the run back or slowed it.");
    for (const runMetrics::throttle& t : m.throttles) {
      sample("quillsum_throttled_seconds_total",
             fmt::format("reason=\"{}\"", labelValue(t.reason)),
             fmt::format("{:.3f}", t.seconds));
    }
  }
  if (!m.replicaLags.empty()) {
    family(out, "quillsum_replica_lag_seconds", "gauge",
           "The replica's lag as its replication status gives it; NaN while "
           "it gives none (a replication thread stopped, unreachable).");
    for (const auto& [replica, lag] : m.replicaLags) {
      sample("quillsum_replica_lag_seconds",
             fmt::format("replica=\"{}\"", labelValue(replica)),
             lag ? fmt::format("{}", *lag) : std::string("NaN"));
    }
  }
  family(out, "quillsum_running", "gauge", "1 while the run goes on.");
  sample("quillsum_running", "", m.running ? 1 : 0);
  return out;
}

result<void> replaceFile(const std::string& path, const std::string& text) {
  const std::string temp = fmt::format("{}.tmp.{}", path, ::getpid());
  uniqueFd fd(::open(temp.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     0644));
  if (!fd) return fail(fmt::format("{}: {}", temp, systemText(errno)));
  auto failHere = [&](int errnum) -> result<void> {
    ::unlink(temp.c_str());
    return fail(fmt::format("{}: {}", temp, systemText(errnum)));
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failHere(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return failHere(errno);
  return {};
}

}  // namespace quillsum::supervise
