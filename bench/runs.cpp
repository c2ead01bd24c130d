/*
 * Starts a program as a child process, times it and prints the results, with helpers for the
 * files, environment and command line such a run needs. TempTree supplies a directory that can
 * serve as home for QuilletEnvironment and WriteCredentials. Measure repeats TimeRun and gathers
 * the samples into a Measured, which PrintRow turns into one table line. Median and PrintRow rely
 * on the times being sorted; Measure sorts them, and a caller filling a Measured itself must do
 * the same. Failures in a run go to standard error and come back as an empty optional, so no
 * partial figures are returned.
 */
#include "bench/runs.h"

#include <errno.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "pkg/fsutil/fsutil.h"

extern char** environ;

namespace orvane::bench {

errors::Result<TempTree> TempTree::Make(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp needs the six trailing X's and overwrites them in
  // place, so the pattern then holds the real path.
  std::string pattern = fsutil::Join({tmp && *tmp ? tmp : "/tmp", std::string(prefix) + ".XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) return errors::Fail(errors::FromErrno(errno, "mkdtemp", pattern));
  return TempTree(std::move(pattern));
}

TempTree::~TempTree() {
  // A moved-from TempTree has an empty path, so only the last owner removes the directory.
  if (path_.empty()) return;
  // The error_code overload reports failure without a filesystem_error being thrown out of the
  // destructor; the result is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> QuilletEnvironment(
    const std::string& home, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::pair<std::string, std::optional<std::string>>> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("QUILLET_")) all.emplace_back(std::string(entry.substr(0, entry.find('='))), std::nullopt);
  }
  // XDG_RUNTIME_DIR is redirected as well because D-Bus clients commonly fall back to the "bus"
  // socket there when no address is set.
  all.insert(all.end(), {{"HOME", home},
                         {"APPDATA", std::nullopt},
                         {"XDG_CONFIG_HOME", std::nullopt},
                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                         {"XDG_RUNTIME_DIR", home}});
  all.insert(all.end(), changes.begin(), changes.end());
  return process::EnvWith(all);
}

errors::Result<void> WriteCredentials(const std::string& home, const std::string& access_token,
                                      const std::string& refresh_token) {
  std::string dir = fsutil::Join({home, ".quillet"});
  TRY(fsutil::MkdirAll(dir, 0700));
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 3600;
  char expiry[32];
  // The trailing Z means UTC, hence gmtime and not localtime.
  std::strftime(expiry, sizeof expiry, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return fsutil::WriteFile(fsutil::Join({dir, "credentials"}),
                           "access_token: \"" + access_token + "\"\nrefresh_token: \"" + refresh_token +
                               "\"\nexpires_at: " + expiry +
                               "\nuser_email: \"ada@example.com\"\nuser_id: \"user-ada\"\n"
                               "org_id: \"org-example\"\norg_name: \"Example Org\"\n",
                           0600);
}

// Needs ms sorted. An even count averages the middle two: {1, 2, 4, 9} gives (2 + 4) / 2 = 3,
// while {1, 2, 9} gives 2. No samples gives 0.
double Measured::Median() const {
  size_t n = ms.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
}

std::optional<std::pair<double, process::Outcome>> TimeRun(const std::string& label,
                                                           const std::vector<std::string>& argv,
                                                           const process::Options& options) {
  auto start = std::chrono::steady_clock::now();
  auto r = process::Run(argv, options);
  // Read before the result is examined, so reporting an error stays outside the measured time;
  // steady_clock is unaffected by changes to the system time.
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!r) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, label.c_str(), r.error().Message().c_str());
    return std::nullopt;
  }
  if (r->exit_code != 0) {
    std::fprintf(stderr, "%s: %s exited with %d (signal %d%s): %s\n", program_invocation_short_name, label.c_str(),
                 r->exit_code, r->signal, r->timed_out ? ", timed out" : "", r->err.c_str());
    return std::nullopt;
  }
  return std::pair(std::chrono::duration<double, std::milli>(elapsed).count(), std::move(*r));
}

