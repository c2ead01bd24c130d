// The desktop's tests' stand-in quillet (the program of
// quillet_testing_program.cpp) in a temporary folder, with a script beside
// it that answers each run by its first argument as the test set it up and
// records every run's arguments. With UseQuillet it is the quillet that the
// desktop finds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace desktop::testing {

class QuilletStub {
 public:
  QuilletStub();

  // A run whose first argument is `command` prints `out` on standard output
  // and `err` on standard error, then exits with `code`. Unset: prints
  // nothing and exits with 0.
  void On(const std::string& command, const std::string& out, const std::string& err = "", int code = 0);
  // Runs of `command` then run the shell text (after any hold, before
  // printing what On set).
  void Script(const std::string& command, const std::string& shell);
  // The process id of the last run of `command` to start; 0 before any.
  int LastPid(const std::string& command) const;
  // Runs of `command` wait, once they have been recorded, until Release.
  void Hold(const std::string& command);
  // Lets every held run of `command` go on; waits until one has come.
  void Release(const std::string& command);

  // The runs so far, in the order they started, each its arguments.
  std::vector<std::vector<std::string>> Calls() const;
  // The runs whose first argument is `command`.
  int Count(const std::string& command) const;

  const std::string& Dir() const { return dir_.Path(); }
  // The folder of the script, named "quillet".
  std::string BinDir() const { return dir_.Path("bin"); }

 private:
  orvane::testutil::TempDir dir_;
};

// Until the object goes, the desktop finds the stub as the quillet beside
// its executable, or, made without a stub, finds no quillet anywhere (PATH
// holds only the system's programs). The test's thread, before other
// threads start.
class UseQuillet {
 public:
  explicit UseQuillet(const QuilletStub& stub);
  UseQuillet();
  ~UseQuillet();
  UseQuillet(const UseQuillet&) = delete;
  UseQuillet& operator=(const UseQuillet&) = delete;

 private:
  orvane::testutil::ScopedEnv path_;
};

}  // namespace desktop::testing
