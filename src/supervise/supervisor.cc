#include "supervise/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "common/format.h"
#include "common/log.h"
#include "common/version.h"
#include "common/unique_fd.h"
#include "supervise/breaker.h"
#include "supervise/child.h"
#include "supervise/hello.h"
#include "supervise/metrics.h"
#include "supervise/note.h"
#include "supervise/paced_run.h"
#include "supervise/progress.h"
#include "supervise/push.h"
#include "supervise/tool_event.h"
#include "supervise/watch.h"

namespace quillsum::supervise {

namespace {

using clock = std::chrono::steady_clock;

void writeAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // our standard error is gone; the run goes on regardless
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

double wallSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev)
                           : fmt::format("信号 {}", sig);
}

std::string_view statusText(int status) {
  switch (status) {
    case statusDone:
      return "全部候选已处理";
    case statusRowsFailed:
      return "部分记录失败";
    case statusCannotRun:
      return "未能开始运行或未能读取待处理记录";
    case statusBreaker:
      return "熔断";
    case statusSignal:
      return "被信号停止";
    case statusKilled:
      return "quillsum 被无人发送的信号终止";
    case statusDeadline:
      return "运行超过期限";
    case statusUnrecorded:
      return "运行已结束，但最终指标未能写出或推送";
    case statusLocked:
      return "锁已被占用";
  }
  return "";
}

// What becomes of a signal to us while a child runs. A SIGINT from the
// terminal (the kernel sends it to the whole foreground process group) has
// reached the tool already, since it stays in our group: sending another
// would only be absorbed. Everything else is passed on, SIGHUP as SIGTERM:
// the tool ignores SIGHUP (see startTool), so that a dropped session still
// ends with its summary.
void relaySignal(const signalfd_siginfo& info, const watchedChild& child,
                 bool& signalled) {
  signalled = true;
  const int sig = static_cast<int>(info.ssi_signo);
  if (sig == SIGINT && info.ssi_code == SI_KERNEL) {
    note("收到终端的 SIGINT，quillsum 已同时收到，不再重复发送");
    return;
  }
  const int sent = sig == SIGHUP ? SIGTERM : sig;
  child.signal(sent);
  if (sent == sig) {
    note(fmt::format("收到 {}，已转发给 quillsum", signalName(sig)));
  } else {
    note(fmt::format("收到 {}，已向 quillsum 发送 {}", signalName(sig),
                     signalName(sent)));
  }
}

// An exclusive lock for the whole of our life, released by our end (the
// descriptor is close-on-exec, so the tool does not hold it).
enum class lockOutcome { taken, held, failed };

lockOutcome takeLock(const std::string& path, uniqueFd& lock) {
  lock = uniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) {
    note(fmt::format("打开锁文件 {}: {}", quote(path), systemText(errno)));
    return lockOutcome::failed;
  }
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      note(
          fmt::format("锁文件 {} 已被占用，上一次运行尚未结束；未启动 quillsum",
                      quote(path)));
      return lockOutcome::held;
    }
    note(fmt::format("锁定 {}: {}", quote(path), systemText(errno)));
    return lockOutcome::failed;
  }
  return lockOutcome::taken;
}

// The run and what is known about it, shared by the line, signal and tick
// hooks of watchChild.
struct childRun {
  const options& opts;
  runMetrics metrics;
  breaker brk;
  bool signalled = false;
  bool summarized = false;
  // The stop event's "ending": how the tool says its run ended.
  std::optional<std::string> stopEnding;
  std::int64_t droppedEvents = 0;  // as the stop event counts them
  clock::time_point started = clock::now();
  std::optional<clock::time_point> nextMetrics, nextProgress, deadlineAt;
  bool deadlineReached = false;
  std::optional<metricsPush> push;
  bool metricsFailed = false, pushFailed = false;
  std::unique_ptr<pacedRun> paced;  // none: not paced
  bool paceRefused = false;         // the tool runs unpaced: stopped
  bool mainRun = false;             // the run itself, not the count

  explicit childRun(const options& o) : opts(o), brk(o.breakerRows) {
    metrics.startTime = wallSeconds();
    metrics.breakerRows = o.breakerRows;
    metrics.ownerID = toolOwnerID(o.toolArgs);
    metrics.supervisorVersion = std::string(programVersion());
    metrics.interval = o.metricsInterval;
    metrics.deadline = o.deadline;
    if (o.deadline > 0) {
      deadlineAt = clock::now() + std::chrono::seconds(o.deadline);
    }
    if (!o.pushURL.empty()) {
      result<metricsPush> p = metricsPush::make(o.pushURL, metrics.ownerID);
      if (p) {
        push = std::move(*p);
      } else {
        // Counted like a failed push, so that the status says so at the end.
        note("推送指标: " + p.error().text());
        pushFailed = true;
        ++metrics.pushFailures;
      }
    }
    if (!o.metricsFile.empty() || !o.pushURL.empty()) {
      nextMetrics = clock::now();
    }
    if (o.progressInterval > 0) {
      nextProgress = clock::now() + std::chrono::seconds(o.progressInterval);
    }
  }

