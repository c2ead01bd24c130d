// Turning the interrupt and terminate signals into a descriptor that an
// event loop can wait on, instead of letting them end the process.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "pkg/errors/errors.h"

namespace orvane::signals {

class StopOnSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and opens a descriptor
  // that becomes readable when one of them is sent to the process. Threads
  // inherit the mask of the thread that starts them, so call it on the main
  // thread before any other thread starts; a thread started earlier could
  // still take the signal and end the process. The signals stay blocked
  // after this object is gone.
  static errors::Result<std::unique_ptr<StopOnSignals>> Create();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
  ~StopOnSignals();

  // Readable (POLLIN) while a signal is pending; close-on-exec, non-blocking.
  // Waiting on it does not consume the signal.
  int Fd() const { return fd_; }

  // Takes one pending signal and returns its number (SIGINT or SIGTERM);
  // 0 when none is pending.
  int Take();

 private:
  explicit StopOnSignals(int fd) : fd_(fd) {}
  int fd_;
};

// Requests stop on a stop_source once one of the signals is pending, from a
// thread of its own, for the life of the object; so that work that takes a
// stop_token (a request, a wait) ends with Ctrl+C. The signal stays pending:
// the StopOnSignals' descriptor stays readable for an event loop. Make it
// after StopOnSignals::Create, on that thread, so that its thread leaves the
// signals blocked too.
class StopSourceOnSignal {
 public:
  StopSourceOnSignal(const StopOnSignals& signals, std::stop_source source);
  ~StopSourceOnSignal();  // ends its thread
  StopSourceOnSignal(const StopSourceOnSignal&) = delete;
  StopSourceOnSignal& operator=(const StopSourceOnSignal&) = delete;

 private:
  int wake_;
  std::thread thread_;
};

}  // namespace orvane::signals