std::optional<Measured> Measure(const std::string& label, const std::vector<std::string>& argv,
                                const process::Options& options, int runs,
                                const std::function<errors::Result<void>()>& prepare) {
  Measured m;
  // The bound is inclusive because run 0 is the uncounted one: runs = 3 starts four processes and
  // keeps three times. Run 0 is still prepared, and its failure ends the measurement too.
  for (int i = 0; i <= runs; ++i) {
    if (prepare) {
      if (auto ready = prepare(); !ready) {
        std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, label.c_str(),
                     ready.error().Message().c_str());
        return std::nullopt;
      }
    }
    auto run = TimeRun(label, argv, options);
    if (!run) return std::nullopt;
    if (i == 0) continue;
    m.ms.push_back(run->first);
    m.peak_rss_kb = std::max(m.peak_rss_kb, run->second.max_rss_kb);
    m.out = std::move(run->second.out);
  }
  std::sort(m.ms.begin(), m.ms.end());
  return m;
}

void PrintHead() { std::printf("%-38s %10s %10s %14s\n", "", "median ms", "min ms", "peak RSS MiB"); }

void PrintRow(const std::string& label, const Measured& m) {
  std::printf("%-38s %10.1f %10.1f %14.1f\n", label.c_str(), m.Median(), m.ms.empty() ? 0 : m.ms.front(),
              static_cast<double>(m.peak_rss_kb) / 1024.0);
  // Shows each row as soon as it is measured, even when stdout is a pipe and so fully buffered.
  std::fflush(stdout);
}

void PrintFloor(long floor_kb) {
  std::printf("(each peak counts at least this program's own %.1f MiB)\n", static_cast<double>(floor_kb) / 1024.0);
}

long ResetPeakMemory() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    // Writing 5 makes Linux reset the peak resident size to the current one. Closing the file
    // flushes the write, so it must come before status is read.
    std::fputs("5", f);
    std::fclose(f);
  }
  auto status = fsutil::ReadFile("/proc/self/status");
  if (!status) return 0;
  auto at = status->find("VmHWM:");
  // Skips the six characters of "VmHWM:"; strtol passes over the blanks and stops at the unit, so
  // "VmHWM:    5120 kB" gives 5120.
  return at == std::string::npos ? 0 : std::strtol(status->c_str() + at + 6, nullptr, 10);
}

bool ParseCount(std::string_view value, int& out) {
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // The whole text must be consumed, so "12x" is refused, as are "0", an empty text and a number
  // too large for int.
  return ec == std::errc() && end == value.data() + value.size() && out >= 1;
}

Option CountOption(std::string_view name, int& out) {
  // The lambda holds a reference, so out must outlive the Option; the same goes for TextOption and
  // FlagOption.
  return {name, [&out](std::string_view v) { return ParseCount(v, out); }};
}

Option TextOption(std::string_view name, std::string& out) {
  return {name, [&out](std::string_view v) {
            out = v;
            return true;
          }};
}

Option FlagOption(std::string_view name, bool& out) {
  return {name,
          [&out](std::string_view) {
            out = true;
            return true;
          },
          false};
}

// Values are stored as they are read, so a repeated option keeps its last value, and options
// before a bad one have already taken effect when this returns false.
bool ParseOptions(int argc, char** argv, const std::vector<Option>& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto option = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == arg; });
    if (option == options.end()) return false;
    std::string_view value;
    if (option->takes_value) {
      if (i + 1 >= argc) return false;
      // The next argument is consumed whatever it looks like: in "--runs --quillet", the second
      // word becomes the count's value and is refused.
      value = argv[++i];
    }
    if (!option->take(value)) return false;
  }
  return true;
}

double Mib(double bytes) { return bytes / (1024.0 * 1024.0); }

bool IsTmpfs(const std::string& path) {
  struct statfs fs;
  // A path that statfs cannot examine, such as one that does not exist, gives false.
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

void PrintLoadAverage(const char* when) {
  // The file's text ends in its own newline, so the format adds none; if it cannot be read,
  // nothing is printed.
  if (auto load = fsutil::ReadFile("/proc/loadavg")) std::printf("load average at %s: %s", when, load->c_str());
}

void PrintTarget(const char* what, double value, const char* target, bool met) {
  std::printf("%-24s %8.2f   %-16s %s\n", what, value, target, met ? "met" : "MISSED");
}

}  // namespace orvane::bench
