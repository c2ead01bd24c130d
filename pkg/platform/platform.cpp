/*
 * Answers questions about the user, the machine and running programs from the environment, system
 * calls and /proc. Apart from the home directory lookup, which returns an error, a failed lookup
 * gives an empty string that callers must check for.
 */
#include "pkg/platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pkg/fsutil/fsutil.h"

namespace orvane::platform {

errors::Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  // The strings in pw point into this buffer, so pw_dir is copied out before it goes.
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::string(found->pw_dir);
  return errors::Fail("$HOME is not defined");
}

std::string RoamingAppDataDir() {
  if (const char* v = std::getenv("APPDATA"); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && v[0] == '/') return v;
  auto home = HomeDir();
  if (!home) return "";
  return fsutil::Join({*home, ".config"});
}

std::string Hostname() {
  // The extra zeroed byte is kept out of the size passed, so even a cut name stays terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace {

// The target of a /proc/.../exe link, without the " (deleted)" that the
// kernel adds once the program's file is gone; "" when it cannot be read.
std::string ProgramLink(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no NUL and cuts silently, so a completely filled buffer counts as unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/prog (deleted)" becomes "/opt/prog".
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

std::string ExecutablePath() { return ProgramLink("/proc/self/exe"); }

std::string ProcessProgram(unsigned pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  // A failed stat, as for a process that has ended, gives the same empty answer as another user's
  // process.
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return "";
  return ProgramLink(dir + "/exe");
}

}  // namespace orvane::platform
