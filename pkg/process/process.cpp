#include "pkg/process/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace orvane::process {
namespace {

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void closeRead() { if (r >= 0) ::close(r); r = -1; }
  void closeWrite() { if (w >= 0) ::close(w); w = -1; }
};

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  Pipe out, err, in;
  std::string pending;  // what is still to be written to standard input
  bool detach = false;  // Options::detach_on_drop
  bool group = false;   // Options::own_group
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<size_t> max_output;
  std::optional<std::chrono::milliseconds> end_grace;
  // Set once the pump has begun to end the child; kill_at is when SIGTERM
  // turns into SIGKILL.
  bool ending = false;
  std::optional<std::chrono::steady_clock::time_point> kill_at;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string out_text, err_text;
  bool outputs_closed = false;
  bool timed_out = false;
  bool over_limit = false;
  std::thread pump;

  // Reaping: once `reaped` is set the pid is never signalled again.
  std::mutex reap_mu;
  bool reaped = false;
  bool end_known = false;  // status and usage say how it ended
  int status = 0;
  rusage usage{};

  // Reaps the child when it has ended; with `block`, waits for that first.
  // 1: reaped (now or before), 0: still running, -1: the system cannot tell
  // (*why says why).
  int reap(bool block, int* why = nullptr) {
    if (block) {
      // Waits without reaping, so that no lock is held meanwhile and a
      // signal sent by another thread still names this child.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard lock(reap_mu);
    if (reaped) return 1;
    pid_t r;
    while ((r = ::wait4(pid, &status, block ? 0 : WNOHANG, &usage)) < 0 && errno == EINTR) {
    }
    if (r == 0) return 0;
    if (r < 0 && !block) {
      if (why != nullptr) *why = errno;
      return -1;
    }
    reaped = true;
    end_known = r > 0;  // otherwise reaped by someone else
    return 1;
  }

  // How the reaped child ended, with the outputs given.
  Outcome outcome(std::string out_so_far, std::string err_so_far) {
    Outcome result;
    result.out = std::move(out_so_far);
    result.err = std::move(err_so_far);
    if (!end_known) return result;
    result.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
    return result;
  }

  // The signal to the child, or to its whole group: programs it started
  // may hold its outputs open after it has been reaped, and they end too.
  void send(int sig) {
    std::lock_guard reap_lock(reap_mu);
    if (group) ::kill(-pid, sig);
    else if (!reaped) ::kill(pid, sig);
  }

  // Ends the child for its timeout or output bound, once.
  void beginEnd() {
    if (ending) return;
    ending = true;
    if (!end_grace) return send(SIGKILL);
    send(SIGTERM);
    kill_at = std::chrono::steady_clock::now() + *end_grace;
  }

  // Moves the outputs into the texts and the input into the child until
  // both outputs are closed; ends the child at the deadline or once an
  // output passes its bound.
  void run() {
    std::string_view left = pending;
    if (in.w >= 0) {
      ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
      if (left.empty()) in.closeWrite();
    }
    char buf[65536];
    while (out.r >= 0 || err.r >= 0) {
      pollfd fds[3];
      int n = 0;
      if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
      if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
      if (in.w >= 0) fds[n++] = {in.w, POLLOUT, 0};
      int wait_ms = -1;
      for (const auto& at : {deadline, kill_at}) {
        if (!at) continue;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
        int until = ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
        wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
      }
      int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      const auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) {
        {
          std::lock_guard lock(mu);
          timed_out = true;
        }
        deadline.reset();
        beginEnd();
      }
      if (kill_at && now >= *kill_at) {
        kill_at.reset();
        send(SIGKILL);
      }
      if (ready <= 0) continue;
      for (int k = 0; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        if (fds[k].fd == in.w) {
          ssize_t w = ::write(in.w, left.data(), left.size());
          if (w > 0) left.remove_prefix(static_cast<size_t>(w));
          if (w < 0 && errno != EAGAIN && errno != EINTR) left = {};
          if (left.empty()) in.closeWrite();
          continue;
        }
        bool is_out = fds[k].fd == out.r;
        ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
        if (r > 0) {
          bool over = false;
          {
            std::lock_guard lock(mu);
            std::string& text = is_out ? out_text : err_text;
            size_t take = static_cast<size_t>(r);
            if (max_output && take > *max_output - std::min(*max_output, text.size())) {
              take = *max_output - std::min(*max_output, text.size());
              over = true;
              over_limit = true;
            }
            text.append(buf, take);
            changed.notify_all();
          }
          if (over) beginEnd();
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          (is_out ? out : err).closeRead();
        }
      }
    }
    in.closeWrite();
    std::lock_guard lock(mu);
    outputs_closed = true;
    changed.notify_all();
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}

