#include "pkg/fsutil/fsutil.h"

#include <cstring>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "pkg/fsutil/digest.h"

namespace orvane::fsutil {

const errors::Kind kChanged{"file changed meanwhile"};

namespace {

using errors::FromErrno;

// The file that opening the path reaches: every symbolic link on the way
// followed, in its folders as in its last element. A dangling link gives the
// path it points to; a folder that does not exist is kept as named.
errors::Result<std::string> finalTarget(std::string path) {
  path = Clean(path);
  for (int hops = 0; hops < 40; ++hops) {
    const size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (char* real = ::realpath(dir.c_str(), nullptr)) {
      dir = real;
      std::free(real);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return errors::Fail(FromErrno(errno, "open", dir));
    }
    path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errors::Fail(FromErrno(errno, "readlink", path));
    std::string target(buf.data(), static_cast<size_t>(n));
    path = target.starts_with('/') ? target : dir + "/" + target;
  }
  return errors::Fail(FromErrno(ELOOP, "open", path));
}

// The path as named, made absolute without following any link.
std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return Clean(path);
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return Clean(path);
  std::string joined = Join({cwd, path});
  std::free(cwd);
  return joined;
}

const char* fileType(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "an unknown kind of file";
}

std::string sizeText(size_t bytes) {
  struct Unit { size_t size; const char* name; } units[] = {{size_t{1} << 30, "GiB"}, {size_t{1} << 20, "MiB"},
                                                           {size_t{1} << 10, "KiB"}};
  for (const auto& u : units)
    if (bytes >= u.size && bytes % u.size == 0) return std::to_string(bytes / u.size) + " " + u.name;
  return std::to_string(bytes) + " bytes";
}

// --- temporaries and the signals that could strand them ---

// The signals that end a process by default and that a user or a service
// manager sends to stop it.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Writes between a temporary's creation and its rename or removal.
std::atomic<int> writes_in_progress{0};
// Set once an ending signal is about to end the process: no write starts.
std::atomic<bool> ending{false};

// Runs in a thread that took an ending signal while another thread may hold
// a temporary (the writing thread blocks these signals): stops new writes,
// waits for those under way, then lets the signal act as it would have.
void afterWrites(int sig) {
  ending.store(true);
  while (writes_in_progress.load() > 0) {
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // pending until this handler returns, then ends the process
}

// Puts afterWrites in place of each ending signal's default action, once;
// a signal that the program handles or ignores itself is left to it.
void deferEndingSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kEndingSignals) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction defer {};
      defer.sa_handler = afterWrites;
      defer.sa_flags = SA_RESTART;
      sigemptyset(&defer.sa_mask);
      ::sigaction(sig, &defer, nullptr);
    }
  });
}

// Holds the ending signals back in this thread while it owns a temporary.
// Between construction and destruction nothing may allocate: a thread that
// waits in afterWrites may have been stopped inside the allocator.
class TemporaryScope {
 public:
  TemporaryScope() {
    deferEndingSignals();
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
    writes_in_progress.fetch_add(1);
    if (ending.load()) {
      // The process is ending: make no temporary, and wait for the end.
      writes_in_progress.fetch_sub(1);
      for (;;) {
        timespec pause{1, 0};
        ::nanosleep(&pause, nullptr);
      }
    }
  }
  ~TemporaryScope() {
    writes_in_progress.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);  // a held-back signal acts now
  }
  TemporaryScope(const TemporaryScope&) = delete;
  TemporaryScope& operator=(const TemporaryScope&) = delete;

 private:
  sigset_t saved_;
};

constexpr std::string_view kTmpInfix = ".tmp-";
constexpr time_t kOldFormStaleSeconds = 5 * 60;

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool allAlnum(std::string_view s) { return std::ranges::all_of(s, isAlnum); }

// How far apart two moments must be before the clocks below can tell which
// came first: a process's start is counted in ticks of 10 ms, and a file's
// times come from a clock that lags by up to a tick.
constexpr int64_t kClockSlackNs = 50'000'000;

