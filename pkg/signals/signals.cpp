#include "pkg/signals/signals.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace orvane::signals {

errors::Result<std::unique_ptr<StopOnSignals>> StopOnSignals::Create(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  std::string names;
  for (int sig : signals) {
    sigaddset(&set, sig);
    names += (names.empty() ? "SIG" : ", SIG") + std::string(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
  }
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return errors::Fail(errors::FromErrno(err, "block", names));
  }
  int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::FromErrno(errno, "signalfd", names));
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
