// The pieces of JSON's grammar that every reader of JSON text in the tree
// checks the same way, whatever its own messages: where a number token ends,
// the run of a string's plain bytes, its escapes and their hex digits, the
// literals, and the line and byte of a place in a text. Each function says
// what it found and where; the reader words and places its own errors.
// Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "pkg/strfmt/strfmt.h"

namespace orvane::jsonc {

// A number token as JSON's grammar reads it from `pos` (a '-' or a digit):
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
struct NumberToken {
  // When ok, the end of the token; else the byte that breaks the grammar (a
  // missing digit after the sign, the point or the exponent), which may be
  // the end of the text. A leading 0 ends the integer part: a digit after
  // it is left to the caller.
  size_t end = 0;
  bool ok = false;
  bool integer = false;  // no fraction and no exponent
};
NumberToken ScanNumber(std::string_view text, size_t pos);

// The first byte from i on that is a quote, a backslash or a control
// character (with stop_at_non_ascii, also a byte of 0x80 or above), or the
// end of the text.
inline size_t PlainRun(std::string_view text, size_t i, bool stop_at_non_ascii);

// JSON's white space: a space, a tab, a line feed or a carriage return.
inline bool IsBlank(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// The first byte from i on that is not white space, or the end of the text.
inline size_t BlankRun(std::string_view text, size_t i);

// For a text whose bytes may go on past its end: where its last sequence
// of bytes of 0x80 and above begins, which may go on (the end when
// `at_end` says nothing follows, or when the last byte is ASCII), if the
// bytes before it are well-formed UTF-8; else 0. The bytes past the result
// are all of 0x80 and above.
size_t WellFormedPrefix(std::string_view text, bool at_end);

// The escape whose backslash is at `at`: \" \\ \/ \b \f \n \r \t or \u and four
// hex digits.
struct EscapeToken {
  enum class Fault {
    kWellFormed,
    kCut,     // the text ends after the backslash
    kLetter,  // no escape has that letter
    kHexCut,  // the text ends before four bytes follow \u
    kHex,     // a byte of the four is not a hex digit
  };
  Fault fault = Fault::kWellFormed;
  // kWellFormed: past the escape; kLetter: the letter; kHex: the byte that is not a
  // hex digit.
  size_t end = 0;
};
EscapeToken ScanEscape(std::string_view text, size_t at);

// The byte a one-letter escape stands for (the letter after the backslash:
// " \ / b f n r t), or 0 for any other letter.
char EscapedByte(char letter);
// The code unit of a well-formed \u escape whose backslash is at `at`.
unsigned EscapedUnit(std::string_view text, size_t at);

// Where the plain part of a string's body that starts at `i` stops: at the
// closing quote, a backslash, a control byte or the end of the text, and with
// check_utf8 also at the first byte that does not begin well-formed UTF-8.
struct StringStep {
  enum class Stop {
    kQuote,    // at: the closing quote
    kEscape,   // at: the backslash; escape: the escape scanned there
    kControl,  // at: the control byte
    kUTF8,     // at: the first byte of the ill-formed sequence
    kCut,      // at: the end of the text
  };
  Stop stop = Stop::kCut;
  size_t at = 0;
  EscapeToken escape;
};
inline StringStep StepString(std::string_view text, size_t i, bool check_utf8);

// The string whose opening quote is at `open`, scanned up to its closing
// quote or its first fault: the stop of StepString that is not a
// well-formed escape. With kQuote, `at` + 1 is the end of the token.
inline StringStep ScanString(std::string_view text, size_t open, bool check_utf8);

// The literal true, false or null that the byte at `pos` ('t', 'f' or 'n')
// begins.
struct LiteralToken {
  // When ok, the end of the word; else the first byte that differs from it,
  // which may be the end of the text.
  size_t end = 0;
  bool ok = false;
};
LiteralToken ScanLiteral(std::string_view text, size_t pos);

bool IsHexDigit(unsigned char c);
// The value of a hex digit, or -1.
int HexDigitValue(unsigned char c);

// Where a byte offset of a text stands: its line (from 1) and the offset of
// the line's first byte.
struct Place {
  size_t line = 1;
  size_t line_start = 0;
};
Place PlaceOf(std::string_view text, size_t at);

// ---- Inline: the string scanners run once per string of every text, the
// white space between any two tokens.

namespace detail {
size_t LongBlankRun(std::string_view text, size_t i);
}  // namespace detail

inline size_t BlankRun(std::string_view text, size_t i) {
  // Most runs are a space, or a line break and an indentation.
  for (int k = 0; k < 2; ++k, ++i)
    if (i >= text.size() || !IsBlank(static_cast<unsigned char>(text[i]))) return i;
  return detail::LongBlankRun(text, i);
}

inline size_t PlainRun(std::string_view text, size_t i, bool stop_at_non_ascii) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
#ifdef __SSE2__
  // Sixteen bytes at a time while sixteen are left.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(chunk, low), low));
    int mask = _mm_movemask_epi8(hit) | (stop_at_non_ascii ? _mm_movemask_epi8(chunk) : 0);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = s[i];
    if (c == '"' || c == '\\' || c < 0x20 || (stop_at_non_ascii && c >= 0x80)) return i;
  }
  return n;
}

inline StringStep StepString(std::string_view text, size_t i, bool check_utf8) {
  using Stop = StringStep::Stop;
  for (;;) {
    i = PlainRun(text, i, check_utf8);
    if (i >= text.size()) return {Stop::kCut, text.size(), {}};
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return {Stop::kQuote, i, {}};
    if (c == '\\') return {Stop::kEscape, i, ScanEscape(text, i)};
    if (c < 0x20) return {Stop::kControl, i, {}};
    // A byte of 0x80 or above, met only with check_utf8.
    unsigned cp;
    const size_t len = strfmt::DecodeUTF8(text, i, &cp);
    if (len == 0) return {Stop::kUTF8, i, {}};
    i += len;
  }
}

inline StringStep ScanString(std::string_view text, size_t open, bool check_utf8) {
  size_t i = open + 1;
  for (;;) {
    StringStep step = StepString(text, i, check_utf8);
    if (step.stop != StringStep::Stop::kEscape || step.escape.fault != EscapeToken::Fault::kWellFormed) return step;
    i = step.escape.end;
  }
}

}  // namespace orvane::jsonc
