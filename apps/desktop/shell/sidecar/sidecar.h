// Where the desktop finds quillet, the one way it runs quillet for a short
// answer, and the supervisor of the long-lived `quillet serve`.
//
// The supervisor's reports are single lines that begin with "[proxy] ",
// written to a ProxyLog (standard error unless a caller gives another).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/state/cell.h"
#include "apps/desktop/shell/state/proxy_state.h"
#include "pkg/errors/errors.h"

namespace desktop {

// The file names under which quillet is looked for beside the desktop's
// executable, in this order.
inline constexpr const char* kSidecarNames[] = {
    "quillet", "quillet.exe", "quillet-x86_64-pc-windows-msvc", "quillet-x86_64-pc-windows-msvc.exe"};

// Where ResolveSidecarPath looks.
struct SidecarPlaces {
  std::string executable;  // the running executable's path; "" when unknown
  std::string binaries;    // the build tree's `binaries` folder
};

// The running program's places: its own executable and the binaries folder
// of the source tree it was built from.
SidecarPlaces DefaultSidecarPlaces();

// Replaces the places that every later ResolveSidecarPath() uses (a test
// puts a stub quillet in a folder of its own). Any thread.
void SetSidecarPlaces(SidecarPlaces places);

// The quillet to run: the first of kSidecarNames in the executable's folder,
// else "quillet-x86_64-pc-windows-msvc" in the binaries folder, else the bare
// name "quillet", which starting then looks up in PATH. Only a regular file
// that this user may execute counts; when none does and PATH holds no
// quillet, the first of those places where something stands (a file that
// may not run, a folder) is returned, so that starting it fails with what
// it is. Never fails. Any thread.
std::string ResolveSidecarPath(const SidecarPlaces& places);
// With the places in effect (DefaultSidecarPlaces unless set).
std::string ResolveSidecarPath();

// The real path of the program that `path` names (a bare name is looked up
// in PATH as starting it would); "" when there is none.
std::string RealProgramPath(const std::string& path);

// A finished run whose outputs were read.
struct CapturedRun {
  int exit_code = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // all of standard output, as strfmt::LossyUTF8, untrimmed
  std::string err;     // all of standard error, likewise
  bool Succeeded() const { return exit_code == 0; }
  // What a failed run said: its standard error when that holds more than
  // white space, else how it ended ("exit code: 3", "signal: 9 (SIGKILL)").
  std::string FailureText() const;
};

// The bounds of every short run. A run still going after the time-out is
// ended (SIGTERM to it and the programs it started, SIGKILL once the grace
// has passed too, then its outputs closed, whoever else holds them); so is
// one that writes more than the output bound on either stream. The environment may shorten the two spans, in
// milliseconds: ORVANE_SHORT_RUN_TIMEOUT_MS and ORVANE_SHORT_RUN_GRACE_MS,
// read at each run.
inline constexpr std::chrono::milliseconds kShortRunTimeout = std::chrono::seconds(120);
inline constexpr std::chrono::milliseconds kShortRunGrace = std::chrono::seconds(2);
inline constexpr size_t kShortRunMaxOutput = size_t{64} << 20;
inline constexpr const char* kShortRunTimeoutEnv = "ORVANE_SHORT_RUN_TIMEOUT_MS";
inline constexpr const char* kShortRunGraceEnv = "ORVANE_SHORT_RUN_GRACE_MS";

// The kind of a short run that was ended for a bound; its message names
// the program, its words before the first option, and the bound.
extern const orvane::errors::Kind kRunEnded;

// Runs argv[0] (searched in PATH when it has no slash) with exactly these
// arguments, this process's environment and working directory, an empty
// standard input and both outputs read, and waits for it within the short
// runs' bounds. The program is killed when this process ends, however it
// ends. Fails when the program cannot be started, with the system's
// message, and with kRunEnded when a bound ended it (then nothing it wrote
// is returned) or EndShortRuns has been called. Any thread, any number at
// once.
orvane::errors::Result<CapturedRun> RunCaptured(const std::vector<std::string>& argv);

// Ends every short run still going, and the programs they started: SIGTERM,
// then SIGKILL to those still there after the grace; returns once they have
// ended. Their callers get kRunEnded, and so does every later RunCaptured,
// which starts nothing. For the end of the program; any thread.
void EndShortRuns();
// Lets short runs start again after EndShortRuns. For tests.
void ReopenShortRuns();

// RunCaptured with ResolveSidecarPath(), found anew for this run, followed
// by the arguments: every short-lived quillet run of the desktop (the
// command lines are quillet.h's).
orvane::errors::Result<CapturedRun> RunQuillet(const std::vector<std::string>& args);

// The process id that `lsof` names first as listening on the TCP port; none
// when lsof cannot be run or names none.
std::optional<uint32_t> PortListenerPid(uint16_t port);

// Runs `kill PID` with this process's standard streams; true when it exited
// with status 0.
bool SendSigterm(uint32_t pid);

// Receives one "[proxy] " line, without its line feed.
using ProxyLog = std::function<void(std::string_view line)>;
// Writes the line and a line feed on standard error, in one write.
void LogToStderr(std::string_view line);

// Makes sure one `quillet serve` runs, stored in the cell: nothing when the
// stored child still runs; otherwise, after asking an earlier `quillet
// serve` of the same program that still listens on the proxy port to end,
// starts one with this process's standard streams, killed when this process
// ends, however it ends. Holds the cell's lock
// throughout, so it may block for seconds. Fails with "lock: ..." for a
// poisoned cell and "spawn quillet serve: ..." when it cannot start it.
orvane::errors::Result<void> StartSidecar(Cell<ProxyState>& cell, const ProxyLog& log = LogToStderr);

// Ends the stored child, if any, and empties the cell: SIGTERM through
// SendSigterm, up to 2 s for it to end, then SIGKILL and a wait. A poisoned
// cell is left as it is. Holds the cell's lock throughout.
void StopSidecar(Cell<ProxyState>& cell, const ProxyLog& log = LogToStderr);

}  // namespace desktop
