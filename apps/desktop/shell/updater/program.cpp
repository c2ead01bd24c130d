/*
 * Decides from a file's ELF structure, without running it, whether this machine could start it.
 * CheckProgram opens the file, takes its size once, and then reads the ELF header, the program
 * headers and the section headers in turn through Reader. Each table is first measured against
 * that size with within, and its entries are then measured the same way. The first rule broken
 * ends the check with a message made by Reader::bad.
 */
#include "apps/desktop/shell/updater/program.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace desktop::updater {
namespace {

using orvane::errors::Fail;
using orvane::errors::FromErrno;
using orvane::errors::Result;

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);

// Taken from this build's own pointer size and byte order: the program must match the desktop that
// checks it, not just the processor.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#elif defined(__riscv)
constexpr uint16_t kMachine = EM_RISCV;
#else
#error "no ELF machine number for this architecture"
#endif

// Whether count entries of `each` bytes from `offset` end within `size`.
bool within(uint64_t offset, uint64_t count, uint64_t each, uint64_t size) {
  // Comes first because size - offset below would wrap round for an offset past the end.
  if (offset > size) return false;
  // Dividing avoids count * each and offset + length, which values from a damaged file could
  // overflow. With size 131, offset 64 and 200 entries of 56 bytes, 67 / 200 is 0, less than 56,
  // so they do not fit.
  return count == 0 || (size - offset) / count >= each;
}

// Borrows the descriptor, which CheckProgram closes, and carries the file's name for the messages.
class Reader {
 public:
  Reader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  std::unexpected<orvane::errors::Error> bad(const std::string& why) const {
    return Fail(name_ + " is not a whole program for this machine: " + why);
  }

  // Exactly `size` bytes at `offset`, which the caller has found to lie
  // within the file.
  Result<void> read(void* out, size_t size, uint64_t offset) const {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      // pread may give fewer bytes than asked for, hence the loop; it takes its own offset and
      // leaves the descriptor's alone.
      ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(FromErrno(errno, "read", name_));
      // The range lay within the size found by fstat, so an end here means that the file shrank in
      // the meantime.
      if (n == 0) return bad("it is shorter than it was");
      p += n;
      size -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

Result<void> CheckProgram(const std::string& path) {
  // With O_NOFOLLOW a symbolic link in the last place of the path fails here, with the system's
  // message.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(FromErrno(errno, "open", path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Reader in(fd, std::filesystem::path(path).filename().string());
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(FromErrno(errno, "stat", path));
  // A folder can be opened for reading, so it is caught here and not by open.
  if (!S_ISREG(st.st_mode)) return in.bad("not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);

  Ehdr eh;
  if (size < sizeof eh) return in.bad("no ELF header");
  TRY(in.read(&eh, sizeof eh, 0));
  if (std::string_view(reinterpret_cast<const char*>(eh.e_ident), SELFMAG) != ELFMAG) return in.bad("no ELF header");
  // Word size and byte order are settled before the wider fields are used, as those have this
  // meaning only in the layout of Ehdr.
  if (eh.e_ident[EI_CLASS] != kClass) return in.bad("another word size");
  if (eh.e_ident[EI_DATA] != kByteOrder) return in.bad("another byte order");
  if (eh.e_ident[EI_VERSION] != EV_CURRENT || eh.e_version != EV_CURRENT) return in.bad("an unknown ELF version");
  if (eh.e_machine != kMachine) return in.bad("made for another architecture (machine " + std::to_string(eh.e_machine) + ")");
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return in.bad("not an executable (type " + std::to_string(eh.e_type) + ")");
  if (eh.e_ehsize != sizeof(Ehdr)) return in.bad("its header has a wrong size");

  if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(Phdr)) return in.bad("no program headers");
  if (!within(eh.e_phoff, eh.e_phnum, sizeof(Phdr), size)) return in.bad("its program headers lie past its end");
  // Allocated only after the table is known to fit in the file; the count is a 16-bit field, so it
  // stays below 65536 entries.
  std::vector<Phdr> ph(eh.e_phnum);
  TRY(in.read(ph.data(), ph.size() * sizeof(Phdr), eh.e_phoff));
  bool entry_runs = false;
  for (const Phdr& p : ph) {
    // Only the bytes in the file count here: p_memsz may be larger, for memory that starts out as
    // zeros.
    if (!within(p.p_offset, 1, p.p_filesz, size)) return in.bad("a segment lies past its end");
    // The comparison with p_vaddr guards the subtraction after it from wrapping. An entry of 120
    // in a segment at 0 of 131 bytes passes, one of 131 does not.
    if (p.p_type == PT_LOAD && (p.p_flags & PF_X) != 0 && eh.e_entry >= p.p_vaddr && eh.e_entry - p.p_vaddr < p.p_memsz)
      entry_runs = true;
  }
  if (!entry_runs) return in.bad("its entry point is in no executable segment");

  // An executable can run without section headers, so a file with neither offset nor count skips
  // this part. Where they exist they are checked too, since linkers usually put them at the end of
  // the file, where a cut shows first.
  if (eh.e_shoff != 0 || eh.e_shnum != 0) {
    if (eh.e_shnum == 0 || eh.e_shentsize != sizeof(Shdr)) return in.bad("its section headers are unreadable");
    if (!within(eh.e_shoff, eh.e_shnum, sizeof(Shdr), size)) return in.bad("its section headers lie past its end");
    std::vector<Shdr> sh(eh.e_shnum);
    TRY(in.read(sh.data(), sh.size() * sizeof(Shdr), eh.e_shoff));
    // SHT_NOBITS sections, such as .bss, take no room in the file, so their size is not measured
    // against it.
    for (const Shdr& s : sh)
      if (s.sh_type != SHT_NOBITS && !within(s.sh_offset, 1, s.sh_size, size)) return in.bad("a section lies past its end");
  }
  return {};
}

}  // namespace desktop::updater