  // Writes the file and pushes, as configured; false when either failed
  // this time. Failures are counted in the metrics themselves, so that a
  // file that could not be written shows in the push and the other way
  // round, and a write that works again shows how many were lost.
  bool writeMetrics() {
    metrics.writtenTime = wallSeconds();
    if (paced) paced->fill(metrics);
    bool ok = true;
    // The push first: a host's file then also says whether its last push
    // failed.
    if (push) {
      result<void> p = push->send(renderMetrics(metrics));
      if (!p && !pushFailed) note("推送指标: " + p.error().text());
      if (p && pushFailed) note("指标已恢复推送");
      pushFailed = !p;
      if (!p) ++metrics.pushFailures;
      ok = ok && p.has_value();
    } else if (!opts.pushURL.empty()) {
      ok = false;  // the address was refused when the run started
    }
    if (!opts.metricsFile.empty()) {
      result<void> w = replaceFile(opts.metricsFile, renderMetrics(metrics));
      // One line for a run of failures, one when it works again.
      if (!w && !metricsFailed) note("写入指标文件: " + w.error().text());
      if (w && metricsFailed) note("指标文件已恢复写入");
      metricsFailed = !w;
      if (!w) ++metrics.fileFailures;
      ok = ok && w.has_value();
    }
    return ok;
  }

  void progress() const {
    const double elapsed =
        std::chrono::duration<double>(clock::now() - started).count();
    const std::int64_t done =
        metrics.updated + metrics.skipped + metrics.failed + metrics.listed;
    logLineTo(STDOUT_FILENO,
              "监督: " +
                  progressText(done,
                               metrics.candidates ? metrics.candidates
                                                  : metrics.candidatesPaged,
                               elapsed) +
                  (paced ? paced->progressNote() : ""));
  }

  std::optional<clock::time_point> nextTick() const {
    std::optional<clock::time_point> next;
    for (const std::optional<clock::time_point>& t :
         {nextMetrics, nextProgress,
          deadlineReached ? std::nullopt : deadlineAt,
          paced ? std::optional(paced->nextTick()) : std::nullopt}) {
      if (t && (!next || *t < *next)) next = t;
    }
    return next;
  }

  void tick(const watchedChild& child) {
    // First, so that the metrics and progress written now show it.
    if (paced) paced->tick(child);
    if (paced && mainRun && paced->refused(child)) {
      // Unpaced beside production is what the pacing options are there to
      // prevent: the run stops, as one that could not start.
      paceRefused = true;
      child.signal(SIGTERM);
      note(
          "quillsum 未接受监督通道，无法按设置限速；已向 quillsum 发送 "
          "SIGTERM");
    }
    const clock::time_point now = clock::now();
    if (deadlineAt && !deadlineReached && now >= *deadlineAt) {
      deadlineReached = true;
      child.signal(SIGTERM);
      note(fmt::format("运行已超过期限 {} 秒，已向 quillsum 发送 SIGTERM",
                       opts.deadline));
    }
    if (nextMetrics && now >= *nextMetrics) {
      writeMetrics();
      nextMetrics = now + std::chrono::seconds(opts.metricsInterval);
    }
    if (nextProgress && now >= *nextProgress) {
      progress();
      nextProgress = now + std::chrono::seconds(opts.progressInterval);
    }
  }

  // The tool's line, exactly as it came and in one write, as the tool
  // writes it. A last line the tool did not end (it died in the middle of
  // one) gets its newline here, so that our own line after it stays ours.
  void line(std::string_view text) {
    std::string whole(text);
    whole.push_back('\n');
    writeAllTo(STDERR_FILENO, whole);
  }

  // One line for the first unreadable event; the rest only counted.
  std::int64_t badEvents = 0;
  void badEvent(const error& why) {
    if (badEvents++ == 0) note("无法读取 quillsum 的事件: " + why.text());
  }

