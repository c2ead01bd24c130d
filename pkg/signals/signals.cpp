/*
 * Routes SIGINT and SIGTERM through a signalfd, which an event loop polls and Take drains.
 * StopSourceOnSignal's thread polls that descriptor without reading it, together with an eventfd
 * its destructor writes to. The StopOnSignals must outlive it, since the thread holds only the
 * descriptor's number.
 */
#include "pkg/signals/signals.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace orvane::signals {

errors::Result<std::unique_ptr<StopOnSignals>> StopOnSignals::Create() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return errors::Fail(errors::FromErrno(err, "block", "SIGINT and SIGTERM"));
  }
  // Blocking comes first: an unblocked signal would still get its default action instead of
  // waiting for a read.
  int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::FromErrno(errno, "signalfd", "SIGINT and SIGTERM"));
  return std::unique_ptr<StopOnSignals>(new StopOnSignals(fd));
}

StopOnSignals::~StopOnSignals() { ::close(fd_); }

int StopOnSignals::Take() {
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// wake_ is declared before thread_, so the eventfd exists before the thread reads it.
StopSourceOnSignal::StopSourceOnSignal(const StopOnSignals& signals, std::stop_source source)
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this, fd = signals.Fd(), source]() mutable {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
          if (::poll(fds, 2, -1) < 0) continue;
          // Checked first, so destruction wins over a signal pending at the same moment.
          if (fds[1].revents != 0) return;
          if (fds[0].revents & POLLIN) {
            source.request_stop();
            return;
          }
        }
      }) {}

StopSourceOnSignal::~StopSourceOnSignal() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // Joined before wake_ is closed, as the thread may still be polling it.
  thread_.join();
  ::close(wake_);
}

}  // namespace orvane::signals
