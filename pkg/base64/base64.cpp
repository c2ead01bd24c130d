/*
 * Turns bytes into Base64 text and back through one shared encoder and one shared decoder, each
 * told which alphabet to use. The public functions choose the alphabet and settle the padding:
 * Decode checks the length and strips up to two "=" first, while DecodeURL passes its text on
 * unchanged. The reverse tables are compile-time constants, so calls share no state that changes.
 */
#include "pkg/base64/base64.h"

#include <array>

#include "pkg/strfmt/strfmt.h"

namespace orvane::base64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character to six-bit value; -1 for characters outside the alphabet.
using Table = std::array<int8_t, 256>;

constexpr Table reverse(std::string_view alphabet) {
  Table t{};
  // Zero is the value of "A", so unused entries need a mark of their own.
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdValues = reverse(kStd);
constexpr Table kURLValues = reverse(kURL);

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  size_t whole = data.size() / 3, rest = data.size() % 3;
  // The exact length is set up front, as the loop writes through a raw pointer. Four bytes give
  // one whole group and one byte over: 8 characters padded, 6 unpadded.
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    uint32_t v = static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 0) return out;
  uint32_t v = static_cast<uint32_t>(in[0]) << 16;
  if (rest == 2) v |= static_cast<uint32_t>(in[1]) << 8;
  *o++ = alphabet[v >> 18 & 63];
  *o++ = alphabet[v >> 12 & 63];
  if (rest == 2) *o++ = alphabet[v >> 6 & 63];
  // One byte over gets two "=", two bytes over get one.
  if (pad) for (size_t k = rest; k < 3; ++k) *o++ = '=';
  return out;
}

errors::Error illegalAt(size_t offset) {
  return errors::Error(strfmt::Sprintf("illegal base64 data at input byte %d", offset));
}

// Decodes unpadded text (its length modulo 4 is not 1).
errors::Result<std::string> decode(std::string_view text, const Table& values) {
  // A lone last character carries six bits, too few for a byte. Five characters fail at offset 4.
  if (text.size() % 4 == 1) return errors::Fail(illegalAt(text.size() - 1));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast keeps characters above 127 from becoming negative indexes where char is signed.
    int8_t v = values[static_cast<uint8_t>(text[i])];
    if (v < 0) return errors::Fail(illegalAt(i));
    // Bits already written out are shifted off the top; at most 12 are still wanted here.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string Encode(std::string_view data) { return encode(data, kStd, true); }

std::string EncodeURL(std::string_view data) { return encode(data, kURL, false); }

errors::Result<std::string> Decode(std::string_view text) {
  // Names the start of the incomplete group: "Zg=" fails at byte 0.
  if (text.size() % 4 != 0) return errors::Fail(illegalAt(text.size() - text.size() % 4));
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // With a length divisible by four and at most two "=" removed, the body never leaves a remainder
  // of 1.
  std::string_view body = text.substr(0, text.size() - pad);
  // A third "=" (or one inside the text) is outside the alphabet and is
  // reported where it stands.
  return decode(body, kStdValues);
}

errors::Result<std::string> DecodeURL(std::string_view text) { return decode(text, kURLValues); }

}  // namespace orvane::base64
