// Random identifiers (RFC 9562 version 4).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"

namespace orvane::uuid {

// A new random version-4 UUID in its 36-character lower-case text form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), drawn from the operating system's
// secure random source. Fails only when that source does. Any thread may call it.
errors::Result<std::string> NewV4();

// The text form of the 16 bytes with the version (4) and variant (10) bits set.
std::string FormatV4(std::array<uint8_t, 16> bytes);

}  // namespace orvane::uuid
