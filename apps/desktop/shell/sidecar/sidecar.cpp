#include "apps/desktop/shell/sidecar/sidecar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/desktop/shell/sidecar/quillet.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"

#ifndef ORVANE_SIDECAR_BINARIES_DIR
#error "ORVANE_SIDECAR_BINARIES_DIR names the build tree's binaries folder"
#endif

namespace desktop {
namespace {

using std::chrono::steady_clock;
using orvane::strfmt::Sprintf;

constexpr auto kStopWait = std::chrono::seconds(2);
constexpr auto kStopLook = std::chrono::milliseconds(50);
constexpr auto kReclaimWait = std::chrono::seconds(2);
constexpr auto kReclaimLook = std::chrono::milliseconds(100);
constexpr const char* kBinariesName = "quillet-x86_64-pc-windows-msvc";

std::mutex places_mu;
std::optional<SidecarPlaces> places_set;  // guarded by places_mu

// The short runs under way, each removed by its caller once waited for.
std::mutex short_runs_mu;
std::condition_variable short_runs_changed;
// Each with whether EndShortRuns has ended it.
std::map<orvane::process::Child*, bool> short_runs;  // guarded by short_runs_mu
int short_runs_starting = 0;                          // guarded by short_runs_mu
bool short_runs_closed = false;                       // guarded by short_runs_mu

// How long EndShortRuns waits beyond the grace for the runs it ended.
constexpr auto kEndMargin = std::chrono::seconds(1);

// A span in milliseconds from the environment, else the default.
std::chrono::milliseconds spanFromEnv(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  long long ms = std::strtoll(value, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

// "120 s", or "250 ms" for a span that is not whole seconds.
std::string spanText(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return Sprintf("%d s", span.count() / 1000);
  return Sprintf("%d ms", span.count());
}

// The run as its errors name it: the program's file name and its words
// before the first option ("quillet servers", "quillet auth poll"), never
// an option's value.
std::string runName(const std::vector<std::string>& argv) {
  std::string name = std::filesystem::path(argv.front()).filename().string();
  for (size_t i = 1; i < argv.size() && !argv[i].starts_with('-'); ++i) name += " " + argv[i];
  return name;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A decimal u32 with an optional leading "+".
std::optional<uint32_t> ParsePid(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// How a child ended: "exit code: 3", "signal: 9 (SIGKILL)".
std::string ExitText(int exit_code, int signal) {
  if (signal == 0) return Sprintf("exit code: %d", exit_code);
  const char* name = ::sigabbrev_np(signal);
  if (name == nullptr) return Sprintf("signal: %d", signal);
  return Sprintf("signal: %d (SIG%s)", signal, name);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Where quillet is looked for, in ResolveSidecarPath's order.
std::vector<std::string> Candidates(const SidecarPlaces& places) {
  std::vector<std::string> found;
  if (!places.executable.empty()) {
    std::string dir = std::filesystem::path(places.executable).parent_path().string();
    if (!dir.empty())
      for (const char* name : kSidecarNames) found.push_back(dir + "/" + name);
  }
  if (!places.binaries.empty()) found.push_back(places.binaries + "/" + kBinariesName);
  return found;
}

// Asks an earlier `quillet serve` of our program that listens on the port
// to end, and gives it up to 2 s to let the port go. Any other listener is
// left alone.
void ReclaimPort(const std::string& sidecar, uint16_t port, const ProxyLog& log) {
  std::optional<uint32_t> pid = PortListenerPid(port);
  if (!pid) return;
  // The listener's program as the system knows it; a name cut short (as
  // `ps -o comm=` prints it) could never be told from another program.
  std::string program = orvane::platform::ProcessProgram(*pid);
  if (program.empty()) return;
  std::string ours = RealProgramPath(sidecar);
  if (ours.empty() || std::filesystem::path(program) != std::filesystem::path(ours)) {
    log(Sprintf("[proxy] port %d held by %s (pid %d), not our sidecar \u2014 leaving it alone", port, program, *pid));
    return;
  }
  log(Sprintf("[proxy] reclaiming orphaned sidecar pid=%d on port %d", *pid, port));
  if (!SendSigterm(*pid)) {
    log(Sprintf("[proxy] could not signal pid %d", *pid));
    return;
  }
  auto deadline = steady_clock::now() + kReclaimWait;
  for (;;) {
    if (steady_clock::now() >= deadline) {
      log(Sprintf("[proxy] pid %d still holding port %d after SIGTERM", *pid, port));
      return;
    }
    if (!PortListenerPid(port)) return;
    std::this_thread::sleep_for(kReclaimLook);
  }
}

}  // namespace

SidecarPlaces DefaultSidecarPlaces() { return {orvane::platform::ExecutablePath(), ORVANE_SIDECAR_BINARIES_DIR}; }

void SetSidecarPlaces(SidecarPlaces places) {
  std::lock_guard lock(places_mu);
  places_set = std::move(places);
}

std::string ResolveSidecarPath(const SidecarPlaces& places) {
  const std::vector<std::string> candidates = Candidates(places);
  for (const std::string& candidate : candidates)
    if (IsExecutableFile(candidate)) return candidate;
  // None may run. When PATH holds no quillet either, the first that is there
  // is the one to start, so that its failure says what stands in its place
  // (a file that may not run, a folder) rather than that nothing does.
  if (RealProgramPath("quillet").empty())
    for (const std::string& candidate : candidates)
      if (Exists(candidate)) return candidate;
  return "quillet";
}

std::string ResolveSidecarPath() {
  SidecarPlaces places;
  {
    std::lock_guard lock(places_mu);
    places = places_set ? *places_set : DefaultSidecarPlaces();
  }
  return ResolveSidecarPath(places);
}

std::string RealProgramPath(const std::string& path) {
  std::string found;
  if (path.find('/') != std::string::npos) {
    found = path;
  } else if (!path.empty()) {
    // The search that starting the program makes (execvp's).
    const char* env = std::getenv("PATH");
    std::string_view dirs = env != nullptr ? env : "/bin:/usr/bin";
    for (;;) {
      size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      std::string candidate = dir.empty() ? path : std::string(dir) + "/" + path;
      if (IsExecutableFile(candidate)) {
        found = candidate;
        break;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  if (found.empty()) return "";
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(found, ec);
  return ec ? "" : real.string();
}

const orvane::errors::Kind kRunEnded{"short run ended"};

namespace {

// The output as strfmt::LossyUTF8 has it; valid UTF-8, nearly always the
// case, is kept where it is rather than copied.
std::string lossy(std::string&& text) {
  return orvane::strfmt::ValidUTF8(text) ? std::move(text) : orvane::strfmt::LossyUTF8(text);
}

}  // namespace

orvane::errors::Result<CapturedRun> RunCaptured(const std::vector<std::string>& argv) {
  const std::string what = runName(argv);
  orvane::process::Options opts;
  opts.timeout = spanFromEnv(kShortRunTimeoutEnv, kShortRunTimeout);
  opts.end_grace = spanFromEnv(kShortRunGraceEnv, kShortRunGrace);
  opts.max_output = kShortRunMaxOutput;
  opts.own_group = true;
  opts.end_with_parent = true;
  {
    std::lock_guard lock(short_runs_mu);
    if (short_runs_closed)
      return orvane::errors::Fail(orvane::errors::Error(kRunEnded, what + " was not started as the desktop closes"));
    ++short_runs_starting;
  }
  auto started = orvane::process::Start(argv, opts);
  orvane::process::Child* running = started ? started->get() : nullptr;
  {
    std::lock_guard lock(short_runs_mu);
    --short_runs_starting;
    if (running != nullptr) {
      // Started while the end began: ended like the others.
      if (short_runs_closed) running->End();
      short_runs.emplace(running, short_runs_closed);
    }
    short_runs_changed.notify_all();
  }
  if (!started) return orvane::errors::Fail(std::move(started.error()));
  orvane::process::Outcome o = (*started)->Wait();
  bool ended_by_us = false;
  {
    std::lock_guard lock(short_runs_mu);
    ended_by_us = short_runs[running];
    short_runs.erase(running);
    short_runs_changed.notify_all();
  }
  if (o.timed_out)
    return orvane::errors::Fail(orvane::errors::Error(
        kRunEnded, Sprintf("%s did not finish within %s and was ended", what, spanText(*opts.timeout))));
  if (o.output_over_limit)
    return orvane::errors::Fail(orvane::errors::Error(
        kRunEnded, Sprintf("%s wrote more than %d MiB on one output and was ended", what, kShortRunMaxOutput >> 20)));
  if (ended_by_us && o.signal != 0)
    return orvane::errors::Fail(orvane::errors::Error(kRunEnded, what + " was ended as the desktop closes"));
  return CapturedRun{o.exit_code, o.signal, lossy(std::move(o.out)), lossy(std::move(o.err))};
}

void EndShortRuns() {
  std::unique_lock lock(short_runs_mu);
  short_runs_closed = true;
  for (auto& [child, ended] : short_runs) {
    if (!ended) child->End();
    ended = true;
  }
  // Each run ends within the grace; what is left after it is killed here.
  const auto patience = spanFromEnv(kShortRunGraceEnv, kShortRunGrace) + kEndMargin;
  if (!short_runs_changed.wait_for(lock, patience, [] { return short_runs.empty() && short_runs_starting == 0; }))
    for (auto& [child, ended] : short_runs) child->Signal(SIGKILL);
}

void ReopenShortRuns() {
  std::lock_guard lock(short_runs_mu);
  short_runs_closed = false;
}

std::string CapturedRun::FailureText() const {
  if (!orvane::strfmt::TrimSpace(err).empty()) return err;
  return ExitText(exit_code, signal);
}

orvane::errors::Result<CapturedRun> RunQuillet(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ResolveSidecarPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCaptured(argv);
}

std::optional<uint32_t> PortListenerPid(uint16_t port) {
  auto run = RunCaptured({"lsof", "-nP", Sprintf("-iTCP:%d", port), "-sTCP:LISTEN", "-t"});
  if (!run) return std::nullopt;
  std::string_view line = run->out;
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return ParsePid(orvane::strfmt::TrimSpace(line));
}

bool SendSigterm(uint32_t pid) {
  orvane::process::Options opts;
  opts.inherit_stdio = true;
  auto child = orvane::process::Start({"kill", std::to_string(pid)}, opts);
  return child && (*child)->Wait().exit_code == 0;
}

void LogToStderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<size_t>(n));
  }
}

orvane::errors::Result<void> StartSidecar(Cell<ProxyState>& cell, const ProxyLog& log) {
  auto guard = cell.Lock();
  if (!guard) return orvane::errors::Fail("lock: " + guard.error().Message());
  ProxyState& state = **guard;
  if (state.child) {
    auto ended = state.child->TryWait();
    if (!ended) {
      log(Sprintf("[proxy] could not poll child: %s; respawning", ended.error().Message()));
    } else if (!*ended) {
      return {};
    } else {
      log(Sprintf("[proxy] previous child exited (%s); respawning", ExitText((*ended)->exit_code, (*ended)->signal)));
    }
    state.child.reset();
  }

  std::string sidecar = ResolveSidecarPath();
  if (auto port = quillet::ProxyPort()) ReclaimPort(sidecar, *port, log);

  log(Sprintf("[proxy] spawning %s serve", sidecar));
  orvane::process::Options opts;
  opts.inherit_stdio = true;
  opts.detach_on_drop = true;
  opts.end_with_parent = true;
  auto child = orvane::process::Start(quillet::ServeCommand(sidecar), opts);
  if (!child) return orvane::errors::Fail("spawn quillet serve: " + child.error().Message());
  log(Sprintf("[proxy] started, pid=%d", (*child)->Pid()));
  state.child = std::move(*child);
  return {};
}

void StopSidecar(Cell<ProxyState>& cell, const ProxyLog& log) {
  auto guard = cell.Lock();
  if (!guard) {
    log(Sprintf("[proxy] lock poisoned on stop: %s", guard.error().Message()));
    return;
  }
  std::unique_ptr<orvane::process::Child> child = std::move((*guard)->child);
  if (!child) return;
  int pid = child->Pid();
  log(Sprintf("[proxy] stopping pid=%d", pid));
  if (SendSigterm(static_cast<uint32_t>(pid))) {
    auto deadline = steady_clock::now() + kStopWait;
    for (;;) {
      auto ended = child->TryWait();
      if (!ended) {
        log(Sprintf("[proxy] could not poll child during shutdown: %s", ended.error().Message()));
        break;
      }
      if (*ended) {
        log(Sprintf("[proxy] pid=%d exited cleanly", pid));
        return;
      }
      if (steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kStopLook);
    }
  }
  log(Sprintf("[proxy] pid=%d ignored SIGTERM after 2s; sending SIGKILL", pid));
  if (auto killed = child->Kill(); !killed) log(Sprintf("[proxy] kill failed: %s", killed.error().Message()));
  child->Wait();
}

}  // namespace desktop
