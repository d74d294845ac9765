/*
 * Blocks SIGINT and SIGTERM and reads them from a signalfd on a thread of its own, which cancels
 * the context. An eventfd wakes that thread when stop wants it to end. The state lives on the
 * heap, so the pointer the thread holds stays valid when the listener object is moved.
 */
#include "main/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/format.h"
#include "common/unique_fd.h"

namespace quillsum {

struct signalListener::state {
  context ctx;
  sigset_t signals;
  // The mask before cancelOnSignals blocked anything; restoreMask consults it.
  sigset_t previousMask;
  uniqueFd signalFD;  // reads the blocked signals
  uniqueFd wakeFD;    // tells the thread to end
  pthread_t thread{};
  bool running = false;

  // Reads every pending signal; true when there was one.
  bool drain() const {
    bool any = false;
    signalfd_siginfo info;
    // The descriptor is non-blocking, so once nothing is pending the read fails and the loop ends.
    while (::read(signalFD.get(), &info, sizeof info) == sizeof info) {
      any = true;
    }
    return any;
  }

  static void* loop(void* arg);

  // Unblocks only what cancelOnSignals blocked.
  void restoreMask() const {
    sigset_t unblock;
    sigemptyset(&unblock);
    // If the caller had SIGTERM blocked already, only SIGINT is unblocked. Other signals in the
    // mask are not touched.
    for (const int sig : {SIGINT, SIGTERM}) {
      if (sigismember(&previousMask, sig) == 0) sigaddset(&unblock, sig);
    }
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  }
};

void* signalListener::state::loop(void* arg) {
  auto* st = static_cast<state*>(arg);
  for (;;) {
    pollfd fds[2] = {{.fd = st->signalFD.get(), .events = POLLIN, .revents = 0},
                     {.fd = st->wakeFD.get(), .events = POLLIN, .revents = 0}};
    // EINTR and ENOMEM are the only failures and both pass.
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the wake descriptor, so a signal that arrives together with the wake still
    // cancels.
    if ((fds[0].revents & POLLIN) != 0 && st->drain()) st->ctx.cancel();
    if ((fds[1].revents & POLLIN) != 0) return nullptr;
  }
}

namespace {

std::unexpected<error> systemError(std::string_view what, int errnum) {
  char buf[256];
  return fail(fmt::format("监听 SIGINT/SIGTERM: {}: {}", what,
                          ::strerror_r(errnum, buf, sizeof buf)));
}

}  // namespace

result<signalListener> cancelOnSignals(const context& ctx) {
  auto st = std::make_unique<signalListener::state>();
  st->ctx = ctx;
  sigemptyset(&st->signals);
  sigaddset(&st->signals, SIGINT);
  sigaddset(&st->signals, SIGTERM);
  // Blocking comes first: an unblocked signal would take its normal action instead of waiting for
  // the signalfd. The thread created below inherits this mask.
  if (int rc = pthread_sigmask(SIG_BLOCK, &st->signals, &st->previousMask);
      rc != 0) {
    return systemError("pthread_sigmask", rc);
  }
  st->signalFD =
      uniqueFd(::signalfd(-1, &st->signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!st->signalFD) {
    // Saved first, as restoreMask makes calls that could change errno.
    const int e = errno;
    st->restoreMask();
    return systemError("signalfd", e);
  }
  st->wakeFD = uniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!st->wakeFD) {
    const int e = errno;
    st->restoreMask();
    return systemError("eventfd", e);
  }
  if (int rc = pthread_create(&st->thread, nullptr, signalListener::state::loop,
                              st.get());
      rc != 0) {
    st->restoreMask();
    return systemError("pthread_create", rc);
  }
  // Set only once the thread exists, so a state that failed earlier is never joined.
  st->running = true;
  return signalListener(std::move(st));
}

signalListener::signalListener(std::unique_ptr<state> s) : st(std::move(s)) {}

signalListener::signalListener(signalListener&& other) noexcept = default;

signalListener::~signalListener() { stop(); }

void signalListener::stop() {
  // st is null in a moved-from listener, and running is false after the first stop; both make this
  // a no-op.
  if (!st || !st->running) return;
  st->running = false;
  const std::uint64_t one = 1;
  // Adds to the eventfd's counter, which makes it readable and ends the thread's poll.
  while (::write(st->wakeFD.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  pthread_join(st->thread, nullptr);
  // A signal that came after the thread's last read still came while we
  // listened: absorb it here rather than let the unblocking deliver it.
  if (st->drain()) st->ctx.cancel();
  st->signalFD.reset();
  st->wakeFD.reset();
  st->restoreMask();
}

}  // namespace quillsum
