/*
 * Sets up and takes down what a test needs around it: directories, environment variables, file
 * events, a server that never answers and a browser that only logs. Cleanup sits in destructors,
 * so it also happens when a test ends early. TempHome combines two of the parts, a TempDir as home
 * and a map of ScopedEnv that restores the variables. DirWatch and SilentServer let a test wait
 * for an event instead of sleeping, and both give up after kPatience.
 */
#include "tests/support/testutil.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane::testutil {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp fills in the X's within the string itself. If it fails, the throw leaves the object
  // unbuilt, so the destructor never runs remove_all on a path that was not created.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void TempDir::Write(std::string_view relative, std::string_view content) const {
  std::filesystem::path p = Path(relative);
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary);
  out << content;
  // Closing flushes, so a write error such as a full disk shows in the check that follows. A
  // directory that could not be made shows there too, as a failed open.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << p.string();
}

// A missing file reads as an empty string, the same as an empty one.
std::string TempDir::Read(std::string_view relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Events queue in the kernel from here on, so create the watch before starting what it should see.
// Subdirectories are not covered. The descriptor does not block, which lets Wait read until
// nothing is left and then poll with a time limit.
DirWatch::DirWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_MOVED_TO) < 0)
    ADD_FAILURE() << "cannot watch " << dir << ": " << std::strerror(errno);
}

DirWatch::~DirWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns the position in `wanted` of the first event that matches, or -1 on timeout or a read
// error. Events before the match are dropped and later ones stay for the next call: after a, b and
// c, waiting for b leaves only c.
int DirWatch::Wait(std::initializer_list<std::pair<std::string_view, FileEvent>> wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // One read can return many events of varying length. The buffer holds 64 with the longest name,
  // aligned for the cast below.
  alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    while (!pending_.empty()) {
      auto [name, mask] = std::move(pending_.front());
      pending_.pop_front();
      int index = 0;
      for (const auto& [want, kind] : wanted) {
        if (name == want && (mask & (kind == FileEvent::kOpened ? IN_OPEN : IN_MOVED_TO)) != 0) return index;
        ++index;
      }
    }
    ssize_t n = ::read(fd_, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      // An event without a name concerns the watched directory itself. The name is padded with
      // zero bytes, so it is read as a C string.
      if (e->len > 0) pending_.emplace_back(std::string(e->name), e->mask);
    }
    if (n > 0) continue;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    // Cut to whole milliseconds, with one added in the poll: 5.7 ms left becomes a wait of 6, not
    // one that ends early.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied before the variable is changed, since setenv may invalidate the pointer from getenv.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  Set(value);
}

// A variable that was unset before is removed again, not left empty.
ScopedEnv::~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }

void ScopedEnv::Set(const char* value) {
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

TempHome::TempHome(std::string_view prefix) : home_dir_(prefix), home_(home_dir_.Path()) {}

void TempHome::SetUp() {
  SetEnv("HOME", home_.c_str());
  SetEnv("APPDATA", nullptr);
  SetEnv("XDG_CONFIG_HOME", nullptr);
}

// Destroying the entries is what restores the variables.
void TempHome::TearDown() { env_.clear(); }

void TempHome::SetEnv(const std::string& name, const char* value) {
  // A second call for the same name only changes the value. The entry keeps what it saved first,
  // so HOME set twice still returns to its value from before the test.
  if (auto [it, fresh] = env_.try_emplace(name, name, value); !fresh) it->second.Set(value);
}

SilentServer::SilentServer(Then then) : then_(then) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(listener_);
    throw std::system_error(err, std::generic_category(), "listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, as serve uses both the listener and the wake descriptor from its first poll.
  thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The thread must have ended before the descriptors it polls are closed.
  thread_.join();
  ::close(wake_);
  ::close(listener_);
}

std::string SilentServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Counts connections that have sent something since the server started, not requests: two requests
// on one connection count once.
bool SilentServer::WaitForRequests(int connections) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] { return heard_ >= connections; });
}

// One thread handles all connections. Only it touches `conns`, so the lock is needed for heard_
// alone.
void SilentServer::serve() {
  struct Conn {
    int fd;
    bool heard = false;
  };
  std::vector<Conn> conns;
  for (;;) {
    // Rebuilt on each round: wake first, listener second, and connection k at position k + 2.
    std::vector<pollfd> fds = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
        conns.push_back({fd});
    }
    // Runs over `fds`, not `conns`: connections accepted just now were not polled and have their
    // turn next round.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Conn& c = conns[i - 2];
      char buf[4096];
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n > 0 && !c.heard) {
        c.heard = true;
        if (then_ == Then::kReset) {
          // Linger on with a time of zero makes close send a reset instead of an orderly end.
          const linger abort{1, 0};
          ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          ::close(c.fd);
          c.fd = -1;
        }
        std::lock_guard lock(mu_);
        // Counted after the reset, so a woken test finds the connection already cut.
        ++heard_;
        cv_.notify_all();
      } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(c.fd);  // the client left
        c.fd = -1;
      }
    }
    // Removed only after the loop, because erasing inside it would shift the positions that match
    // `fds`.
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (const Conn& c : conns) ::close(c.fd);
}

URLRecorder InstallURLRecorder(const TempDir& dir) {
  URLRecorder r{dir.Path("xdg-data"), dir.Path("xdg-config"), dir.Path("opened-urls")};
  const std::string script = dir.Path("record-url");
  // Adds one line per opened URL, so the log does not exist before the first. The quotes around $1
  // keep characters such as & in the URL from reaching the shell.
  dir.Write("record-url", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + r.log + "'\n");
  // Write creates a plain file, which could not be run without this.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  dir.Write("xdg-data/applications/orvane-test-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  dir.Write("xdg-config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=orvane-test-browser.desktop\n"
            "x-scheme-handler/https=orvane-test-browser.desktop\n");
  return r;
}

}  // namespace orvane::testutil
