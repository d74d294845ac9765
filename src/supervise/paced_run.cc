/*
 * Turns the pacing options into pace messages for the running tool. start makes the object, with a
 * replicaWatch if replicas are given; after that tick is to be called repeatedly. It evaluates the
 * rules at most once a second and sends the result only when it differs from the last one sent.
 */
#include "supervise/paced_run.h"

#include <stdlib.h>
#include <time.h>

#include "common/format.h"

namespace quillsum::supervise {

namespace {

constexpr std::chrono::seconds lookEvery{1};
constexpr std::chrono::seconds firstReadings{3};

int minuteOfDay() {
  const time_t t = ::time(nullptr);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_hour * 60 + local.tm_min;
}

// Removes the variable after copying it, so that programs started later do not inherit the
// password.
std::string takeVariable(const char* name) {
  const char* v = ::getenv(name);
  std::string out = v != nullptr ? v : "";
  ::unsetenv(name);
  return out;
}

}  // namespace

result<std::unique_ptr<pacedRun>> pacedRun::start(const paceOptions& opts) {
  // Taken before the early return, so the account leaves the environment even when nothing is
  // paced.
  const replicaWatch::login who{
      .user = takeVariable(replicaUserVariable),
      .password = takeVariable(replicaPasswordVariable)};
  if (!opts.any()) return nullptr;
  std::unique_ptr<replicaWatch> w;
  if (!opts.replicas.empty()) {
    if (who.user.empty()) {
      return fail(fmt::format("replica 需要环境变量 {} 与 {} 给出的账号",
                              replicaUserVariable, replicaPasswordVariable));
    }
    w = std::make_unique<replicaWatch>(opts.replicas, who);
    w->awaitFirst(firstReadings);
  }
  return std::unique_ptr<pacedRun>(new pacedRun(opts, std::move(w)));
}

pacedRun::pacedRun(const paceOptions& opts, std::unique_ptr<replicaWatch> w)
    : watch(std::move(w)), rules(opts, watch.get()) {
  look();
}

void pacedRun::look() {
  const clock::time_point t = clock::now();
  now = rules.evaluate(t, minuteOfDay());
  next = t + lookEvery;
}

void pacedRun::tick(const watchedChild& tool) {
  if (clock::now() >= next) look();
  if (sent == now) return;
  // A failed send leaves sent unchanged, so the next tick tries again.
  if (tool.send(pacing::paceObject(now))) sent = now;
}

bool pacedRun::refused(const watchedChild& tool) {
  // True at most once, and only while the tool is not yet reaped.
  if (accepted || refusalSeen || tool.channelOpen() || tool.reaped()) {
    return false;
  }
  refusalSeen = true;
  return true;
}

void pacedRun::fill(runMetrics& m) const {
  m.throttles.clear();
  for (const pacing::reasonState& st : rules.reasons()) {
    m.throttles.push_back(
        {.reason = reasonLabel(st.reason), .on = st.on, .seconds = st.seconds});
  }
  m.replicaLags = rules.lags();
}

}  // namespace quillsum::supervise
