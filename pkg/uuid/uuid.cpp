/*
 * Draws 16 random bytes from the kernel and writes them as a version-4 UUID; NewV4 gathers the
 * bytes and FormatV4 fixes the marked bits and prints them.
 */
#include "pkg/uuid/uuid.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace orvane::uuid {

errors::Result<std::string> NewV4() {
  std::array<uint8_t, 16> bytes;
  size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than asked, or be interrupted by a signal, so the loop
    // continues from got.
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Wrap(errors::Error(std::strerror(errno)), "getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  return FormatV4(bytes);
}

std::string FormatV4(std::array<uint8_t, 16> bytes) {
  // Keeps the low four bits: 0xef becomes 0x4f.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  // Keeps the low six bits, so the digit is 8, 9, a or b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace orvane::uuid
