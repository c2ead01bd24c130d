#include "pkg/filelock/filelock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "pkg/timeutil/timeutil.h"

namespace orvane::filelock {

using errors::Error;
using errors::Fail;
using errors::FromErrno;
using errors::Result;

const errors::Kind kTimedOut{"lock wait timed out"};
const errors::Kind kStopped{"lock wait stopped"};

namespace {

std::string seconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

Result<FileLock> FileLock::Open(const std::string& path) {
  // A FIFO or a terminal at the path must not block the open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return Fail(FromErrno(errno, "open", path));
  return FileLock(fd, path);
}

Result<void> FileLock::Lock(std::stop_token stop, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  // flock cannot be given a deadline: try without blocking, and between
  // tries sleep a little longer each time, up to a short pause, so that a
  // released lock is taken soon after.
  const auto deadline = Clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (stop.stop_requested()) break;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(FromErrno(errno, "lock", path_));
    auto now = Clock::now();
    if (now >= deadline)
      return Fail(Error(kTimedOut, "another process held the lock on " + path_ + " for " + seconds(wait) +
                                       "; gave up waiting"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    timeutil::SleepFor(stop, std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
  return Fail(Error(kStopped, "stopped while waiting for the lock on " + path_));
}

Result<bool> FileLock::TryLock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Fail(FromErrno(errno, "lock", path_));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

}  // namespace orvane::filelock
