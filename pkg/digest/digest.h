// Message digests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::digest {

// The SHA-256 digest of the data.
std::array<uint8_t, 32> SHA256(std::string_view data);
// The same as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

}  // namespace orvane::digest
