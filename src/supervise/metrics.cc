/*
 * Collects row durations into histograms, renders a run's figures as Prometheus text and swaps
 * that text into a file. renderMetrics appends to one string in a fixed order: family writes a
 * metric's header, the sample lambda adds lines under it, and single does both for a metric with
 * one value. Label values that come from the run's data pass through labelValue first. replaceFile
 * knows nothing of the format and writes whatever text it is given.
 */
#include "supervise/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "common/format.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "supervise/note.h"

namespace quillsum::supervise {

namespace {

// Call this once for each metric name, before its samples: the format allows one HELP and one TYPE
// line a name and wants a name's samples kept together.
void family(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A label value as the exposition format escapes it, in valid UTF-8: the
// format allows nothing else, and one bad byte makes the whole file
// unreadable to the collector.
std::string labelValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    const char c = v[i];
    // A multi-byte character is copied whole or replaced as a whole, so the escapes below see only
    // ASCII and can't split one.
    if (static_cast<unsigned char>(c) >= 0x80) {
      const decodedRune d = decodeRune(v, i);
      out += d.valid ? v.substr(i, d.width) : "\uFFFD";
      i += d.width;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

}  // namespace

void histogram::observe(double seconds) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (seconds <= bounds[i]) ++atOrBelow[i];
  }
  ++count;
  sum += seconds;
}

std::string renderMetrics(const runMetrics& m) {
  std::string out;
  // Stays empty when there is no owner, which the sample lambda takes as no label to add.
  const std::string owner =
      m.ownerID ? fmt::format("owner_id=\"{}\"", labelValue(*m.ownerID)) : "";
  // "name{labels} value", the owner's label after any of the sample's own.
  const auto sample = [&](std::string_view name, std::string_view labels,
                          auto value) {
    std::string all(labels);
    // The comma goes in only after a label of the sample's own: outcome="failed" with owner 7
    // becomes outcome="failed",owner_id="7", and a sample without labels gets owner_id="7" alone.
    if (!owner.empty()) all += all.empty() ? owner : "," + owner;
    if (all.empty()) {
      out += fmt::format("{} {}\n", name, value);
    } else {
      // Doubled braces print as literal ones, so the three on each side are one literal brace and
      // the placeholder for the labels.
      out += fmt::format("{}{{{}}} {}\n", name, all, value);
    }
  };
  // A family of one sample without labels of its own.
  const auto single = [&](std::string_view name, std::string_view type,
                          std::string_view help, auto value) {
    family(out, name, type, help);
    sample(name, "", value);
  };
  // While the number is unknown the metric is left out, since a 0 would read as a run with nothing
  // to do.
  if (m.candidates) {
    single("quillsum_candidates", "gauge",
           "Rows lacking a digest when the run started (dry-run count or the "
           "summary).",
           *m.candidates);
  }
  family(out, "quillsum_rows_total", "counter",
         "Rows handled, by outcome (listed: dry run).");
  // All four outcomes are written even at 0, so each series exists from the first write on.
  for (const auto& [outcome, n] :
       {std::pair<std::string_view, std::int64_t>{"updated", m.updated},
        {"skipped", m.skipped},
        {"failed", m.failed},
        {"listed", m.listed}}) {
    sample("quillsum_rows_total", fmt::format("outcome=\"{}\"", outcome), n);
  }
  if (m.candidatesPaged) {
    single("quillsum_candidates_paged", "gauge",
           "Candidates the run has paged so far: a lower bound of the "
           "candidates while it goes on.",
           *m.candidatesPaged);
  }
  family(out, "quillsum_rows_failed_total", "counter",
         "Failed rows, by the kind of failure the tool gave.");
  if (m.failedByKind.empty()) {
    // A zero sample, so that rate() and alerts see the family from the
    // start.
    sample("quillsum_rows_failed_total", "kind=\"other\"", 0);
  }
  for (const auto& [kind, n] : m.failedByKind) {
    sample("quillsum_rows_failed_total",
           fmt::format("kind=\"{}\"", labelValue(kind)), n);
  }
  single("quillsum_attempts_total", "counter",
         "Download attempts, every row's (up to three a row).", m.attempts);
  // Holds pointers to the histograms in m, so the three share one loop without being copied.
  for (const auto& [name, help, h] :
       {std::tuple<std::string_view, std::string_view, const histogram*>{
            "quillsum_row_duration_seconds",
            "One row's whole time in the tool: download and update.",
            &m.rowSeconds},
        {"quillsum_row_download_seconds",
         "One row's download and digests, every attempt and wait included.",
         &m.downloadSeconds},
        {"quillsum_row_update_seconds", "One row's update in the database.",
         &m.updateSeconds}}) {
    family(out, name, "histogram", help);
    const std::string bucket = fmt::format("{}_bucket", name);
    for (std::size_t i = 0; i < histogram::bounds.size(); ++i) {
      // observe() has already made the counts cumulative, as the format wants them; adding them up
      // here would count rows twice.
      sample(bucket, fmt::format("le=\"{}\"", histogram::bounds[i]),
             h->atOrBelow[i]);
    }
    // The +Inf bucket takes in every observation, those above the last bound included, so it must
    // equal the _count sample below.
    sample(bucket, "le=\"+Inf\"", h->count);
    sample(fmt::format("{}_sum", name), "", fmt::format("{:.6f}", h->sum));
    sample(fmt::format("{}_count", name), "", h->count);
  }
  family(out, "quillsum_build_info", "gauge",
         "1, labelled with each program's version (the tool's once it has "
         "started).");
  sample("quillsum_build_info",
         fmt::format("program=\"quillsum-supervise\",version=\"{}\"",
                     labelValue(m.supervisorVersion)),
         1);
  // Adds a second sample to the family opened above; another header for the same name would break
  // the format.
  if (m.toolVersion) {
    sample("quillsum_build_info",
           fmt::format("program=\"quillsum\",version=\"{}\"",
                       labelValue(*m.toolVersion)),
           1);
  }
  if (m.lastEventTime) {
    single("quillsum_last_event_time_seconds", "gauge",
           "When the tool's last event came, in seconds since 1970.",
           fmt::format("{:.3f}", *m.lastEventTime));
  }
  single("quillsum_bytes_hashed_total", "counter",
         "Bytes of the files whose digests were written.", m.bytesHashed);
  single("quillsum_start_time_seconds", "gauge",
         "When the supervised run started, in seconds since 1970.",
         fmt::format("{:.3f}", m.startTime));
  if (m.endTime) {
    single("quillsum_end_time_seconds", "gauge",
           "When the supervised run ended, in seconds since 1970.",
           fmt::format("{:.3f}", *m.endTime));
  }
  if (m.exitStatus) {
    single("quillsum_exit_status", "gauge",
           "The supervisor's exit status: 0 all handled, 1 rows failed, 2 "
           "could not start or read rows, 3 breaker, 4 stop asked for by a "
           "signal, "
           "5 the tool killed by a signal nobody sent, 6 deadline, 7 metrics "
           "not recorded.",
           *m.exitStatus);
  }
  // The number is spelled out because fmt prints a bool as "true" or "false", which is no sample
  // value.
  single("quillsum_breaker_tripped", "gauge",
         "1 when the breaker stopped the run.", m.breakerTripped ? 1 : 0);
  single("quillsum_breaker_rows", "gauge",
         "Consecutive systemic failures that trip the breaker; 0 is off.",
         m.breakerRows);
  // Without throttles both families are left out, headers included.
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
    // A second pass over the same reasons, since writing both metrics in one loop would mix the
    // samples of two families.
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
      // NaN keeps the replica's series present while its lag is unknown; a 0 would claim that it
      // had caught up.
      sample("quillsum_replica_lag_seconds",
             fmt::format("replica=\"{}\"", labelValue(replica)),
             lag ? fmt::format("{}", *lag) : std::string("NaN"));
    }
  }
  single("quillsum_running", "gauge", "1 while the run goes on.",
         m.running ? 1 : 0);
  single("quillsum_metrics_time_seconds", "gauge",
         "When the supervisor wrote these metrics, in seconds since 1970; it "
         "writes them every interval while it lives.",
         fmt::format("{:.3f}", m.writtenTime));
  single("quillsum_metrics_interval_seconds", "gauge",
         "Seconds between two writes of these metrics.", m.interval);
  single("quillsum_deadline_seconds", "gauge",
         "Seconds after its start at which the supervisor stops the run; 0 "
         "is none.",
         m.deadline);
  family(out, "quillsum_metrics_failures_total", "counter",
         "Writes of the metrics file and pushes to the Pushgateway that "
         "failed in this run.");
  // Both targets are written from the start, at 0 until a write or push fails.
  sample("quillsum_metrics_failures_total", "target=\"file\"", m.fileFailures);
  sample("quillsum_metrics_failures_total", "target=\"push\"", m.pushFailures);
  return out;
}

result<void> replaceFile(const std::string& path, const std::string& text) {
  // The process ID keeps two processes that write the same path from sharing a temporary file.
  const std::string temp = fmt::format("{}.tmp.{}", path, ::getpid());
  // O_TRUNC empties a leftover file of the same name, and O_NOFOLLOW makes the open fail if that
  // name is a symbolic link.
  uniqueFd fd(::open(temp.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     0644));
  if (!fd) return fail(fmt::format("{}: {}", temp, systemText(errno)));
  // Takes the error number as an argument because unlink may change errno before the message is
  // made.
  auto failHere = [&](int errnum) -> result<void> {
    ::unlink(temp.c_str());
    return fail(fmt::format("{}: {}", temp, systemText(errnum)));
  };
  std::string_view rest = text;
  // write may take only part of the text, so each turn drops what was written and goes on with the
  // rest. Empty text skips the loop and leaves an empty file.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failHere(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.reset();
  // Until the rename succeeds path keeps its old contents, so a failure at any step costs only the
  // temporary file.
  if (::rename(temp.c_str(), path.c_str()) != 0) return failHere(errno);
  return {};
}

}  // namespace quillsum::supervise
