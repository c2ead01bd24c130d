// Running other programs: the one process runner of the project.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::process {

struct Options {
  // The child's whole environment as NAME=VALUE; this process's when unset.
  std::optional<std::vector<std::string>> env;
  // Working directory; this process's when empty.
  std::string dir;
  // Written to the child's standard input, which is then closed; with no
  // value the child reads /dev/null.
  std::optional<std::string> stdin_data;
  // When set, the child is ended once it has run this long (see end_grace),
  // whatever it does with its outputs.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, each captured output keeps at most this many bytes; a child
  // that writes more on either is ended (see end_grace) and the rest of
  // what it writes is read and dropped.
  std::optional<size_t> max_output;
  // How a child is ended for its timeout, max_output or End: unset, SIGKILL
  // at once; set, SIGTERM, then SIGKILL once this much more has passed. Once
  // it has ended after SIGKILL its outputs are closed, even while programs
  // outside its group (in a session of their own) still hold them open.
  std::optional<std::chrono::milliseconds> end_grace;
  // When set, the child leads a process group of its own, and the signals
  // that end it (Signal, the timeout, max_output, destruction) reach the
  // whole group, so programs it started cannot hold its outputs open.
  bool own_group = false;
  // When set, the child uses this process's standard input, output and
  // error: nothing is captured, and neither stdin_data nor timeout is used.
  bool inherit_stdio = false;
  // When set, a Child destroyed while its program runs lets it run on, and
  // a thread of its own reaps it once it ends; otherwise it is killed.
  bool detach_on_drop = false;
  // When set, the child is killed (SIGKILL) when this process ends, however
  // it ends, a crash or SIGKILL included (programs it started are not).
  bool end_with_parent = false;
};

struct Outcome {
  std::string out;        // everything the child wrote on standard output
  std::string err;        // ... and on standard error
  int exit_code = -1;     // the exit status, or -1 when a signal ended it
  int signal = 0;         // the signal that ended it, or 0
  bool timed_out = false;
  // An output passed Options::max_output: what it holds is cut there.
  bool output_over_limit = false;
  // The child's peak resident set in KiB, its waited-for descendants
  // included (a `sh -c` reports the largest program it ran). Linux counts in
  // it this process's own peak up to the start, since the child shares this
  // process's memory until it runs its program.
  long max_rss_kb = 0;
};

// A running program whose outputs are collected by a thread of its own, so
// that it never blocks on a full pipe. Any thread may call its methods; the
// process id is never signalled once the child has been reaped, so a signal
// never reaches another process that has taken the id since.
class Child {
 public:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child not waited for is killed (SIGKILL) and reaped, or with
  // Options::detach_on_drop left running and reaped once it ends.
  ~Child();

  int Pid() const;
  // Everything written on standard output / standard error so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until done(out, err) holds, `limit` has passed or the child has
  // closed both outputs; returns done's last answer.
  bool WaitOutput(const std::function<bool(std::string_view out, std::string_view err)>& done,
                  std::chrono::milliseconds limit) const;
  // Sends the signal (to its group with Options::own_group); nothing once
  // the child has been waited for.
  void Signal(int sig);
  // Ends the child as its bounds do (Options::end_grace) and returns at
  // once; Wait then returns within the grace. A child whose outputs are not
  // captured is sent SIGKILL.
  void End();
  // Ends the child at once (SIGKILL). Succeeds too when it has ended
  // already; fails with the system's message when the signal cannot be sent.
  errors::Result<void> Kill();
  // Asks, without waiting, whether the child has ended: how it ended (with
  // the outputs collected so far) once it has, and reaps it; no value while
  // it runs. Fails with the system's message when the system cannot tell.
  errors::Result<std::optional<Outcome>> TryWait();
  // Waits for the child to end and its outputs to close (ending it once
  // Options::timeout has passed since it started, or an output passed
  // Options::max_output) and returns all it wrote and how it ended. Call
  // once; it may follow a TryWait that found the child ended.
  Outcome Wait();

 private:
  std::unique_ptr<State> state_;
};

// Starts argv[0] (searched in PATH when it has no slash) with the arguments
// and both outputs captured. Fails only when the program cannot be started,
// with the system's reason ("start PROGRAM: Permission denied", "...: Is a
// directory" for a folder in its place), or when an argument holds a NUL
// character, which no program could be given whole.
// Safe from any thread: pipes are close-on-exec and the child closes every
// descriptor above 2 before its program runs, so children started by other
// threads never hold them open. The child starts with every signal at its
// default disposition and none blocked, whatever this process ignores.
errors::Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv, const Options& opts = {});

// Start, then Wait.
errors::Result<Outcome> Run(const std::vector<std::string>& argv, const Options& opts = {});

// This process's environment with the named variables set (VALUE given) or
// removed (no value).
std::vector<std::string> EnvWith(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace orvane::process
