// Base64 in the two forms the program speaks (RFC 4648): the standard
// alphabet with "=" padding, and the URL-safe alphabet without padding.
// Decoding is strict: a character outside the form's alphabet (line ends
// included), missing or misplaced padding in the standard form, or any "=" in
// the URL-safe form fails. Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace orvane::base64 {

// Standard alphabet, padded to a multiple of four characters.
std::string Encode(std::string_view data);
errors::Result<std::string> Decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
std::string EncodeURL(std::string_view data);
inline std::string EncodeURL(std::span<const uint8_t> data) {
  return EncodeURL(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
errors::Result<std::string> DecodeURL(std::string_view text);

}  // namespace orvane::base64
