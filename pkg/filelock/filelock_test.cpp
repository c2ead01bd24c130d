/*
 * Checks taking, waiting for and releasing a file lock among FileLock objects of one process,
 * which exclude one another because flock belongs to the open file description and each Open makes
 * its own.
 */
#include "pkg/filelock/filelock.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace orvane::filelock {
namespace {

using namespace std::chrono_literals;

class LockTest : public ::testing::Test {
 protected:
  const testutil::TempDir tmp_{"filelock-test"};
  const std::string path_ = tmp_.Path("settings.lock");

  FileLock held() {
    auto lock = FileLock::Open(path_);
    EXPECT_TRUE(lock) << lock.error().Message();
    EXPECT_TRUE(lock->Lock());
    return std::move(*lock);
  }
};

TEST_F(LockTest, MadePrivateAndTakenInTurn) {
  // With the umask cleared, the 0600 checked below comes from Open's mode alone; a umask of 077
  // would hide a wider one.
  mode_t old = ::umask(0);
  FileLock first = held();
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second holder in this process waits like another process would, and
  // gets the lock once the first lets go.
  auto second = FileLock::Open(path_);
  ASSERT_TRUE(second);
  std::thread waiter([&] { EXPECT_TRUE(second->Lock({}, 1h)); });
  { FileLock gone = std::move(first); }
  // After the join second holds the lock, so third must find it taken.
  waiter.join();
  auto third = FileLock::Open(path_);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->TryLock(), false);  // held, and not waited for
  auto busy = third->Lock({}, 20ms);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kTimedOut));
  EXPECT_EQ(busy.error().Message(), "another process held the lock on " + path_ + " for 20 ms; gave up waiting");
  { FileLock gone = std::move(*second); }
  // A wait that timed out leaves the descriptor open, so third can try again.
  EXPECT_EQ(third->TryLock(), true);
}

TEST_F(LockTest, AStopEndsTheWait) {
  FileLock holder = held();
  auto waiting = FileLock::Open(path_);
  ASSERT_TRUE(waiting);
  std::stop_source stop;
  errors::Result<void> got;
  std::thread waiter([&] { got = waiting->Lock(stop.get_token(), 1h); });
  // Lock looks for a stop ahead of each try, so the result is the same whether this comes before
  // or during the wait.
  stop.request_stop();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kStopped));
  EXPECT_EQ(got.error().Message(), "stopped while waiting for the lock on " + path_);
}

TEST_F(LockTest, AFileThatCannotBeOpenedIsNamed) {
  // O_CREAT makes the file but not its missing folder.
  auto lock = FileLock::Open(tmp_.Path("missing/dir.lock"));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(), "open " + tmp_.Path("missing/dir.lock") + ": No such file or directory");
}

}  // namespace
}  // namespace orvane::filelock