  void event(const channelMessage& ev, const watchedChild& child) {
    metrics.lastEventTime = wallSeconds();
    if (ev.type == "row") {
      row(readRowEvent(ev), child);
    } else if (ev.type == "page") {
      if (auto found = ev.integerMember("found")) {
        metrics.candidatesPaged = *found;
      }
    } else if (ev.type == "start") {
      metrics.toolVersion = ev.textMember("version").value_or("");
    } else if (ev.type == "summary") {
      summarized = true;
      // A counting dry run knows the candidates; the summary knows the
      // ones paged, fewer when the run was stopped early.
      if (!metrics.candidates) {
        metrics.candidates = ev.integerMember("found").value_or(0);
      }
    } else if (ev.type == "stop") {
      stopEnding = ev.textMember("ending").value_or("");
      droppedEvents = ev.integerMember("dropped").value_or(0);
    }
  }

  void row(const rowOutcome& r, const watchedChild& child) {
    using outcome = rowOutcome::outcome;
    metrics.attempts += r.attempts;
    if (r.result != outcome::listed && r.result != outcome::unknown) {
      metrics.rowSeconds.observe(r.downloadSeconds + r.updateSeconds);
      metrics.downloadSeconds.observe(r.downloadSeconds);
      if (r.result != outcome::failed || r.updateSeconds > 0) {
        metrics.updateSeconds.observe(r.updateSeconds);
      }
    }
    switch (r.result) {
      case outcome::listed:
        ++metrics.listed;
        break;
      case outcome::updated:
        ++metrics.updated;
        metrics.bytesHashed += r.bytes;
        brk.succeeded();
        break;
      case outcome::skipped:
        ++metrics.skipped;
        brk.succeeded();
        break;
      case outcome::failed: {
        ++metrics.failed;
        ++metrics.failedByKind[r.kindName];
        if (r.kind == failureKind::canceled) break;
        std::optional<systemicCause> cause;
        if (r.systemic) {
          cause = systemicCause{.kind = r.kind.value_or(failureKind::other),
                                .key = r.endpoint};
        }
        if (brk.failed(cause)) trip(child);
        break;
      }
      case outcome::unknown:
        break;
    }
  }

  void trip(const watchedChild& child) {
    child.signal(SIGTERM);
    metrics.breakerTripped = true;
    note(
        fmt::format("熔断: 连续 {} 行因同一系统性原因失败（{}），已向 "
                    "quillsum 发送 SIGTERM",
                    brk.limit(), kindText(brk.cause().kind)));
    writeMetrics();
  }

  // The status of a run whose child ended with wait status ws. The tool's
  // own ending tells a signal that stopped it ("context canceled") from one
  // that came after it had finished, so our having passed one on decides
  // nothing by itself.
  //
  // A tool killed by a signal although nobody asked for a stop (neither we
  // nor the breaker nor the deadline sent one) was killed from outside: the
  // kernel's out-of-memory killer, an operator's kill -9, a crash. That is
  // its own status, since nobody is waiting for that run to end.
  int status(int ws) const {
    if (brk.tripped()) return statusBreaker;
    if (paceRefused) return statusCannotRun;
    if (WIFSIGNALED(ws)) {
      const int sig = WTERMSIG(ws);
      note(fmt::format("quillsum 被 {} 终止", signalName(sig)));
      if (deadlineReached) return statusDeadline;
      return signalled ? statusSignal : statusKilled;
    }
    const int code = WEXITSTATUS(ws);
    if (code == 0) return statusDone;
    if (code == 1 && stopEnding) {
      if (*stopEnding == "canceled") {
        return deadlineReached ? statusDeadline : statusSignal;
      }
      if (summarized && *stopEnding == "rows_failed") return statusRowsFailed;
    }
    if (code != 1) note(fmt::format("quillsum 以状态 {} 结束", code));
    return statusCannotRun;
  }
};

// Runs the tool once with watch hooks built around r.
int watchRun(
    toolChild& child, const signalReader& signals, childRun& r,
    const std::function<void(std::string_view)>& onLine,
    const std::function<void(const channelMessage&, const watchedChild&)>&
        onEvent) {
  const paceSettings* pace = r.paced ? &r.paced->settings() : nullptr;
  if (!sendHello(child, helloLine(r.opts, pace))) {
    note("无法向 quillsum 发送通道问候，本次运行没有事件");
    // It is still waiting for the hello, before any connection; without
    // it, it would connect in the clear.
    if (asksDatabaseTLS(r.opts)) {
      note("数据库 TLS 设置未能送达 quillsum，已停止它");
      ::kill(child.pid, SIGTERM);
    }
  } else if (pace != nullptr) {
    r.paced->told(*pace);
  }
  watchHooks hooks{
      .line = onLine,
      .signal =
          [&](const signalfd_siginfo& info, const watchedChild& c) {
            relaySignal(info, c, r.signalled);
          },
      .event =
          [&](const channelMessage& ev, const watchedChild& c) {
            if (r.paced) r.paced->heard();
            onEvent(ev, c);
          },
      .badEvent = [&](const error& why) { r.badEvent(why); },
      .nextTick = [&] { return r.nextTick(); },
      .tick = [&](const watchedChild& c) { r.tick(c); },
  };
  return watchChild(child, signals, hooks);
}

