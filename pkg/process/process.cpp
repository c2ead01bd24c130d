#include "pkg/process/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// Appends to an output that may run to tens of MiB. Past a MiB each new
// buffer is asked of the kernel in huge pages before anything is written to
// it, and up to 64 MiB is eight times the last: on some machines touching
// fresh memory costs far more than the copy itself, a 4 KiB page at a time
// most of all, so an output is moved as seldom as it can be. Only what is
// written takes memory; the output is read once and let go.
void appendOutput(std::string& text, const char* data, size_t size) {
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t need = text.size() + size;
  if (need > text.capacity() && need > kHuge / 2) {
    std::string grown;
    // Three huge pages at least, so that two whole ones lie inside it
    // wherever the allocator places it.
    const size_t times = text.capacity() < (size_t{64} << 20) ? 8 : 2;
    grown.reserve(std::max({times * text.capacity(), need, 3 * kHuge}));
    const auto start = reinterpret_cast<uintptr_t>(grown.data());
    const uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (start + grown.capacity()) & ~(kHuge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    grown.append(text);
    text.swap(grown);
  }
  text.append(data, size);
}

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Where the program is looked for, in order: the name itself when it has a
// slash, else each folder of this process's PATH (as execvp searches).
std::vector<std::string> programPlaces(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> places;
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    places.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return places;
}

// Everything the child does between its start and its program, made ready
// by the parent: until it runs the program the child shares the parent's
// memory, so it allocates nothing, only reads this and writes `error`.
struct SpawnPlan {
  std::vector<std::string> places;  // programPlaces
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool capture = false;  // standard input, output and error from below
  int in = -1;           // standard input; -1: /dev/null
  int out = -1, err = -1;
  const char* dir = nullptr;  // working directory; nullptr: this one
  bool own_group = false;
  bool end_with_parent = false;
  pid_t parent = 0;
  int error = 0;  // set by the child: why its program could not run
};

[[noreturn]] void childFails(SpawnPlan* plan) {
  plan->error = errno;
  _exit(127);
}

// The child, on a stack of its own. Its signals are all blocked on entry.
__attribute__((no_sanitize("address"))) int childMain(void* arg) {
  auto* plan = static_cast<SpawnPlan*>(arg);
  // Every disposition back to the default, through the system call so that
  // the signals glibc keeps for itself are reset too: no handler of the
  // parent may run here, and nothing the parent ignores reaches the program.
  // All zeros is SIG_DFL with no flags and no mask in every layout.
  struct {
    void* handler;
    unsigned long flags, words[3];
  } dfl{};
  for (int sig = 1; sig < _NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, _NSIG / 8);
  if (plan->own_group && ::setpgid(0, 0) != 0) childFails(plan);
  if (plan->end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFails(plan);
    if (::getppid() != plan->parent) _exit(127);  // the parent has gone already
  }
  if (plan->capture) {
    // Above the standard three first, so that none is overwritten early.
    int in = plan->in >= 0 ? plan->in : ::open("/dev/null", O_RDONLY);
    in = in < 0 ? -1 : ::fcntl(in, F_DUPFD_CLOEXEC, 3);
    int out = ::fcntl(plan->out, F_DUPFD_CLOEXEC, 3);
    int err = ::fcntl(plan->err, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
      childFails(plan);
  }
  // Whatever another part of this process opened without close-on-exec
  // stays out of the child too.
  ::closefrom(3);
  if (plan->dir != nullptr && ::chdir(plan->dir) != 0) childFails(plan);
  sigset_t none;
  sigemptyset(&none);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, _NSIG / 8);
  // A folder in the program's place is refused as one (the system says
  // only that it may not be run), unless a file was refused too.
  bool denied = false, folder = false;
  for (const std::string& place : plan->places) {
    ::execve(place.c_str(), plan->argv, plan->envp);
    if (errno == EACCES) {
      struct stat st;
      if (::stat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folder = true;
      else denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
      childFails(plan);
    }
  }
  if (denied) errno = EACCES;
  else if (folder) errno = EISDIR;
  childFails(plan);
}

// Starts the child of the plan from the calling thread; its id, or the
// error number of why it could not run its program.
std::expected<pid_t, int> spawn(SpawnPlan& plan) {
  constexpr size_t kStack = 64 * 1024;
  std::unique_ptr<char[]> stack(new char[kStack]);
  char* top = stack.get() + kStack;
  top -= reinterpret_cast<uintptr_t>(top) % 16;
  plan.parent = ::getpid();
  // The child starts with every signal blocked and lets them through only
  // once its dispositions are the defaults. It shares this memory and this
  // thread waits (CLONE_VFORK) until it has run its program or failed to.
  sigset_t all, old;
  std::memset(&all, 0xff, sizeof all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int why = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(why);
  if (plan.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(plan.error);
  }
  return pid;
}

// The one thread that starts the children that end with this process:
// Linux sends a child its parent-death signal when the thread that started
// it ends, so it is a thread that lives as long as the process.
class Spawner {
 public:
  // Throws std::system_error when the thread cannot be made.
  static Spawner& get() {
    static Spawner* spawner = new Spawner;  // used until the process ends
    return *spawner;
  }
  std::expected<pid_t, int> Spawn(SpawnPlan& plan) {
    Job job{&plan, std::nullopt};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    changed_.notify_all();
    changed_.wait(lock, [&] { return job.result.has_value(); });
    return *job.result;
  }

 private:
  struct Job {
    SpawnPlan* plan;
    std::optional<std::expected<pid_t, int>> result;
  };
  Spawner() {
    // Made with every signal blocked: none is handled on this thread.
    sigset_t all, old;
    std::memset(&all, 0xff, sizeof all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { serve(); }).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  [[noreturn]] void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      auto result = spawn(*job->plan);
      lock.lock();
      job->result = result;
      changed_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job*> jobs_;
};

}  // namespace

struct Child::State {
  pid_t pid = -1;
  Pipe out, err, in;
  std::string pending;  // what is still to be written to standard input
  bool detach = false;  // Options::detach_on_drop
  bool group = false;   // Options::own_group
  // Readable once the child has ended (-1: the system has none; the pump
  // then looks every kExitLook); readable when End was asked (-1: no pump).
  int pidfd = -1, wake = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<size_t> max_output;
  std::optional<std::chrono::milliseconds> end_grace;
  // Set once the pump has begun to end the child; kill_at is when SIGTERM
  // turns into SIGKILL; killed once SIGKILL has been sent.
  bool ending = false;
  bool killed = false;
  std::optional<std::chrono::steady_clock::time_point> kill_at;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string out_text, err_text;
  bool outputs_closed = false;
  bool timed_out = false;
  bool over_limit = false;
  bool end_asked = false;   // End
  bool kill_asked = false;  // the Child's destruction
  std::thread pump;

  // Reaping: once `reaped` is set the pid is never signalled again.
  std::mutex reap_mu;
  bool reaped = false;
  bool end_known = false;  // status and usage say how it ended
  int status = 0;
  rusage usage{};

  static constexpr std::chrono::milliseconds kExitLook{100};

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
    if (wake >= 0) ::close(wake);
  }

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

  // Whether the child has ended, without reaping it (for a system with no
  // pidfd).
  bool hasEnded() {
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    return r < 0 || info.si_pid != 0;  // an error: reaped already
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

  void kill() {
    send(SIGKILL);
    killed = true;
  }

  // Asks the pump to end the child (End), or to kill it at once; false
  // when there is no pump.
  bool ask(bool at_once) {
    if (wake < 0) return false;
    {
      std::lock_guard lock(mu);
      (at_once ? kill_asked : end_asked) = true;
    }
    uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
    return true;
  }

  // Ends the child for a bound or End, once.
  void beginEnd() {
    if (ending) return;
    ending = true;
    if (!end_grace) return kill();
    send(SIGTERM);
    kill_at = std::chrono::steady_clock::now() + *end_grace;
  }

  // Moves the outputs into the texts and the input into the child until
  // both outputs are closed and the child has ended; ends the child at the
  // deadline, once an output passes its bound or when End asks. Once the
  // child has ended after SIGKILL, its outputs are closed, whatever other
  // program still holds them open.
  void run() {
    std::string_view left = pending;
    if (in.w >= 0) {
      ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
      if (left.empty()) in.closeWrite();
    }
    char buf[65536];
    bool ended = false;  // the child has ended; it may not be reaped yet
    for (;;) {
      if (out.r < 0 && err.r < 0) {
        std::lock_guard lock(mu);
        if (!outputs_closed) {
          outputs_closed = true;
          changed.notify_all();
        }
        if (ended) break;
      }
      pollfd fds[5];
      int n = 0;
      if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
      if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
      if (in.w >= 0) fds[n++] = {in.w, POLLOUT, 0};
      if (pidfd >= 0 && !ended) fds[n++] = {pidfd, POLLIN, 0};
      fds[n++] = {wake, POLLIN, 0};
      int wait_ms = -1;
      for (const auto& at : {deadline, kill_at}) {
        if (!at) continue;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
        int until = ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
        wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
      }
      if (pidfd < 0 && !ended) {
        int look = static_cast<int>(kExitLook.count());
        wait_ms = wait_ms < 0 ? look : std::min(wait_ms, look);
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
        kill();
      }
      for (int k = 0; k < n && ready > 0; ++k) {
        if (fds[k].revents == 0) continue;
        if (fds[k].fd == wake) {
          uint64_t count = 0;
          (void)::read(wake, &count, sizeof count);
          bool end = false, at_once = false;
          {
            std::lock_guard lock(mu);
            end = end_asked;
            at_once = kill_asked;
          }
          if (at_once) {
            ending = true;
            kill();
          } else if (end) {
            beginEnd();
          }
          continue;
        }
        if (fds[k].fd == pidfd) {
          ended = true;
          continue;
        }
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
            appendOutput(text, buf, take);
            changed.notify_all();
          }
          if (over) beginEnd();
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          (is_out ? out : err).closeRead();
        }
      }
      if (pidfd < 0 && !ended) ended = hasEnded();
      if (killed && ended) {
        out.closeRead();
        err.closeRead();
        in.closeWrite();
      }
    }
    in.closeWrite();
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
  state_->ask(true);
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

void Child::End() {
  if (!state_->ask(false)) Signal(SIGKILL);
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
  // A program receives each argument up to its first NUL: one that holds
  // a NUL would reach it cut, as another argument than the one given.
  for (const std::string& arg : argv)
    if (arg.find('\0') != std::string::npos)
      return errors::Fail("start " + std::string(argv[0].c_str()) + ": an argument holds a NUL character");
  auto s = std::make_unique<Child::State>();
  bool capture = !opts.inherit_stdio;
  bool feed = capture && opts.stdin_data;
  if (capture && (!s->out.open() || !s->err.open() || (feed && !s->in.open())))
    return errors::Fail(errors::FromErrno(errno, "pipe for", argv[0]));

  if (capture) {
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) return errors::Fail(errors::FromErrno(errno, "eventfd for", argv[0]));
  }

  auto args = cstrings(argv);
  std::vector<char*> envp;
  if (opts.env) envp = cstrings(*opts.env);
  SpawnPlan plan;
  plan.places = programPlaces(argv[0]);
  plan.argv = args.data();
  plan.envp = opts.env ? envp.data() : environ;
  plan.capture = capture;
  plan.in = feed ? s->in.r : -1;
  plan.out = s->out.w;
  plan.err = s->err.w;
  plan.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  plan.own_group = opts.own_group;
  plan.end_with_parent = opts.end_with_parent;
  std::expected<pid_t, int> started;
  try {
    started = opts.end_with_parent ? Spawner::get().Spawn(plan) : spawn(plan);
  } catch (const std::system_error& e) {
    return errors::Fail(std::string("start ") + argv[0] + ": " + e.what());
  }
  if (!started) return errors::Fail(errors::FromErrno(started.error(), "start", argv[0]));
  s->pid = *started;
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
  // Opened before anything could reap the child, so it names this child.
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0));
  Child::State* raw = s.get();
  try {
    s->pump = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    s->send(SIGKILL);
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
