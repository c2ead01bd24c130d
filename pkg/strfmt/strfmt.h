// Printf-style formatting with the placeholders the program's messages use:
// %s and %v (a value's ordinary text; an error's message), %d (decimal),
// %q (double-quoted with backslash escapes), %t (true/false), %w (an error's
// message), %f and %.Nf, %x, %%. A width between % and the letter pads on the
// left, or on the right after a minus sign; %-*s takes the width from the
// arguments. A missing argument prints %!s(MISSING), a surplus one
// %!(EXTRA ...). Safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane::strfmt {

class Arg {
 public:
  enum class Type { kString, kInt, kUint, kDouble, kBool };

  Arg(std::string_view v) : type_(Type::kString), s_(v) {}
  Arg(const std::string& v) : type_(Type::kString), s_(v) {}
  Arg(const char* v) : type_(Type::kString), s_(v) {}
  Arg(bool v) : type_(Type::kBool), b_(v) {}
  Arg(double v) : type_(Type::kDouble), d_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : type_(Type::kInt), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : type_(Type::kUint), u_(v) {}
  // Anything with a Message() (an error) formats as that message.
  template <class E>
    requires requires(const E& e) { { e.Message() } -> std::convertible_to<std::string_view>; }
  Arg(const E& e) : type_(Type::kString), owned_(e.Message()) { s_ = owned_; }
  Arg(const Arg& o) : type_(o.type_), s_(o.s_), owned_(o.owned_), i_(o.i_), u_(o.u_), d_(o.d_), b_(o.b_) {
    if (!owned_.empty()) s_ = owned_;
  }
  Arg& operator=(const Arg&) = delete;

  Type type() const { return type_; }
  std::string_view str() const { return s_; }
  long long i() const { return i_; }
  unsigned long long u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }

 private:
  Type type_;
  std::string_view s_;
  std::string owned_;  // a message that was returned by value
  long long i_ = 0;
  unsigned long long u_ = 0;
  double d_ = 0;
  bool b_ = false;
};

// What Format does with the text of each argument.
enum class Texts {
  kAsGiven,
  kEscaped,  // through Escape before padding, so widths count the escaped text
};

std::string Format(std::string_view format, std::span<const Arg> args, Texts texts = Texts::kAsGiven);

template <class... A>
std::string FormatArgs(Texts texts, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, {}, texts);
  } else {
    const Arg list[] = {Arg(args)...};
    return Format(format, list, texts);
  }
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(Texts::kAsGiven, format, args...);
}

// Sprintf for the terminal: the format is used as it stands (it may hold our
// own colours), every argument's text is escaped (Escape).
template <class... A>
std::string SprintfEscaped(std::string_view format, const A&... args) {
  return FormatArgs(Texts::kEscaped, format, args...);
}

// The text with everything that could steer a terminal shown as a visible
// escape: the C0 controls and DEL as \n, \r, \t or \xNN (\x1b for ESC), the
// C1 controls U+0080..U+009F as \u0080..\u009f, the characters that show
// nothing but reorder, break or disguise text as \u202e and alike (\U000e0041
// above U+FFFF): the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069), the line and paragraph separators
// U+2028 and U+2029, the zero-width and invisible characters (U+00AD,
// U+034F, U+180E, U+200B..U+200D, U+2060..U+2065, U+FEFF), the deprecated
// formats U+206A..U+206F, the Hangul fillers (U+115F, U+1160, U+3164,
// U+FFA0), the annotation, shorthand and musical format controls
// (U+FFF9..U+FFFB, U+1BCA0..U+1BCA3, U+1D173..U+1D17A) and the tags
// U+E0000..U+E007F; and each byte that is not valid UTF-8 as \xNN.
// Everything else, non-ASCII text and backslashes included, stays as it is,
// so escaping an escaped text changes nothing.
std::string Escape(std::string_view text);

// Whether the code point is a control (C0, DEL, or C1: U+0080..U+009F) or a
// bidirectional control (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069): what can move a terminal's cursor, ring it, end its line
// or reorder what it shows.
bool IsControl(unsigned cp);

// Whether the text holds a code point that IsControl, judged as DecodeUTF8
// decodes it; bytes that are not valid UTF-8 are not looked at.
bool HoldsControl(std::string_view text);

// The length of the valid UTF-8 sequence at s[i] (1 to 4) with its code
// point in *cp, or 0 when the bytes there are not valid UTF-8 (overlong
// forms and surrogates included).
size_t DecodeUTF8(std::string_view s, size_t i, unsigned* cp);

// True when the whole text is valid UTF-8 (as DecodeUTF8 judges it).
bool ValidUTF8(std::string_view s);

// Appends the code point (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendUTF8(std::string& out, unsigned cp);

// A text longer than `width` bytes as its first bytes and "...", together
// at most `width` bytes; the cut backs off to the start of a character
// rather than split one. Shorter texts are returned as they are.
std::string Clip(std::string_view text, size_t width);

// The text in double quotes, with backslash escapes for the quote, the
// backslash, control characters and invalid UTF-8 bytes.
std::string Quote(std::string_view s);

// The shortest decimal text that reads back as v, without a decimal point
// when whole; exponent form below 1e-6 and from 1e21 on (as "1e-07" -> "1e-7").
// NaN and infinities give "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// The bytes as UTF-8 text: each maximal invalid sequence becomes U+FFFD,
// everything else stays as it is.
std::string LossyUTF8(std::string_view bytes);

// The text without the white space, as Unicode defines it, at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace orvane::strfmt