// The candidates a dry run with the same options finds; its lines are not
// shown (one per candidate), only what it ended with.
void countCandidates(const std::string& tool, const signalReader& signals,
                     childRun& r) {
  std::vector<std::string> args = r.opts.toolArgs;
  // Last, so that it wins over any --dry_run=false before it; after a "--"
  // of the tool's own it is a stray word, and the tool refuses to start.
  args.push_back("--dry_run");
  result<toolChild> child = startTool(tool, args, signals.forChild());
  if (!child) {
    note("预先计数: 无法启动 quillsum: " + child.error().text());
    return;
  }
  std::optional<std::int64_t> found;
  std::optional<std::string> stop;
  const int ws = watchRun(
      *child, signals, r, [](std::string_view) {},
      [&](const channelMessage& ev, const watchedChild&) {
        if (ev.type == "summary" && ev.booleanMember("dry_run") == true) {
          found = ev.integerMember("found");
        }
        if (ev.type == "stop") stop = ev.textMember("ending");
      });
  if (found && WIFEXITED(ws) && WEXITSTATUS(ws) == 0) {
    r.metrics.candidates = *found;
    note(fmt::format("预先计数: 候选={}", *found));
    return;
  }
  note(fmt::format("预先计数失败: {}",
                   stop ? fmt::format("quillsum 以 {} 结束", *stop)
                        : "quillsum 未报告汇总"));
}

}  // namespace

int supervise(const options& opts) {
  const auto finish = [](int status) {
    note(fmt::format("退出状态 {}（{}）", status, statusText(status)));
    return status;
  };
  result<signalReader> signals = signalReader::open();
  if (!signals) {
    note("监听信号: " + signals.error().text());
    return finish(statusCannotRun);
  }
  uniqueFd lock;
  if (!opts.lockFile.empty()) {
    switch (takeLock(opts.lockFile, lock)) {
      case lockOutcome::taken:
        break;
      case lockOutcome::held:
        return finish(statusLocked);
      case lockOutcome::failed:
        return finish(statusCannotRun);
    }
  }
  childRun r(opts);
  result<std::unique_ptr<pacedRun>> paced = pacedRun::start(opts.pace);
  if (!paced) {
    note("设置有误: " + paced.error().text());
    return finish(statusCannotRun);
  }
  r.paced = std::move(*paced);
  r.writeMetrics();
  const auto end = [&](int status) {
    r.metrics.running = false;
    r.metrics.endTime = wallSeconds();
    r.metrics.exitStatus = status;
    // The last write is what every alert reads once the run is over: a
    // run that went well but left no record of it must not look like one
    // that went well. Worse endings keep their own status.
    if (!r.writeMetrics() &&
        (status == statusDone || status == statusRowsFailed)) {
      note(fmt::format("本次运行以状态 {} 结束，但最终指标未能写出或推送",
                       status));
      status = statusUnrecorded;
    }
    return finish(status);
  };
  result<std::string> tool = findTool(opts.tool);
  if (!tool) {
    note("无法启动 quillsum: " + tool.error().text());
    return end(statusCannotRun);
  }
  // Which tool this run is, before anything of the tool's: with several
  // builds or packages on a host, the first thing to know.
  note(fmt::format("quillsum-supervise {} 运行 {}", programVersion(),
                   quote(*tool)));
  if (opts.countFirst) {
    countCandidates(*tool, *signals, r);
    if (r.deadlineReached) return end(statusDeadline);
    if (r.signalled) return end(statusSignal);
  }
  result<toolChild> child =
      startTool(*tool, opts.toolArgs, signals->forChild());
  if (!child) {
    note("无法启动 quillsum: " + child.error().text());
    return end(statusCannotRun);
  }
  r.started = clock::now();
  r.mainRun = true;
  const int ws =
      watchRun(*child, *signals, r,
               [&](std::string_view text) { r.line(text); },
               [&](const channelMessage& ev, const watchedChild& c) {
                 r.event(ev, c);
               });
  if (!r.stopEnding && WIFEXITED(ws)) {
    note("quillsum 没有通过通道报告运行如何结束（通道已关闭或事件丢失）");
  }
  if (r.droppedEvents > 0) {
    note(fmt::format("quillsum 丢弃了 {} 条未能及时读取的事件，指标可能偏少",
                     r.droppedEvents));
  }
  return end(r.status(ws));
}

}  // namespace quillsum::supervise
