/*
 * Scans the tokens of JSON text for the readers in jsonc.h's scanner and skimmer, working on
 * offsets and building no values. Each scan returns the place it stopped, so the caller can go on
 * from there or put an error there. ScanEscape checks an escape first; EscapedByte and EscapedUnit
 * decode it afterwards and rely on that check.
 */
#include "pkg/jsonc/grammar.h"

#include <simdjson.h>

namespace orvane::jsonc {
namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// For "1.5e+" the scan stops at offset 5, where an exponent digit is missing, and ok is false. For
// "01" it succeeds with end 1.
NumberToken ScanNumber(std::string_view text, size_t pos) {
  const size_t n = text.size();
  size_t i = pos;
  auto digits = [&] {
    const size_t from = i;
    while (i < n && isDigit(static_cast<unsigned char>(text[i]))) ++i;
    return i > from;
  };
  NumberToken t;
  if (i < n && text[i] == '-') ++i;
  if (i < n && text[i] == '0') ++i;
  else if (!digits()) return {i, false, false};
  t.integer = true;
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return {i, false, false};
    t.integer = false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return {i, false, false};
    t.integer = false;
  }
  t.end = i;
  t.ok = true;
  return t;
}

namespace detail {
size_t LongBlankRun(std::string_view text, size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(' '), lf = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t'),
                cr = _mm_set1_epi8('\r');
  // A block is loaded only while 16 bytes remain, so no load passes the end; the byte loop below
  // takes the tail.
  for (; i + 16 <= n; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i is = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, space), _mm_cmpeq_epi8(chunk, lf)),
                                    _mm_or_si128(_mm_cmpeq_epi8(chunk, tab), _mm_cmpeq_epi8(chunk, cr)));
    // The inversion also sets the 16 bits above the block's mask. Without the 0xFFFF an all-blank
    // block would look like a stop at its end.
    const auto other = static_cast<unsigned>(~_mm_movemask_epi8(is)) & 0xFFFFu;
    if (other != 0) return i + static_cast<size_t>(__builtin_ctz(other));
  }
#endif
  while (i < n && IsBlank(s[i])) ++i;
  return i;
}
}  // namespace detail

size_t WellFormedPrefix(std::string_view text, bool at_end) {
  size_t end = text.size();
  if (!at_end && end > 0 && static_cast<unsigned char>(text[end - 1]) >= 0x80) {
    // Back over up to three continuation bytes to the byte that began the
    // last sequence.
    size_t k = end - 1;
    while (k > 0 && end - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    // An ASCII byte at k stays in the prefix. Otherwise the last sequence is cut even if complete:
    // 'a' E2 82 gives 1.
    end = static_cast<unsigned char>(text[k]) < 0x80 ? k + 1 : k;
  }
  // On 0 the scanner has its strings checked one by one, which finds the faulty byte.
  return simdjson::validate_utf8(text.data(), end) ? end : 0;
}

EscapeToken ScanEscape(std::string_view text, size_t at) {
  using Fault = EscapeToken::Fault;
  if (at + 1 >= text.size()) return {Fault::kCut, text.size()};
  if (text[at + 1] != 'u') {
    if (EscapedByte(text[at + 1]) == 0) return {Fault::kLetter, at + 1};
    return {Fault::kWellFormed, at + 2};
  }
  // The check above keeps this subtraction from wrapping below zero.
  if (text.size() - (at + 2) < 4) return {Fault::kHexCut, text.size()};
  for (size_t k = at + 2; k < at + 6; ++k)
    if (!IsHexDigit(static_cast<unsigned char>(text[k]))) return {Fault::kHex, k};
  return {Fault::kWellFormed, at + 6};
}

char EscapedByte(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

unsigned EscapedUnit(std::string_view text, size_t at) {
  unsigned v = 0;
  for (size_t k = at + 2; k < at + 6; ++k)
    v = v * 16 + static_cast<unsigned>(HexDigitValue(static_cast<unsigned char>(text[k])));
  return v;
}

LiteralToken ScanLiteral(std::string_view text, size_t pos) {
  // `pos` must lie inside the text, as its byte is read unchecked.
  const std::string_view word = text[pos] == 't' ? "true" : text[pos] == 'f' ? "false" : "null";
  for (size_t k = 0; k < word.size(); ++k)
    if (pos + k >= text.size() || text[pos + k] != word[k]) return {pos + k, false};
  return {pos + word.size(), true};
}

int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHexDigit(unsigned char c) { return HexDigitValue(c) >= 0; }

Place PlaceOf(std::string_view text, size_t at) {
  Place p;
  // A line feed at `at` itself is not counted: it belongs to the line it ends.
  for (size_t i = 0; i < at && i < text.size(); ++i)
    if (text[i] == '\n') {
      ++p.line;
      p.line_start = i + 1;
    }
  return p;
}

}  // namespace orvane::jsonc