int64_t clockNs(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// When process `pid` started, in nanoseconds of the boot clock; none when it
// cannot be told (it has ended, or there is no /proc). Allocates nothing.
std::optional<int64_t> processStart(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The name in parentheses may hold anything; the fields after it are
  // numbers, the start time the 20th of them.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return std::nullopt;
  for (int field = 0; field < 20; ++field) {
    p = std::strchr(p + 1, ' ');
    if (p == nullptr) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(p + 1, &end, 10);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (end == p + 1 || hz <= 0) return std::nullopt;
  return static_cast<int64_t>(ticks / static_cast<unsigned long long>(hz)) * 1'000'000'000 +
         static_cast<int64_t>(ticks % static_cast<unsigned long long>(hz)) * (1'000'000'000 / hz);
}

// Whether a writer holds a lock on the temporary: on its own from before it
// can be renamed until it is gone, and on the file it swaps out under the
// temporary's name until that is put back or removed. The system releases
// it when the writer ends, however it ends.
bool lockedByWriter(int dfd, const char* name) {
  int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  // Asks for the lock no other may share, so that either kind held shows.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Whether the temporary ".NAME.tmp-PID-XXXXXX" described by st has no writer
// any more. A writer holds a lock on it; one without (a writer of an earlier
// version, or one just opening it) is running only while process PID runs
// and started before the temporary was last written: a process that
// started after has taken the number of one that ended.
bool writerGone(int dfd, const char* name, const struct stat& st, pid_t pid) {
  if (pid <= 0 || pid == ::getpid() || lockedByWriter(dfd, name)) return false;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::optional<int64_t> started = processStart(pid);
  if (!started) return false;
  const int64_t written_ago =
      clockNs(CLOCK_REALTIME) - (int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
  return *started > clockNs(CLOCK_BOOTTIME) - written_ago + kClockSlackNs;
}

// Removes the temporaries of `name` in the directory that no writer will
// rename any more: ".NAME.tmp-PID-XXXXXX" whose writer is gone (see
// writerGone), and ".NAME.tmp-XXXXXX" (the form earlier versions left)
// older than five minutes. Best effort: what cannot be looked at or removed
// stays.
void removeStaleTemporaries(const std::string& dir, const std::string& name) {
  const std::string prefix = "." + name + std::string(kTmpInfix);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(d)) {
    std::string_view entry_name = entry->d_name;
    if (!entry_name.starts_with(prefix)) continue;
    std::string_view rest = entry_name.substr(prefix.size());
    struct stat st;
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    bool stale = false;
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
      std::string_view pid_text = rest.substr(0, dash);
      if (rest.size() - dash - 1 != 6 || !allAlnum(rest.substr(dash + 1)) || pid_text.empty() ||
          pid_text.size() > 9 || !std::ranges::all_of(pid_text, [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      pid_t pid = static_cast<pid_t>(std::atol(std::string(pid_text).c_str()));
      stale = writerGone(dfd, entry->d_name, st, pid);
    } else {
      stale = rest.size() == 6 && allAlnum(rest) && now - st.st_mtime > kOldFormStaleSeconds;
    }
    if (stale) ::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(d);
}

// ".NAME.tmp-PID-" followed by six random letters and digits.
std::string temporaryName(const std::string& dir, const std::string& name) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<unsigned> counter{0};
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    unsigned long mix = static_cast<unsigned long>(::time(nullptr)) * 2654435761u + counter.fetch_add(1);
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ul + 1442695040888963407ul;
    }
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
  return Join({dir, "." + name + std::string(kTmpInfix) + std::to_string(::getpid()) + "-" + suffix});
}

// What the new file is to be.
struct Shape {
  mode_t create_mode;            // given to open, where the umask applies
  bool set_mode = false;         // then set exactly to `mode`
  mode_t mode = 0;
  bool set_owner = false;        // then given this owner and group,
  bool owner_required = false;   // failing the write when that is refused
  uid_t uid = 0;
  gid_t gid = 0;
};

// A failed step of a write, turned into an error once the temporary is gone.
struct Failure {
  int err = 0;
  const char* op = nullptr;
};

// The version of the file at the path now, as MappedFile::Version() gives
// it; none, with errno set, when it cannot be read. Allocates nothing, so
// that it may run while a temporary is held.
std::optional<FileVersion> currentVersion(const char* path, bool follow = false) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ENOENT) return FileVersion{};
    return std::nullopt;
  }
  struct stat st;
  Digest digest;
  uint64_t size = 0;
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && DigestFile(fd, digest, size);
  const int err = errno;
  ::close(fd);
  if (!ok) {
    errno = err;
    return std::nullopt;
  }
  return FileVersion{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), size, digest.Value()};
}

bool sameFile(const struct stat& st, const FileVersion& v) {
  return v.exists && static_cast<uint64_t>(st.st_dev) == v.device && static_cast<uint64_t>(st.st_ino) == v.inode &&
         static_cast<uint64_t>(st.st_size) == v.size;
}

// How putting a temporary in the target's place ended.
enum class Placed { kDone, kChanged, kFailed };

// Renames the written temporary over the target only while the target is
// still `expected`. With kFailed, errno tells why.
Placed placeIf(const char* tmp, const char* target, const FileVersion& expected) {
  if (!expected.exists) {
    if (::renameat2(AT_FDCWD, tmp, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return Placed::kDone;
    if (errno == EEXIST) return Placed::kChanged;
    if (errno != EINVAL && errno != ENOSYS) return Placed::kFailed;
    // A file system without that rename: a new link never replaces either.
    if (::link(tmp, target) == 0) {
      ::unlink(tmp);
      return Placed::kDone;
    }
    return errno == EEXIST ? Placed::kChanged : Placed::kFailed;
  }
  struct stat st;
  if (::stat(target, &st) != 0) return errno == ENOENT ? Placed::kChanged : Placed::kFailed;
  if (!sameFile(st, expected)) return Placed::kChanged;
  // The file swapped out lies under the temporary's name, with its own
  // times, until it is put back or removed: a lock on it tells another
  // writer's clean-up that it is not a temporary left behind.
  struct flock shared {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  int swapped = ::open(target, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (swapped >= 0 && ::fcntl(swapped, F_OFD_SETLK, &shared) != 0) {
    ::close(swapped);
    swapped = -1;
  }
  const int swap = ::renameat2(AT_FDCWD, tmp, AT_FDCWD, target, RENAME_EXCHANGE);
  const int swap_errno = errno;
  if (swap == 0) {
    // The temporary's name now holds the file that was replaced: if it is
    // not what was read, someone wrote it just before, and it goes back.
    std::optional<FileVersion> displaced = currentVersion(tmp);
    Placed placed = Placed::kDone;
    if (displaced && *displaced == expected)
      ::unlink(tmp);
    else
      placed = ::rename(tmp, target) == 0 ? Placed::kChanged : Placed::kFailed;
    if (swapped >= 0) {
      const int err = errno;
      ::close(swapped);
      errno = err;
    }
    return placed;
  }
  if (swapped >= 0) ::close(swapped);
  errno = swap_errno;
  if (errno != EINVAL && errno != ENOSYS) return Placed::kFailed;
  // Without the swap, the whole check comes before the rename.
  std::optional<FileVersion> now = currentVersion(target);
  if (!now) return Placed::kFailed;
  if (*now != expected) return Placed::kChanged;
  return ::rename(tmp, target) == 0 ? Placed::kDone : Placed::kFailed;
}

// A file whose bytes some of the pieces show: a piece that lies inside
// `text` is copied from the file at its offset, inside the kernel.
struct Source {
  int fd = -1;
  std::string_view text;
  // The piece's offset in the file, or -1 for one that is not its bytes.
  off_t OffsetOf(std::string_view piece) const {
    if (fd < 0 || piece.empty() || piece.data() < text.data() || piece.data() + piece.size() > text.data() + text.size())
      return -1;
    return static_cast<off_t>(piece.data() - text.data());
  }
};

// Writes the buffers, in order, a few at a time as the system allows; a
// short write resumes where it stopped. False, with errno set, on a failure.
bool writeBuffers(int fd, std::span<iovec> iov) {
  const size_t max_iov = static_cast<size_t>(std::max(1L, ::sysconf(_SC_IOV_MAX)));
  size_t first = 0;
  while (first < iov.size()) {
    ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(std::min(max_iov, iov.size() - first)));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = EIO;  // no progress: never loop on it
      return false;
    }
    auto written = static_cast<size_t>(n);
    while (first < iov.size() && written >= iov[first].iov_len) written -= iov[first++].iov_len;
    if (written > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + written;
      iov[first].iov_len -= written;
    }
  }
  return true;
}

// How copying a piece of the source ended.
enum class Copied { kDone, kShort, kFailed };

// Copies the piece, the source's bytes at `at`, to the end of what fd holds.
// Where the file system copies no range between files, the piece's bytes
// are written from memory instead; they are the same bytes, read from the
// same file. kShort when the file now ends before the piece does: it is no
// longer the file that was read. With kFailed, errno tells why.
Copied copyPiece(int fd, const Source& source, off_t at, std::string_view piece) {
  loff_t from = at;
  size_t left = piece.size();
  while (left > 0) {
    ssize_t n = ::copy_file_range(source.fd, &from, fd, nullptr, left, 0);
    if (n > 0) {
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Copied::kShort;
    if (errno == EINTR) continue;
    if (left == piece.size() && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      iovec one{const_cast<char*>(piece.data()), piece.size()};
      return writeBuffers(fd, std::span(&one, 1)) ? Copied::kDone : Copied::kFailed;
    }
    return Copied::kFailed;
  }
  return Copied::kDone;
}

errors::Result<void> writeWhole(const std::string& target, std::span<const std::string_view> pieces,
                                const Shape& shape, const FileVersion* expected = nullptr, const Source& source = {}) {
  const std::string dir = Dir(target);
  const std::string name = target.substr(target.find_last_of('/') + 1);
  removeStaleTemporaries(dir, name);

  std::vector<iovec> iov;
  iov.reserve(pieces.size());

  Failure failed;
  bool changed = false;
  for (int attempt = 0;; ++attempt) {
    const std::string tmp = temporaryName(dir, name);
    TemporaryScope scope;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, shape.create_mode);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      failed = {errno, "open"};
      break;
    }
    // The lock that tells other writers this temporary is still to be
    // renamed, held through a second descriptor until it is renamed or
    // removed, so that closing the first one still reports its error.
    // Without it (no descriptor free, or a file system without locks),
    // the temporary is judged by its process.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int held = -1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Records the first step that failed; the later ones still run.
    auto step = [&](bool ok, const char* op) {
      if (!ok && failed.op == nullptr) failed = {errno, op};
    };
    // The pieces in order: those of memory gathered into one write, each
    // of the source's copied on its own.
    for (size_t i = 0; i < pieces.size() && failed.op == nullptr && !changed;) {
      const off_t at = source.OffsetOf(pieces[i]);
      if (at >= 0) {
        const Copied copied = copyPiece(fd, source, at, pieces[i++]);
        step(copied != Copied::kFailed, "write");
        changed = copied == Copied::kShort;
        continue;
      }
      iov.clear();
      for (; i < pieces.size() && source.OffsetOf(pieces[i]) < 0; ++i)
        if (!pieces[i].empty()) iov.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
      step(writeBuffers(fd, iov), "write");
    }
    // The owner first: changing it clears the set-user-ID and set-group-ID bits.
    if (shape.set_owner && ::fchown(fd, shape.uid, shape.gid) != 0 && shape.owner_required) step(false, "chown");
    if (shape.set_mode) step(::fchmod(fd, shape.mode) == 0, "chmod");
    step(::fsync(fd) == 0, "sync");
    step(::close(fd) == 0, "close");
    if (failed.op == nullptr && !changed && expected == nullptr) {
      step(::rename(tmp.c_str(), target.c_str()) == 0, "rename");
    } else if (failed.op == nullptr && !changed) {
      const Placed placed = placeIf(tmp.c_str(), target.c_str(), *expected);
      step(placed != Placed::kFailed, "rename");
      changed = placed == Placed::kChanged;
    }
    if (failed.op != nullptr || changed) ::unlink(tmp.c_str());
    if (held >= 0) ::close(held);
    break;
  }
  if (failed.op != nullptr) return errors::Fail(FromErrno(failed.err, failed.op, target));
  if (changed) return errors::Fail(errors::Error(kChanged, target + " changed while it was being replaced"));
  // The rename itself reaches the disk; the file is whole either way.
  (void)SyncDir(dir);
  return {};
}

}  // namespace

bool DigestFile(int fd, Digest& digest, uint64_t& size, uint64_t most) {
  // Read through one small buffer: its pages are touched once, however
  // large the file.
  char buf[32768];
  while (size < most) {
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, most - size)),
                        static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    digest.Add(std::string_view(buf, static_cast<size_t>(n)));
    size += static_cast<uint64_t>(n);
  }
  return true;
}

