/*
 * Sends real signals to the test process and checks both the context and the calling thread's
 * signal mask. Together the tests cover cancellation, inheritance of the mask by later threads,
 * stopping without a signal, and a mask the caller had set beforehand. Each test leaves both
 * signals unblocked when it passes, since the next one builds on that.
 */
#include "main/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "common/context.h"

namespace quillsum {
namespace {

using namespace std::chrono_literals;

// With a null set pthread_sigmask changes nothing and only reports the calling thread's mask.
bool blockedHere(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// Waits, well within the test's time, for the listener's thread to act.
bool canceledSoon(const context& ctx) {
  // At most 1000 waits of 5 ms, about 5 seconds.
  for (int i = 0; i < 1000 && !ctx.canceled(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  return ctx.canceled();
}

TEST(cancelOnSignals, eachSignalCancelsAndFurtherOnesAreAbsorbed) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const context root;
    result<signalListener> listener = cancelOnSignals(root);
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    EXPECT_FALSE(root.canceled());
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(canceledSoon(root));
    // Still alive after more of both: the process decides how to end.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // Gives the listener's thread time to read both; whatever it has not read, stop drains before
    // unblocking.
    std::this_thread::sleep_for(20ms);
    listener->stop();
    EXPECT_FALSE(blockedHere(SIGINT));
    EXPECT_FALSE(blockedHere(SIGTERM));
  }
}

TEST(cancelOnSignals, threadsStartedLaterNeverSeeTheSignal) {
  const context root;
  result<signalListener> listener = cancelOnSignals(root);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  bool wokeByCancel = false;
  bool blockedInWorker = false;
  // Started after the listener, so it inherits the blocked mask.
  std::thread worker([&] {
    blockedInWorker = blockedHere(SIGINT) && blockedHere(SIGTERM);
    // A false return is taken as a sleep cut short by cancellation, well before the 30 seconds are
    // over.
    wokeByCancel = !root.sleepFor(30s);
  });
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  worker.join();  // ends promptly, woken by the cancellation
  // Read only after join, which orders the worker's writes before these reads.
  EXPECT_TRUE(blockedInWorker);
  EXPECT_TRUE(wokeByCancel);
  listener->stop();
}

TEST(cancelOnSignals, stopWithoutSignalLeavesContextAndMaskAsBefore) {
  const context root;
  {
    result<signalListener> listener = cancelOnSignals(root);
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    EXPECT_TRUE(blockedHere(SIGINT));
    EXPECT_TRUE(blockedHere(SIGTERM));
    // From here two listeners get destroyed, the moved-from one with no state left.
    signalListener moved = std::move(*listener);
    moved.stop();
    moved.stop();  // a second stop is harmless, and so is the destructor
  }
  EXPECT_FALSE(root.canceled());
  EXPECT_FALSE(blockedHere(SIGINT));
  EXPECT_FALSE(blockedHere(SIGTERM));
}

TEST(cancelOnSignals, keepsASignalTheCallerHadBlocked) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked before the listener starts, so it belongs to the mask that has to survive.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
  {
    const context root;
    result<signalListener> listener = cancelOnSignals(root);
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
  }  // the destructor stops listening
  // SIGTERM stays blocked because the caller blocked it; SIGINT was blocked by the listener alone
  // and is released.
  EXPECT_TRUE(blockedHere(SIGTERM));
  EXPECT_FALSE(blockedHere(SIGINT));
  // Undoes the test's own blocking for whatever runs next on this thread.
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &term, nullptr), 0);
}

}  // namespace
}  // namespace quillsum
