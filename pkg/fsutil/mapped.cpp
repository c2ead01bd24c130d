// Mapped files and their guard. Reading a page of a mapped file past its end
// raises SIGBUS; the guard's handler, for an address inside a mapping it
// knows, maps a page of zeros there and records it, so that the read goes on
// and the reader learns of it afterwards. Any other SIGBUS ends the process
// as it would have.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/fsutil/digest.h"
#include "pkg/fsutil/fsutil.h"

namespace orvane::fsutil {
namespace {

// Smaller files are read: their copy costs less than setting up a mapping.
constexpr size_t kMapAtLeast = size_t{1} << 20;

// The mappings open now, each in a slot of its own: begin 0 means free.
struct Slot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> truncated{false};
};
constexpr int kSlots = 32;
Slot g_slots[kSlots];
struct sigaction g_previous;
uintptr_t g_page = 4096;

void onBus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& s : g_slots) {
    const uintptr_t begin = s.begin.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= s.end.load(std::memory_order_acquire)) continue;
    void* at = reinterpret_cast<void*>(addr & ~(g_page - 1));
    if (::mmap(at, g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
    s.truncated.store(true, std::memory_order_release);
    return;
  }
  // Not ours: as the handler before this one would have done.
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // A fault repeats on return and ends the process; a signal sent by
  // someone is sent again, to be taken once this handler returns.
  ::signal(sig, SIG_DFL);
  if (info->si_code <= 0) ::raise(sig);
}

void installGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa = {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

// A free slot taken for [begin, end), or -1 when all are taken.
int takeSlot(uintptr_t begin, uintptr_t end) {
  for (int i = 0; i < kSlots; ++i) {
    uintptr_t expected = 0;
    if (g_slots[i].begin.compare_exchange_strong(expected, UINTPTR_MAX)) {
      g_slots[i].truncated.store(false);
      g_slots[i].end.store(end, std::memory_order_release);
      g_slots[i].begin.store(begin, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

}  // namespace

errors::Result<MappedFile> MappedFile::Open(const std::string& path, size_t limit, Digesting digesting) {
  MappedFile f;
  auto read = [&]() -> errors::Result<MappedFile> {
    f.copy_ = TRY(ReadFile(path, 0, 0, limit));
    f.text_ = f.copy_;
    return std::move(f);
  };
  // Whatever is not a regular file within the limit is ReadFile's, to
  // refuse with its own words.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return read();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return read();
  }
  // The version is of the file whose bytes these are: the one this
  // descriptor reads.
  auto versioned = [&](MappedFile file) -> MappedFile {
    Digest digest;
    digest.Add(file.text_);
    file.version_ = FileVersion{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                file.text_.size(), digest.Value()};
    return file;
  };
  const auto size = static_cast<size_t>(st.st_size);
  auto copy = [&]() -> errors::Result<MappedFile> {
    f.copy_ = TRY(ReadOpen(fd, path, 0, 0, limit));
    f.text_ = f.copy_;
    return versioned(std::move(f));
  };
  if (size < kMapAtLeast) return copy();
  installGuard();
  // Its pages are read in as they are first read: a reader that reads the
  // bytes through ReadAt pays for none of them. (Each page of a mapping
  // costs its first reading; populating the mapping at once spares none of
  // that.)
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return copy();
  const auto begin = reinterpret_cast<uintptr_t>(at);
  f.slot_ = takeSlot(begin, begin + size);
  if (f.slot_ < 0) {
    ::munmap(at, size);
    return copy();
  }
  // Kept open: ReadAt reads it, and a write of an edit copies the unchanged
  // bytes from it. The digest is of the bytes read from it, through a small
  // buffer, not through the mapping: those that ReadAt reads in order from
  // the start, and the rest when the version is asked for.
  f.fd_ = fd;
  f.path_ = path;
  f.text_ = std::string_view(static_cast<const char*>(at), size);
  f.version_ = FileVersion{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), size, 0};
  f.digest_ = std::make_unique<Digest>();
  f.digesting_ = true;
  if (digesting == Digesting::kAtOpen) f.Version();
  return f;
}

const FileVersion& MappedFile::Version() const {
  if (digesting_) {
    // A read that fails leaves the digest of what was read, a version
    // that the file no longer matches.
    (void)DigestFile(fd_, *digest_, digested_, text_.size());
    version_.digest = digest_->Value();
    digesting_ = false;
  }
  return version_;
}

errors::Result<size_t> MappedFile::ReadAt(size_t offset, std::span<char> into) const {
  if (fd_ < 0) {
    if (offset >= text_.size()) return 0;
    const size_t n = std::min(into.size(), text_.size() - offset);
    std::memcpy(into.data(), text_.data() + offset, n);
    return n;
  }
  for (;;) {
    const ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::FromErrno(errno, "read", path_));
    if (digesting_ && offset == digested_ && offset < text_.size()) {
      const size_t mine = std::min(static_cast<size_t>(n), text_.size() - offset);
      digest_->Add(std::string_view(into.data(), mine));
      digested_ += mine;
    }
    return static_cast<size_t>(n);
  }
}

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this == &other) return *this;
  release();
  const bool copied = other.slot_ < 0;
  copy_ = std::move(other.copy_);
  text_ = copied ? std::string_view(copy_) : other.text_;
  slot_ = other.slot_;
  fd_ = other.fd_;
  path_ = std::move(other.path_);
  version_ = other.version_;
  digest_ = std::move(other.digest_);
  digested_ = other.digested_;
  digesting_ = other.digesting_;
  other.slot_ = -1;
  other.fd_ = -1;
  other.text_ = {};
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (slot_ < 0) return;
  Slot& s = g_slots[slot_];
  s.begin.store(0, std::memory_order_release);
  ::munmap(const_cast<char*>(text_.data()), text_.size());
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  slot_ = -1;
  text_ = {};
}

bool MappedFile::Truncated() const {
  return slot_ >= 0 && g_slots[slot_].truncated.load(std::memory_order_acquire);
}

}  // namespace orvane::fsutil
