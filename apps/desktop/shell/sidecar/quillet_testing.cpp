/*
 * Answers quillet runs from files in a temporary folder, named after the run's first argument. On,
 * Script and Hold write those files and the shell script looks them up at each run, so they must
 * be in place before the run they shape. The script leaves the arguments and process id behind for
 * Calls, Count and LastPid, while UseQuillet points the desktop's lookup at that folder or at
 * nothing.
 */
#include "apps/desktop/shell/sidecar/quillet_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/shell/sidecar/sidecar.h"

namespace desktop::testing {
namespace {

constexpr const char* kSystemPath = "/usr/bin:/bin";

#ifndef QUILLET_TESTING_PROGRAM
#error "QUILLET_TESTING_PROGRAM names the stand-in quillet program"
#endif

}  // namespace

QuilletStub::QuilletStub() : dir_("quillet-stub") {
  const std::string d = dir_.Path();
  // The program runs the script beside it with its arguments.
  std::filesystem::create_directories(dir_.Path("bin"));
  std::filesystem::copy_file(QUILLET_TESTING_PROGRAM, dir_.Path("bin/quillet"));
  // The run is recorded before the hold, so Calls already shows a held run. printf repeats its
  // format for each argument, so "auth poll" is written [auth][poll]. The .sh text is sourced, so
  // an exit in it ends the run before .out, .err and .code are used.
  dir_.Write("bin/quillet.sh", "#!/bin/sh\n"
                            "d='" + d + "'\n"
                            "line=$(printf '[%s]' \"$@\")\n"
                            "printf '%s\\n' \"$line\" >> \"$d/calls\"\n"
                            "k=\"$1\"\n"
                            "echo $$ > \"$d/$k.pid\"\n"
                            "if [ -p \"$d/$k.hold\" ]; then read _ < \"$d/$k.hold\"; fi\n"
                            "if [ -f \"$d/$k.sh\" ]; then . \"$d/$k.sh\"; fi\n"
                            "if [ -f \"$d/$k.out\" ]; then cat \"$d/$k.out\"; fi\n"
                            "if [ -f \"$d/$k.err\" ]; then cat \"$d/$k.err\" >&2; fi\n"
                            "if [ -f \"$d/$k.code\" ]; then exit \"$(cat \"$d/$k.code\")\"; fi\n"
                            "exit 0\n");
  dir_.Write("calls", "");
}

void QuilletStub::On(const std::string& command, const std::string& out, const std::string& err, int code) {
  dir_.Write(command + ".out", out);
  dir_.Write(command + ".err", err);
  dir_.Write(command + ".code", std::to_string(code));
}

void QuilletStub::Script(const std::string& command, const std::string& shell) {
  dir_.Write(command + ".sh", shell + "\n");
}

int QuilletStub::LastPid(const std::string& command) const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_.Path(command + ".pid"), ec)) return 0;
  try {
    // The shell empties the file before echo fills it, and stoi throws on empty text.
    return std::stoi(dir_.Read(command + ".pid"));
  } catch (const std::exception&) {
    return 0;  // being written
  }
}

void QuilletStub::Hold(const std::string& command) {
  ASSERT_EQ(::mkfifo(dir_.Path(command + ".hold").c_str(), 0600), 0);
}

void QuilletStub::Release(const std::string& command) {
  const std::string fifo = dir_.Path(command + ".hold");
  // Opening for writing waits for a held run to open it for reading.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::unlink(fifo.c_str());  // later runs are not held
  // One held run reads the line; others see end of file once the descriptor closes, and go on too.
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
}

std::vector<std::vector<std::string>> QuilletStub::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream lines(dir_.Read("calls"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    // Each argument is written "[...]".
    for (size_t i = 0; i < line.size();) {
      // For [auth][poll] the first end is 5, giving auth, and i moves to 6; the last argument ends
      // at the line's final bracket.
      size_t end = line.find("][", i + 1);
      if (end == std::string::npos) end = line.size() - 1;
      args.push_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
    }
    calls.push_back(std::move(args));
  }
  return calls;
}

int QuilletStub::Count(const std::string& command) const {
  int n = 0;
  for (const auto& call : Calls())
    if (!call.empty() && call[0] == command) ++n;
  return n;
}

// Only the executable's folder is used in the lookup, so orvane-desktop need not exist there.
UseQuillet::UseQuillet(const QuilletStub& stub) : path_("PATH", kSystemPath) {
  desktop::SetSidecarPlaces({.executable = stub.BinDir() + "/orvane-desktop", .binaries = "/nonexistent"});
}

UseQuillet::UseQuillet() : path_("PATH", kSystemPath) {
  desktop::SetSidecarPlaces({.executable = "/nonexistent/orvane-desktop", .binaries = "/nonexistent"});
}

// Sets the defaults, not the places in force before, so these objects must not be nested.
UseQuillet::~UseQuillet() { desktop::SetSidecarPlaces(desktop::DefaultSidecarPlaces()); }

}  // namespace desktop::testing
