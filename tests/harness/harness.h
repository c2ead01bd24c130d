// Runs the built quillet as a user would: a fresh temporary home, an
// environment without the caller's quillet settings, both outputs and the
// exit status captured.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/process/process.h"
#include "tests/support/testutil.h"

namespace orvane::testing {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// The controls in what quillet printed that are not its own: every byte
// below 0x20 but the line break, DEL and the C1 controls (U+0080..U+009F),
// once the colour codes quillet writes (ESC [ digits and semicolons m) are
// taken out, each shown as <xx>; "" when there is none.
std::string StrayControls(std::string_view printed);

class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The temporary home directory.
  const std::string& Home() const { return home_.Path(); }
  // Sets (or, with nullopt, removes) a variable of the environment quillet gets.
  void SetEnv(const std::string& name, std::optional<std::string> value);
  // Makes a recorder installed under dir (testutil::InstallURLRecorder) the
  // browser that quillet opens URLs with, and no other.
  testutil::URLRecorder RecordBrowser(const testutil::TempDir& dir);
  // Runs quillet with the arguments; fails the test when it cannot start or
  // runs for more than testutil::kPatience.
  Outcome Quillet(const std::vector<std::string>& args, std::optional<std::string> stdin_data = std::nullopt);
  // Runs the command line as Quillet runs quillet (the home, the
  // environment, the bound): for a program that sets the process up and then
  // runs QuilletPath().
  Outcome Run(const std::vector<std::string>& argv, std::optional<std::string> stdin_data = std::nullopt);

  // Starts quillet with the arguments, as Quillet would, and leaves it
  // running; nullptr (and a failed test) when it cannot start. A child not
  // waited for is killed with the Child, and Wait kills one still running
  // twice testutil::kPatience after its start.
  std::unique_ptr<process::Child> Start(const std::vector<std::string>& args);
  // The same, quillet run by a launcher: a program with its arguments (such
  // as `prlimit --nofile=N:N --`) that runs the command following them.
  std::unique_ptr<process::Child> StartUnder(const std::vector<std::string>& launcher,
                                             const std::vector<std::string>& args);

  // Path helpers under the home.
  std::string Path(const std::string& relative) const { return home_.Path(relative); }
  void WriteFile(const std::string& relative, const std::string& content) const { home_.Write(relative, content); }
  std::string ReadFile(const std::string& relative) const { return home_.Read(relative); }

  static std::string QuilletPath();

 private:
  process::Options options() const;

  testutil::TempDir home_{"quillet-e2e"};
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

}  // namespace orvane::testing