Child::~Child() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->reap_mu);
    if (state_->reaped) return;
  }
  if (state_->detach) {
    State* s = state_.get();
    try {
      std::thread([s] {
        std::unique_ptr<State> owned(s);
        if (owned->pump.joinable()) owned->pump.join();
        owned->reap(true);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to reap it: the child runs on and is left to the end of
      // this process, with what its pump still uses.
    }
    (void)state_.release();  // the reaper (or nobody) owns it now
    return;
  }
  Signal(SIGKILL);
  Wait();
}

int Child::Pid() const { return state_->pid; }

std::string Child::Out() const {
  std::lock_guard lock(state_->mu);
  return state_->out_text;
}

std::string Child::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err_text;
}

bool Child::WaitOutput(const std::function<bool(std::string_view, std::string_view)>& done,
                       std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, limit, [&] {
    return state_->outputs_closed || done(state_->out_text, state_->err_text);
  });
  return done(state_->out_text, state_->err_text);
}

void Child::Signal(int sig) {
  std::lock_guard lock(state_->reap_mu);
  if (!state_->reaped) ::kill(state_->group ? -state_->pid : state_->pid, sig);
}

errors::Result<void> Child::Kill() {
  std::lock_guard lock(state_->reap_mu);
  if (state_->reaped) return {};
  if (::kill(state_->group ? -state_->pid : state_->pid, SIGKILL) != 0) return errors::Fail(errors::FromErrno(errno, "kill", std::to_string(state_->pid)));
  return {};
}

errors::Result<std::optional<Outcome>> Child::TryWait() {
  State& s = *state_;
  int err = 0;
  int r = s.reap(false, &err);
  if (r < 0) return errors::Fail(errors::FromErrno(err, "wait for", std::to_string(s.pid)));
  if (r == 0) return std::optional<Outcome>();
  std::lock_guard lock(s.mu);
  std::lock_guard reap_lock(s.reap_mu);
  return std::optional<Outcome>(s.outcome(s.out_text, s.err_text));
}

Outcome Child::Wait() {
  State& s = *state_;
  if (s.pump.joinable()) s.pump.join();
  s.reap(true);
  std::lock_guard lock(s.mu);
  std::lock_guard reap_lock(s.reap_mu);
  Outcome result = s.outcome(std::move(s.out_text), std::move(s.err_text));
  result.timed_out = s.timed_out;
  result.output_over_limit = s.over_limit;
  return result;
}

errors::Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) return errors::Fail("run: no program");
  auto s = std::make_unique<Child::State>();
  bool capture = !opts.inherit_stdio;
  bool feed = capture && opts.stdin_data;
  if (capture && (!s->out.open() || !s->err.open() || (feed && !s->in.open())))
    return errors::Fail(errors::FromErrno(errno, "pipe for", argv[0]));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture) {
    if (feed) posix_spawn_file_actions_adddup2(&fa, s->in.r, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, s->out.w, 1);
    posix_spawn_file_actions_adddup2(&fa, s->err.w, 2);
  }
  // Whatever another part of this process opened without close-on-exec
  // stays out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  // Every bit set: glibc's sigfillset leaves out the two signals that glibc
  // keeps for itself, and posix_spawn would leave those ignored in the child
  // and in the program it runs.
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  auto args = cstrings(argv);
  std::vector<char*> envp;
  if (opts.env) envp = cstrings(*opts.env);
  int rc = ::posix_spawnp(&s->pid, argv[0].c_str(), &fa, &attr, args.data(), opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errors::Fail(errors::FromErrno(rc, "start", argv[0]));
  s->detach = opts.detach_on_drop;
  s->group = opts.own_group;
  if (!capture) {
    std::lock_guard lock(s->mu);
    s->outputs_closed = true;
    return std::make_unique<Child>(std::move(s));
  }
  s->out.closeWrite();
  s->err.closeWrite();
  s->in.closeRead();
  if (feed) s->pending = *opts.stdin_data;
  if (opts.timeout) s->deadline = std::chrono::steady_clock::now() + *opts.timeout;
  s->max_output = opts.max_output;
  s->end_grace = opts.end_grace;
  Child::State* raw = s.get();
  try {
    s->pump = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    ::kill(s->pid, SIGKILL);
    s->reap(true);
    return errors::Fail(std::string("start ") + argv[0] + ": " + e.what());
  }
  return std::make_unique<Child>(std::move(s));
}

errors::Result<Outcome> Run(const std::vector<std::string>& argv, const Options& opts) {
  auto child = TRY(Start(argv, opts));
  return child->Wait();
}

std::vector<std::string> EnvWith(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& [k, v] : changes) changed |= name == k;
    if (!changed) env.emplace_back(entry);
  }
  for (const auto& [k, v] : changes)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

}  // namespace orvane::process