void Digest::block(const unsigned char* p) {
  for (size_t lane = 0; lane < kLanes; ++lane) {
    uint64_t w;
    std::memcpy(&w, p + 8 * lane, 8);
    uint64_t h = (lanes_[lane] ^ w) * 0x9E3779B97F4A7C15;
    lanes_[lane] = h ^ (h >> 31);
  }
}

void Digest::Add(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  total_ += n;
  if (carried_ > 0) {
    const size_t take = std::min(n, kBlock - carried_);
    std::memcpy(carry_ + carried_, p, take);
    carried_ += take;
    p += take;
    n -= take;
    if (carried_ < kBlock) return;
    block(carry_);
    carried_ = 0;
  }
  for (; n >= kBlock; p += kBlock, n -= kBlock) block(p);
  std::memcpy(carry_, p, n);
  carried_ = n;
}

uint64_t Digest::Value() const {
  Digest last = *this;
  std::memset(last.carry_ + carried_, 0, kBlock - carried_);
  last.block(last.carry_);
  uint64_t h = total_;
  for (uint64_t lane : last.lanes_) {
    h = (h ^ lane) * 0xFF51AFD7ED558CCD;
    h ^= h >> 33;
  }
  return h;
}

errors::Result<FileVersion> VersionOf(const std::string& path) {
  std::optional<FileVersion> v = currentVersion(path.c_str(), true);
  if (!v) return errors::Fail(FromErrno(errno, "read", path));
  return *v;
}

