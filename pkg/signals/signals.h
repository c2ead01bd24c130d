// Turning the interrupt and terminate signals (and any others asked for)
// into a descriptor that an event loop can wait on, instead of letting them
// end the process.
#pragma once

#include <csignal>
#include <initializer_list>
#include <memory>

#include "pkg/errors/errors.h"

namespace orvane::signals {

class StopOnSignals {
 public:
  // Blocks the signals (SIGINT and SIGTERM unless told others) in the
  // calling thread and opens a descriptor that becomes readable when one of
  // them is sent to the process. Threads
  // inherit the mask of the thread that starts them, so call it on the main
  // thread before any other thread starts; a thread started earlier could
  // still take the signal and end the process. The signals stay blocked
  // after this object is gone.
  static errors::Result<std::unique_ptr<StopOnSignals>> Create(std::initializer_list<int> signals = {SIGINT,
                                                                                                    SIGTERM});
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
  ~StopOnSignals();

  // Readable (POLLIN) while a signal is pending; close-on-exec, non-blocking.
  // Waiting on it does not consume the signal.
  int Fd() const { return fd_; }

  // Takes one pending signal and returns its number; 0 when none is
  // pending.
  int Take();

 private:
  explicit StopOnSignals(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace orvane::signals
