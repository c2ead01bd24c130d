/*
 * Builds release packages for tests from the inside out: Program makes a minimal ELF image, Tar
 * wraps contents in ustar headers and blocks, and Compress turns the archive into a brotli stream.
 * Package and Release chain these steps for the two programs. The header helpers write into a
 * 512-byte string, and seal must come after every other field, since the checksum covers them all.
 * Resized repeats that last step on a finished archive to make a header that is valid but untrue.
 */
#include "apps/desktop/shell/updater/package_testing.h"

#include <brotli/encode.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>

namespace desktop::updater::testing {
namespace {

// A longer value is cut to the field, a shorter one leaves the rest of the field as it was: zeros
// in a fresh header. The field must lie within the header.
void put(std::string& header, size_t at, size_t size, std::string_view value) {
  std::memcpy(header.data() + at, value.data(), std::min(size, value.size()));
}

// Writes size - 1 digits with leading zeros and leaves the field's last byte alone, so 3 in a
// 12-byte field reads 00000000003. n must fit in those digits.
void putOctal(std::string& header, size_t at, size_t size, unsigned long long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(size - 1), n);
  put(header, at, size - 1, buf);
}

// Writes the header's checksum over its other bytes.
void seal(std::string& header) {
  // The tar format sums the header as if the checksum field held eight blanks, so they go in
  // before the count.
  put(header, 148, 8, "        ");
  unsigned long long sum = 0;
  for (unsigned char c : header) sum += c;
  char buf[8];
  // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  std::snprintf(buf, sizeof buf, "%06llo", sum);
  std::memcpy(header.data() + 148, buf, 7);  // six digits and a NUL; the blank stays
}

}  // namespace

std::string Program(std::string_view body) {
  ElfW(Ehdr) eh{};
  ElfW(Phdr) ph{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  eh.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
#if defined(__x86_64__)
  eh.e_machine = EM_X86_64;
#elif defined(__aarch64__)
  eh.e_machine = EM_AARCH64;
#endif
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof ph;
  eh.e_phnum = 1;
  // In a 64-bit build this is 64 + 56 = 120. The segment starts at file offset and address 0, so
  // the entry point, 120, is the first byte of body. The body must not be empty, or the entry
  // would fall just past the segment.
  const size_t headers = sizeof eh + sizeof ph;
  eh.e_entry = headers;
  ph.p_type = PT_LOAD;
  ph.p_flags = PF_R | PF_X;
  ph.p_filesz = ph.p_memsz = headers + body.size();
  ph.p_align = 4096;
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  out.append(body);
  return out;
}

// The data stays where it is and the archive keeps its length; what changes is how the blocks
// after the header are read. `at` must be the start of a header.
std::string Resized(std::string tar, size_t at, unsigned long long size) {
  std::string header = tar.substr(at, 512);
  putOctal(header, 124, 12, size);
  seal(header);
  tar.replace(at, 512, header);
  return tar;
}

std::string Tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string header(512, '\0');
    put(header, 0, 100, e.name);
    putOctal(header, 100, 8, 0755);
    putOctal(header, 108, 8, 0);
    putOctal(header, 116, 8, 0);
    putOctal(header, 124, 12, e.type == '0' ? e.content.size() : 0);
    putOctal(header, 136, 12, 1700000000);
    header[156] = e.type;
    put(header, 157, 100, e.linkname);
    put(header, 257, 6, std::string_view("ustar\0", 6));
    put(header, 263, 2, "00");
    put(header, 345, 155, e.prefix);
    seal(header);
    out += header;
    if (e.type == '0') {
      out += e.content;
      // One byte of content takes 511 zeros; the outer remainder keeps empty content or a full 512
      // bytes from gaining a whole extra block.
      out.append((512 - e.content.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

std::string Compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  // Goes in as the room in out and comes back as the length of the stream, to which out is then
  // cut.
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string Package(std::string_view desktop, std::string_view quillet) {
  return Compress(Tar({{"orvane-desktop", std::string(desktop)}, {"quillet", std::string(quillet)}}));
}

std::string Release(std::string_view desktop, std::string_view quillet) { return Package(Program(desktop), Program(quillet)); }

}  // namespace desktop::updater::testing
