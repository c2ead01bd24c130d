#include "pkg/fsutil/fsutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvane::fsutil {
namespace {

using errors::FromErrno;

// The path with every symbolic link in its last element followed; a dangling
// link gives the path it points to.
errors::Result<std::string> finalTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errors::Fail(FromErrno(errno, "readlink", path));
    std::string target(buf.data(), static_cast<size_t>(n));
    path = target.starts_with('/') ? Clean(target) : Join({Dir(path), target});
  }
  return errors::Fail(FromErrno(ELOOP, "open", path));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Large buffers are backed by huge pages where the system allows it: a
// 50 MB file then costs a few dozen page faults instead of thousands.
static void preferHugePages(std::string& buffer) {
  constexpr uintptr_t kHuge = 2 << 20;
  if (buffer.capacity() < 4 * kHuge) return;
  auto begin = (reinterpret_cast<uintptr_t>(buffer.data()) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(buffer.data()) + buffer.capacity()) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

errors::Result<std::string> ReadFile(const std::string& path, size_t spare, size_t lead) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(FromErrno(errno, "open", path));
  auto fail = [&](int e, const char* op) {
    ::close(fd);
    return errors::Fail(FromErrno(e, op, path));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno, "stat");
  if (S_ISDIR(st.st_mode)) return fail(EISDIR, "read");
  // A regular file's size is known; one that grows meanwhile is read to
  // its end all the same.
  std::string out;
  size_t size = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  out.reserve(lead + size + 65536 + spare);
  preferHugePages(out);
  out.assign(lead, '\0');
  // Read into the string's own buffer without filling it first: the read
  // writes each byte once.
  int read_error = 0;
  for (bool done = false; !done && read_error == 0;) {
    if (out.capacity() - out.size() < 65536) out.reserve(out.capacity() * 2);
    const size_t before = out.size();
    out.resize_and_overwrite(out.capacity(), [&](char* buf, size_t cap) {
      size_t used = before;
      while (used < cap) {
        ssize_t n = ::read(fd, buf + used, cap - used);
        if (n < 0) {
          if (errno == EINTR) continue;
          read_error = errno;
          break;
        }
        if (n == 0) {
          done = true;
          break;
        }
        used += static_cast<size_t>(n);
      }
      return used;
    });
  }
  if (read_error != 0) return fail(read_error, "read");
  ::close(fd);
  if (out.capacity() < out.size() + spare) out.reserve(out.size() + spare);
  return out;
}

errors::Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string target = TRY(finalTarget(path));
  std::string dir = Dir(target);
  std::string name = target.substr(target.find_last_of('/') + 1);
  std::string tmp = Join({dir, "." + name + ".tmp-XXXXXX"});
  // mkostemp creates the file with mode 0600, so it is never readable by
  // others before it has its final mode.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errors::Fail(FromErrno(errno, "open", target));
  auto fail = [&](int e, const char* op) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errors::Fail(FromErrno(e, op, target));
  };
  if (!writeAll(fd, data)) return fail(errno, "write");
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod");
  if (::fsync(fd) != 0) return fail(errno, "sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::Fail(FromErrno(e, "close", target));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::Fail(FromErrno(e, "rename", target));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the rename itself reaches the disk
    ::close(dfd);
  }
  return {};
}

errors::Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(FromErrno(ENOTDIR, "mkdir", path));
  }
  std::string clean = Clean(path);
  std::string parent = Dir(clean);
  if (parent != clean && parent != "." && parent != "/") TRY(MkdirAll(parent, mode));
  if (::mkdir(clean.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Fail(FromErrno(e, "mkdir", clean));
  }
  return {};
}

errors::Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errors::Fail(FromErrno(errno, "remove", path));
  return {};
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "" : Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

}  // namespace orvane::fsutil