errors::Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(FromErrno(errno, "open", dir));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return errors::Fail(FromErrno(err, "sync", dir));
  return {};
}

// Large buffers are backed by huge pages where the system allows it: a
// 50 MB file then costs a few dozen page faults instead of thousands.
static void preferHugePages(std::string& buffer) {
  constexpr uintptr_t kHuge = 2 << 20;
  if (buffer.capacity() < 4 * kHuge) return;
  auto begin = (reinterpret_cast<uintptr_t>(buffer.data()) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(buffer.data()) + buffer.capacity()) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

errors::Result<std::string> ReadFile(const std::string& path, size_t spare, size_t lead, size_t limit) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer; the descriptor's
  // type is then tested before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    // A socket, or a device without its driver, cannot even be opened.
    struct stat st;
    if (e != ENOENT && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return errors::Fail("read " + path + ": not a regular file (" + fileType(st.st_mode) + ")");
    return errors::Fail(FromErrno(e, "open", path));
  }
  return ReadOpen(fd, path, spare, lead, limit);
}

errors::Result<std::string> ReadOpen(int fd, const std::string& path, size_t spare, size_t lead, size_t limit) {
  auto fail = [&](int e, const char* op) {
    ::close(fd);
    return errors::Fail(FromErrno(e, op, path));
  };
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    return errors::Fail("read " + path + ": " + why);
  };
  auto too_large = [&] { return refuse("larger than " + sizeText(limit)); };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno, "stat");
  if (!S_ISREG(st.st_mode)) return refuse(std::string("not a regular file (") + fileType(st.st_mode) + ")");
  if (static_cast<unsigned long long>(st.st_size) > limit) return too_large();
  // The size is known; a file that grows meanwhile is read to its end all the
  // same, up to the limit.
  std::string out;
  out.reserve(lead + static_cast<size_t>(st.st_size) + 65536 + spare);
  preferHugePages(out);
  out.assign(lead, '\0');
  // Read into the string's own buffer without filling it first: the read
  // writes each byte once.
  int read_error = 0;
  bool over = false;
  for (bool done = false; !done && read_error == 0 && !over;) {
    if (out.capacity() - out.size() < 65536) out.reserve(out.capacity() * 2);
    const size_t before = out.size();
    out.resize_and_overwrite(out.capacity(), [&](char* buf, size_t cap) {
      size_t used = before;
      while (used < cap) {
        // At most one byte past the limit, which tells that it was passed.
        size_t allowed = limit + 1 - (used - lead);
        ssize_t n = ::read(fd, buf + used, std::min(cap - used, allowed));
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
        if (used - lead > limit) {
          over = true;
          break;
        }
      }
      return used;
    });
  }
  if (read_error != 0) return fail(read_error, "read");
  if (over) return too_large();
  ::close(fd);
  if (out.capacity() < out.size() + spare) out.reserve(out.size() + spare);
  return out;
}

