// Running quillet as a whole process in a home of its own, N times, and
// printing the figures against their targets: what the benchmarks share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/process/process.h"

namespace orvane::bench {

// A directory made under $TMPDIR (or /tmp) from a name prefix, removed with
// all it holds when this object goes, on every way out of main.
class TempTree {
 public:
  static errors::Result<TempTree> Make(std::string_view prefix);
  TempTree(TempTree&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree();
  const std::string& Path() const { return path_; }

 private:
  explicit TempTree(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// This process's environment for a quillet run in home: HOME set, no session
// bus (the keyring refuses at once and the device key stays in its file),
// nothing else that points quillet elsewhere (QUILLET_*, APPDATA,
// XDG_CONFIG_HOME); then the changes given.
std::vector<std::string> QuilletEnvironment(
    const std::string& home, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes = {});

// The credentials file under home, as `quillet login` leaves it for the
// organisation server's default person, the access token good for an hour.
errors::Result<void> WriteCredentials(const std::string& home, const std::string& access_token,
                                      const std::string& refresh_token);

struct Measured {
  std::vector<double> ms;  // wall times of the counted runs, sorted
  long peak_rss_kb = 0;    // the largest peak resident memory of the counted runs
  std::string out;         // standard output of the last run
  double Median() const;
};

// Runs argv once as a whole process and returns its wall time in
// milliseconds, from spawn to exit, and how it ended. Nothing, after printing
// why on standard error, when it cannot start or ends other than with
// status 0.
std::optional<std::pair<double, process::Outcome>> TimeRun(const std::string& label,
                                                           const std::vector<std::string>& argv,
                                                           const process::Options& options = {});

// Runs argv once uncounted, then `runs` times, each as a whole process from
// spawn to exit; before each run, outside the clock, `prepare` when given.
// Nothing, after printing why on standard error, when a run cannot start or
// ends other than with status 0, or when `prepare` fails.
std::optional<Measured> Measure(const std::string& label, const std::vector<std::string>& argv,
                                const process::Options& options, int runs,
                                const std::function<errors::Result<void>()>& prepare = {});

// The table of figures: its head, one row per command, and the note that
// every peak counts this program's own memory (floor_kb, ResetPeakMemory).
void PrintHead();
void PrintRow(const std::string& label, const Measured& m);
void PrintFloor(long floor_kb);

// Resets this process's peak resident memory to what it holds now and
// returns that in KiB (0 when the system cannot tell). A started child shares
// this process's memory until it runs its program, and Linux counts that
// memory's peak in the child's: call it after building large inputs.
long ResetPeakMemory();

// A whole number of at least 1.
bool ParseCount(std::string_view value, int& out);

// One option of a benchmark's command line: "--name VALUE", or a flag alone
// when it takes no value (take then gets an empty text).
struct Option {
  std::string_view name;
  std::function<bool(std::string_view value)> take;  // false: the value is refused
  bool takes_value = true;
};
Option CountOption(std::string_view name, int& out);
Option TextOption(std::string_view name, std::string& out);
Option FlagOption(std::string_view name, bool& out);

// Reads argv[1..] against the options; false for an unknown name, a missing
// value or a value refused.
bool ParseOptions(int argc, char** argv, const std::vector<Option>& options);

double Mib(double bytes);

// True when path is on a tmpfs, where writing a file costs no disk.
bool IsTmpfs(const std::string& path);

// "load average at the start: ..." (or at `when`) from /proc/loadavg: other
// work on the machine moves every figure.
void PrintLoadAverage(const char* when = "the start");

// One line of the verdict: what, its value, the target, "met" or "MISSED".
void PrintTarget(const char* what, double value, const char* target, bool met);

}  // namespace orvane::bench
