// Set-up shared by the tests: a temporary directory that removes itself, an
// environment variable put back when its scope ends, a fixture that runs each
// test with HOME at a fresh temporary directory, and what shared.h offers (a
// free loopback port, the check of an insertion, the patience of a wait and
// the one way to wait).
//
// The environment is the process's own: change it only from the test's
// thread, while no other thread reads it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/shared.h"

namespace orvane::testutil {

// A fresh directory /tmp/<prefix>-XXXXXX, removed with all it holds when the
// object is destroyed.
class TempDir {
 public:
  // Throws std::system_error when the directory cannot be made, which fails
  // the test that constructs it.
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + relative.
  std::string Path(std::string_view relative) const;
  // Writes the file at relative, making its missing parent directories; a
  // failure fails the test.
  void Write(std::string_view relative, std::string_view content) const;
  // The content of the file at relative; "" when it cannot be read.
  std::string Read(std::string_view relative) const;

 private:
  std::string path_;
};

// Sets one environment variable (nullptr: unsets it) and, on destruction,
// puts back the value it had before construction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable again (nullptr: unsets it); destruction still puts
  // back the value from before construction.
  void Set(const char* value);

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What a DirWatch waits for: a file of the directory opened by anyone, or a
// file renamed onto the name.
enum class FileEvent { kOpened, kReplaced };

// The events of the files in one directory, from construction on, as the
// kernel reports them: how a test learns that another thread or process
// reached a file (a lock file opened, a file written by a rename).
class DirWatch {
 public:
  // Fails the test when the directory cannot be watched.
  explicit DirWatch(const std::string& dir);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Waits for the first of the wanted events not yet taken by an earlier
  // call and returns its index in `wanted`; -1 when kPatience passed first.
  // Events that are not wanted are dropped.
  int Wait(std::initializer_list<std::pair<std::string_view, FileEvent>> wanted);

 private:
  int fd_ = -1;
  std::deque<std::pair<std::string, uint32_t>> pending_;  // read, not yet looked at
};

// A server on 127.0.0.1 that accepts every connection and reads all that
// arrives but never answers: a peer that hangs after the handshake. Its
// connections are closed when it is destroyed.
class SilentServer {
 public:
  // What it does once a connection's first bytes arrive.
  enum class Then { kHang, kReset };  // kReset: resets the connection (TCP RST)
  // Throws std::system_error when it cannot listen.
  explicit SilentServer(Then then = Then::kHang);
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string Url() const;
  // Waits until `connections` connections have each sent at least one byte
  // (a request has reached the server); false when kPatience passed first.
  // Any thread.
  bool WaitForRequests(int connections) const;

 private:
  void serve();

  Then then_;
  int listener_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int heard_ = 0;
  std::thread thread_;
};

// A stand-in for the user's browser: a desktop handler for http and https
// URLs, installed under dir, that appends each URL it is opened with, on a
// line of its own, to the file `log`. Point XDG_DATA_HOME and XDG_CONFIG_HOME
// at the two folders to make it the default handler.
struct URLRecorder {
  std::string data_home;
  std::string config_home;
  std::string log;
};
URLRecorder InstallURLRecorder(const TempDir& dir);

// A test with HOME at a fresh temporary directory and APPDATA and
// XDG_CONFIG_HOME unset; TearDown puts back every variable the test changed.
// A fixture that overrides SetUp calls TempHome::SetUp first; one that
// overrides TearDown calls TempHome::TearDown last.
class TempHome : public ::testing::Test {
 protected:
  // The home is /tmp/<prefix>-XXXXXX.
  explicit TempHome(std::string_view prefix);
  void SetUp() override;
  void TearDown() override;

  // Sets a variable (nullptr: unsets it) until TearDown.
  void SetEnv(const std::string& name, const char* value);

  const TempDir home_dir_;
  const std::string home_;  // home_dir_.Path(), the value of HOME

 private:
  std::map<std::string, ScopedEnv> env_;
};

}  // namespace orvane::testutil