namespace {

// What the path's final target is now: nothing yet, or a regular file
// (anything else is refused, so that no device, FIFO or directory is ever
// renamed over).
struct Existing {
  std::string target;
  bool linked = false;
  std::optional<struct stat> st;
};

errors::Result<Existing> existingTarget(const std::string& path) {
  Existing e{.target = TRY(finalTarget(path)), .linked = false, .st = std::nullopt};
  e.linked = e.target != absolute(path);
  struct stat st;
  if (::stat(e.target.c_str(), &st) != 0) {
    if (errno != ENOENT) return errors::Fail(FromErrno(errno, "stat", e.target));
    return e;
  }
  if (!S_ISREG(st.st_mode))
    return errors::Fail("refusing to write " + path + ": " +
                        (e.linked ? "it links to " + e.target + ", which is " : std::string("it is ")) +
                        fileType(st.st_mode) + ", not a regular file");
  e.st = st;
  return e;
}

// The first folder on the way to the path's last element that the way
// reaches at or past a symbolic link and that belongs to neither the
// effective user nor root (the system's folders, which every way passes);
// "" when there is none. Folders that do not exist yet end the search.
errors::Result<std::string> foreignFolderPastALink(const std::string& path) {
  const std::string abs = absolute(path);
  std::string real;  // the folder reached so far, every link resolved
  bool linked = false;
  size_t begin = 1;
  for (size_t end; (end = abs.find('/', begin)) != std::string::npos; begin = end + 1) {
    std::string next = real + "/" + abs.substr(begin, end - begin);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::string();
      return errors::Fail(FromErrno(errno, "stat", next));
    }
    if (S_ISLNK(st.st_mode)) {
      char* resolved = ::realpath(next.c_str(), nullptr);
      if (resolved == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return std::string();
        return errors::Fail(FromErrno(errno, "open", next));
      }
      next = resolved;
      std::free(resolved);
      linked = true;
      if (::stat(next.c_str(), &st) != 0) return errors::Fail(FromErrno(errno, "stat", next));
    }
    if (!S_ISDIR(st.st_mode)) return std::string();  // the write fails on its own
    if (linked && st.st_uid != ::geteuid() && st.st_uid != 0) return next;
    real = next == "/" ? "" : next;
  }
  return std::string();
}

