#include "pkg/signals/signals.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace orvane::signals {

errors::Result<std::unique_ptr<StopOnSignals>> StopOnSignals::Create() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return errors::Fail(errors::FromErrno(err, "block", "SIGINT and SIGTERM"));
  }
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

}  // namespace orvane::signals
