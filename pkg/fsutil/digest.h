// What the component's two files share: the digest of a file's bytes, and
// the reading of a file already open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace orvane::fsutil {

// A 64-bit digest of bytes given in pieces of any size: the same bytes give
// the same value however they are cut, and bytes that differ in one 8-byte
// word always differ. It tells a file that another program rewrote from the
// one that was read, not a file made to collide. Allocates nothing.
class Digest {
 public:
  void Add(std::string_view bytes);
  uint64_t Value() const;

 private:
  // Eight lanes of eight bytes: each lane's steps depend on each other, so
  // the lanes side by side keep the multipliers busy.
  static constexpr size_t kLanes = 8;
  static constexpr size_t kBlock = 8 * kLanes;
  void block(const unsigned char* p);
  uint64_t lanes_[kLanes] = {0x243F6A8885A308D3, 0x13198A2E03707344, 0xA4093822299F31D0, 0x082EFA98EC4E6C89,
                             0x452821E638D01377, 0xBE5466CF34E90C6C, 0xC0AC29B7C97C50DD, 0x3F84D5B5B5470917};
  uint64_t total_ = 0;
  unsigned char carry_[kBlock] = {};
  size_t carried_ = 0;
};

// Reads the open file from offset `size` on to its end, or to offset
// `most`, into the digest, and moves `size` along. False, with errno set,
// when a read fails. Allocates nothing.
bool DigestFile(int fd, Digest& digest, uint64_t& size, uint64_t most = UINT64_MAX);

// ReadFile on a descriptor that the caller opened for the path (read-only,
// non-blocking): the same checks and errors; the descriptor is closed.
errors::Result<std::string> ReadOpen(int fd, const std::string& path, size_t spare, size_t lead, size_t limit);

}  // namespace orvane::fsutil