errors::Result<void> refuseForeignFolders(const std::string& path) {
  const std::string foreign = TRY(foreignFolderPastALink(path));
  if (!foreign.empty())
    return errors::Fail("refusing to write " + path + ": it links into " + foreign +
                        ", which belongs to another user");
  return {};
}

}  // namespace

errors::Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Existing e = TRY(existingTarget(path));
  // Made 0600, so that it is never readable by others before it has its
  // final mode.
  const std::string_view pieces[] = {data};
  return writeWhole(e.target, pieces, Shape{.create_mode = 0600, .set_mode = true, .mode = mode});
}

namespace {

errors::Result<void> replaceFile(const std::string& path, std::span<const std::string_view> pieces, mode_t new_mode,
                                 const FileVersion* expected, const Source& source = {}) {
  Existing e = TRY(existingTarget(path));
  // A file already other than the one expected is not written at all.
  if (expected != nullptr && (e.st ? !sameFile(*e.st, *expected) : expected->exists))
    return errors::Fail(errors::Error(kChanged, e.target + " changed while it was being replaced"));
  if (!e.st) {
    // A new file behind a link is judged by the folder it would appear in.
    struct stat dir;
    if (e.linked && ::stat(Dir(e.target).c_str(), &dir) == 0 && dir.st_uid != ::geteuid())
      return errors::Fail("refusing to write " + path + ": it links to " + e.target +
                          ", in a folder that belongs to another user");
    TRY(refuseForeignFolders(path));
    return writeWhole(e.target, pieces, Shape{.create_mode = new_mode}, expected, source);
  }
  const struct stat& st = *e.st;
  if (e.linked && st.st_uid != ::geteuid())
    return errors::Fail("refusing to write " + path + ": it links to " + e.target + ", which belongs to another user");
  TRY(refuseForeignFolders(path));
  Shape shape{.create_mode = 0600, .set_mode = true, .mode = static_cast<mode_t>(st.st_mode & 07777)};
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    // Root may give the file back to its owner; another user can at most
    // keep a group of theirs, and otherwise the file becomes the writer's.
    shape.set_owner = true;
    shape.owner_required = ::geteuid() == 0;
    shape.uid = st.st_uid;
    shape.gid = st.st_gid;
  }
  return writeWhole(e.target, pieces, shape, expected, source);
}

}  // namespace

