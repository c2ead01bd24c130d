// An exclusive lock shared between processes, held on a lock file, so that
// programs that read, change and rewrite one file take turns.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "pkg/errors/errors.h"

namespace orvane::filelock {

// How long Lock waits for another holder unless told otherwise.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// Another holder kept the lock for the whole wait.
extern const errors::Kind kTimedOut;
// The caller's stop was asked while waiting.
extern const errors::Kind kStopped;

class FileLock {
 public:
  // Opens the lock file at path for reading and writing, creating it with
  // mode 0600 when missing; the file is never removed. Fails with
  // "open PATH: ...". Takes no lock yet.
  static errors::Result<FileLock> Open(const std::string& path);

  // Takes the exclusive lock, waiting while another holder has it: another
  // process, or another FileLock of this process on the same file. Fails
  // with kind kTimedOut when `wait` passes first and with kind kStopped as
  // soon as `stop` is asked; both messages name the lock file. Call once,
  // or after a TryLock that found the lock held.
  errors::Result<void> Lock(std::stop_token stop = {}, std::chrono::milliseconds wait = kDefaultWait);

  // Takes the lock if no other holder has it now: true when taken, false
  // when another holds it; never waits.
  errors::Result<bool> TryLock();

  // Releases the lock, if taken, and closes the file.
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace orvane::filelock
