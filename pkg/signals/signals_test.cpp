/*
 * Sends real signals to the test process and checks both ways of noticing them: polling the
 * descriptor, and a stop_source triggered from the helper thread. Create runs first in each test,
 * because an unblocked SIGTERM or SIGINT would end the test run.
 */
#include "pkg/signals/signals.h"

#include <csignal>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <gtest/gtest.h>

namespace orvane::signals {
namespace {

bool readableWithin(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, ms) == 1 && (pfd.revents & POLLIN);
}

TEST(StopOnSignals, SignalSentToTheProcessMakesTheDescriptorReadable) {
  auto stop = StopOnSignals::Create();
  ASSERT_TRUE(stop) << stop.error().Message();
  EXPECT_FALSE(readableWithin((*stop)->Fd(), 0));
  EXPECT_EQ((*stop)->Take(), 0);
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(readableWithin((*stop)->Fd(), 2000)) << sig;
    // Waiting again still sees it; taking it clears it.
    EXPECT_TRUE(readableWithin((*stop)->Fd(), 0));
    EXPECT_EQ((*stop)->Take(), sig);
    EXPECT_FALSE(readableWithin((*stop)->Fd(), 0));
  }
}

TEST(StopSourceOnSignal, ASignalRequestsStopAndStaysPending) {
  auto signals = StopOnSignals::Create();
  ASSERT_TRUE(signals) << signals.error().Message();
  std::stop_source untouched;
  { StopSourceOnSignal ended(**signals, untouched); }
  // The inner object was destroyed with no signal pending, so its thread left through the eventfd
  // without requesting stop.
  EXPECT_FALSE(untouched.stop_requested());

  std::stop_source source;
  StopSourceOnSignal forward(**signals, source);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any until_stopped;
  // The predicate is never true, so only the stop request can end this wait.
  until_stopped.wait(lock, source.get_token(), [] { return false; });
  EXPECT_TRUE(source.stop_requested());
  EXPECT_TRUE(readableWithin((*signals)->Fd(), 0));
  // Taking the signal leaves none pending for later code in this process.
  EXPECT_EQ((*signals)->Take(), SIGINT);
}

}  // namespace
}  // namespace orvane::signals