errors::Result<void> ReplaceFile(const std::string& path, std::span<const std::string_view> pieces,
                                 mode_t new_mode) {
  return replaceFile(path, pieces, new_mode, nullptr);
}

errors::Result<void> ReplaceFileIf(const std::string& path, const FileVersion& expected,
                                   std::span<const std::string_view> pieces, mode_t new_mode) {
  return replaceFile(path, pieces, new_mode, &expected);
}

errors::Result<void> ReplaceFileIf(const std::string& path, const MappedFile& source,
                                   std::span<const std::string_view> pieces, mode_t new_mode) {
  return replaceFile(path, pieces, new_mode, &source.Version(), Source{source.fd_, source.Text()});
}

void RemoveStaleTemporaries(const std::string& path) {
  auto target = finalTarget(path);
  if (!target) return;
  removeStaleTemporaries(Dir(*target), target->substr(target->find_last_of('/') + 1));
}

errors::Result<void> CheckOwnFile(const std::string& path) {
  for (const std::string& p : {Dir(path), path}) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // nothing there yet
      return errors::Fail(FromErrno(errno, "stat", p));
    }
    if (st.st_uid != ::geteuid())
      return errors::Fail("refusing to use " + p + ": it belongs to another user (uid " + std::to_string(st.st_uid) +
                          ")");
  }
  return {};
}

errors::Result<std::string> MakePrivate(const std::string& path) {
  // Judged and changed through one descriptor, so that what is changed is
  // what was judged.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return std::string();
    return errors::Fail(FromErrno(errno, "open", path));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return errors::Fail(FromErrno(e, "stat", path));
  }
  auto octal = [](mode_t m) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(m & 07777));
    return std::string(text);
  };
  // A folder's entries, each with its own mode, are exposed only by others
  // who may change them.
  const mode_t exposing = S_ISDIR(st.st_mode) ? 022 : S_ISREG(st.st_mode) ? 077 : 0;
  if (st.st_uid != ::geteuid() || (st.st_mode & exposing) == 0) {
    ::close(fd);
    return std::string();
  }
  const mode_t before = st.st_mode & 07777;
  const mode_t after = before & ~mode_t{077};
  const bool changed = ::fchmod(fd, after) == 0;
  const int e = errno;
  ::close(fd);
  if (!changed)
    return errors::Fail("refusing to use " + path + ": it is open to other users (mode " + octal(before) +
                        "), and its mode cannot be changed: " + std::strerror(e));
  return path + " was open to other users (mode " + octal(before) + "); it is now " + octal(after);
}

errors::Result<void> MakeFoldersFor(const std::string& path, mode_t mode) {
  TRY(refuseForeignFolders(path));
  return MkdirAll(Dir(path), mode);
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

errors::Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::FromErrno(errno, "write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace orvane::fsutil
