/*
 * Each evaluate() call collects the reasons to hold from the pause file and the replica readings,
 * then reads the row and byte caps for the given minute. It compares these with what the previous
 * call left behind, so a line is written only when something changes, and adds the elapsed time to
 * the reasons that were in force. The progress note and the metrics getters report the state left
 * by the latest evaluate(); the settings it returns become channel members through paceObject() or
 * paceMember().
 */
#include "supervise/pacing.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/format.h"
#include "supervise/note.h"

namespace quillsum::supervise {

namespace {

// A replica whose last reading is older than this no longer answers: its
// reads come once a second.
constexpr std::chrono::seconds staleAfter{3};

std::string_view reasonText(throttleReason r) {
  switch (r) {
    case throttleReason::pauseFile:
      return "暂停文件";
    case throttleReason::replicaLag:
      return "从库延迟";
    case throttleReason::rowCap:
      return "行数上限";
    case throttleReason::byteCap:
      return "字节上限";
  }
  return "";
}

}  // namespace

std::string_view reasonLabel(throttleReason r) {
  switch (r) {
    case throttleReason::pauseFile:
      return "pause_file";
    case throttleReason::replicaLag:
      return "replica_lag";
    case throttleReason::rowCap:
      return "max_rows_per_second";
    case throttleReason::byteCap:
      return "max_bytes_per_second";
  }
  return "";
}

// Only o's address is kept, so o must outlive this object just as r must. The push order here is
// also the order of reasons in the progress note.
pacing::pacing(const paceOptions& o, const replicaWatch* r)
    : opts(o), replicas(r) {
  if (!o.pauseFile.empty()) states.push_back({throttleReason::pauseFile});
  if (r != nullptr) states.push_back({throttleReason::replicaLag});
  if (!o.rows.off()) states.push_back({throttleReason::rowCap});
  if (!o.bytes.off()) states.push_back({throttleReason::byteCap});
}

std::vector<pacing::cause> pacing::holdCauses(clock::time_point now) {
  std::vector<cause> out;
  if (!opts.pauseFile.empty()) {
    struct stat st {};
    // ENOENT and ENOTDIR both prove that no such file exists, so only they let the run go on.
    if (::stat(opts.pauseFile.c_str(), &st) == 0) {
      out.push_back(
          {"pause", fmt::format("暂停文件 {} 存在", quote(opts.pauseFile))});
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // Unable to tell: the safe side is the file being there.
      out.push_back(
          {"pause", fmt::format("暂停文件 {} 无法查看: {}",
                                quote(opts.pauseFile), systemText(errno))});
    }
  }
  // Cleared before the early return and refilled below, so lags() describes the latest look alone.
  lagSeconds.clear();
  if (replicas == nullptr) return out;
  for (const replicaWatch::reading& r : replicas->readings()) {
    const std::string who = fmt::format("从库 {}", r.replica);
    std::optional<double> lag;
    const auto hold = [&](std::string_view kind, std::string text) {
      out.push_back({fmt::format("{} {}", r.replica, kind), std::move(text)});
    };
    // The first matching branch wins, so a replica gives at most one cause. Age is tested before
    // the reading's content: an old success or an old error both count as stale, and lag stays
    // empty.
    if (!r.status) {
      hold("unread", who + " 尚未读到复制状态");
    } else if (now - r.at > staleAfter) {
      hold("stale",
           fmt::format("{} 超过 {} 秒未应答", who, staleAfter.count()));
    } else if (!*r.status) {
      hold("error", fmt::format("{} 无法读取复制状态: {}", who,
                                r.status->error().text()));
    } else {
      const database::mysql::replicaStatus& s = **r.status;
      // Recorded before the checks below, so a reported lag reaches the metrics even when another
      // fault holds the run.
      if (s.lagSeconds) lag = static_cast<double>(*s.lagSeconds);
      if (!s.configured) {
        hold("unconfigured", who + " 未配置复制");
      } else if (!s.sqlRunning) {
        hold("sql", who + " 的 SQL 线程未运行");
      } else if (!s.ioRunning) {
        hold("io", who + " 的 IO 线程未运行");
      } else if (!s.lagSeconds) {
        // A lag equal to the limit passes: with maxReplicaLag 5, 5 seconds runs on and 6 holds.
        hold("unknown", who + " 未报告延迟");
      } else if (*s.lagSeconds > opts.maxReplicaLag) {
        hold("lag", fmt::format("{} 延迟 {} 秒，超过 max_replica_lag={}", who,
                                *s.lagSeconds, opts.maxReplicaLag));
      }
    }
    lagSeconds.emplace_back(r.replica, lag);
  }
  return out;
}

void pacing::noteCap(std::optional<double>& was, double now,
                     std::string_view unit, std::string_view option) {
  // A cap that is off from the start writes nothing, since was is still empty; a change from 5 to
  // 10 writes a new limit line, not an end line.
  if (was && *was == now) return;
  if (now > 0) {
    note(fmt::format("限速: 每秒至多 {} {}（{}）", now, unit, option));
  } else if (was && *was > 0) {
    note(fmt::format("限速结束: {}", option));
  }
  was = now;
}

paceSettings pacing::evaluate(clock::time_point now, int minuteOfDay) {
  const std::vector<cause> causes = holdCauses(now);
  std::vector<std::string> keys;
  std::string why;
  for (const cause& c : causes) {
    keys.push_back(c.key);
    why += why.empty() ? c.text : "；" + c.text;
  }
  // Keys are compared, not texts: a lag growing from 6 to 7 seconds writes no second line, while a
  // replica going from "lag" to "sql" does.
  if (keys != heldBy) {
    if (!keys.empty()) {
      note("暂停开始新的行，进行中的行照常完成: " + why);
    } else {
      note("恢复开始新的行");
    }
    heldBy = keys;
  }
  const paceSettings s{.hold = !causes.empty(),
                       .rowsPerSecond = opts.rows.at(minuteOfDay),
                       .bytesPerSecond = opts.bytes.at(minuteOfDay)};
  noteCap(rowCap, s.rowsPerSecond, "行", "max_rows_per_second");
  noteCap(byteCap, s.bytesPerSecond, "字节", "max_bytes_per_second");

  // The first call has no earlier look to measure from and adds nothing.
  const double step =
      last ? std::chrono::duration<double>(now - *last).count() : 0;
  last = now;
  bool pausedByFile = false, lagging = false;
  // Replica keys contain a space, so none can equal "pause"; every other cause counts as replica
  // lag, unreadable status included.
  for (const cause& c : causes) {
    (c.key == "pause" ? pausedByFile : lagging) = true;
  }
  // With looks 10 seconds apart, a pause file first seen at 10 and gone at 40 adds 30 seconds.
  for (reasonState& st : states) {
    // The time since the last look counts for what was in force then.
    if (st.on) st.seconds += step;
    switch (st.reason) {
      case throttleReason::pauseFile:
        st.on = pausedByFile;
        break;
      case throttleReason::replicaLag:
        st.on = lagging;
        break;
      case throttleReason::rowCap:
        st.on = s.rowsPerSecond > 0;
        break;
      case throttleReason::byteCap:
        st.on = s.bytesPerSecond > 0;
        break;
    }
  }
  return s;
}

namespace {

// Shared by both forms below, so the pace object and the hello member carry the same names.
channelObject& withSettings(channelObject& o, const paceSettings& s) {
  return o.boolean("hold", s.hold)
      .number("rows_per_second", s.rowsPerSecond)
      .number("bytes_per_second", s.bytesPerSecond);
}

}  // namespace

channelObject pacing::paceObject(const paceSettings& s) {
  channelObject o("pace");
  withSettings(o, s);
  return o;
}

std::string pacing::paceMember(const paceSettings& s) {
  channelObject o = channelObject::nested();
  return withSettings(o, s).object();
}

std::string pacing::progressNote() const {
  std::string out;
  for (const reasonState& st : states) {
    if (!st.on) continue;
    out += out.empty() ? " 限流=" : "、";
    out += reasonText(st.reason);
  }
  return out;
}

}  // namespace quillsum::supervise
