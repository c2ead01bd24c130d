/*
 * Turns typed arguments into message text and handles the UTF-8 work that needs. Format walks the
 * format string once, turns each argument into text by its verb, escapes that text if asked, then
 * pads it. DecodeUTF8 is the base for the rest: width counting, Escape, Quote, HoldsControl,
 * LossyUTF8 and TrimSpace step through text by the length it returns, and treat 0 as one or more
 * invalid bytes to handle in their own way. Nothing here keeps state between calls, and mismatched
 * arguments show up in the output instead of failing.
 */
#include "pkg/strfmt/strfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <simdjson.h>

namespace orvane::strfmt {
namespace {

constexpr const char* kHex = "0123456789abcdef";

// Two digits always, high half first: 0x1B gives 1 and b, so \x1b.
void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string valueText(const Arg& a) {
  switch (a.type()) {
    case Arg::Type::kString: return std::string(a.str());
    case Arg::Type::kInt: return std::to_string(a.i());
    case Arg::Type::kUint: return std::to_string(a.u());
    case Arg::Type::kDouble: return FormatFloat(a.d());
    case Arg::Type::kBool: return a.b() ? "true" : "false";
  }
  return {};
}

std::string badVerb(char verb, const Arg& a) {
  const char* type = "string";
  switch (a.type()) {
    case Arg::Type::kString: type = "string"; break;
    case Arg::Type::kInt: type = "int"; break;
    case Arg::Type::kUint: type = "uint"; break;
    case Arg::Type::kDouble: type = "float64"; break;
    case Arg::Type::kBool: type = "bool"; break;
  }
  return std::string("%!") + verb + "(" + type + "=" + valueText(a) + ")";
}

// Widths count code points; an invalid byte counts as one.
int codePoints(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    unsigned cp;
    size_t len = DecodeUTF8(s, i, &cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// A text at or over the width is added whole, never cut. With width 6, "héllo" gets one space: it
// has 5 code points, though 6 bytes.
void pad(std::string& out, const std::string& text, int width, bool left) {
  int len = codePoints(text);
  if (!left) out.append(static_cast<size_t>(width > len ? width - len : 0), ' ');
  out += text;
  if (left) out.append(static_cast<size_t>(width > len ? width - len : 0), ' ');
}

}  // namespace

// The caller must keep i below s.size(), as the first byte is read unchecked. On a return of 0,
// *cp_out is left untouched. The lead byte gives the top bits and each following byte six more: E2
// 82 AC goes 0x2, 0x82, 0x20AC.
size_t DecodeUTF8(std::string_view s, size_t i, unsigned* cp_out) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned cp;
  if (c < 0x80) {
    *cp_out = c;
    return 1;
  }
  // Leads C0 and C1 could only start overlong forms of ASCII, and F5 and up only values past
  // U+10FFFF. Refusing them here is why the range check below needs no case for two bytes.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The bytes are well formed by now, but the value may not be: E0 80 80 decodes to 0, which is
  // overlong, and F4 90 80 80 to 0x110000, which is too high.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  *cp_out = cp;
  return n;
}

bool ValidUTF8(std::string_view s) {
  // The same rules as DecodeUTF8's (no overlong forms, no surrogates,
  // nothing past U+10FFFF), many bytes at a time: outputs of tens of MiB
  // pass through here.
  return simdjson::validate_utf8(s.data(), s.size());
}

// The code point is not checked, so the caller must pass a valid one. Example: 0xE9 takes the
// second branch and gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool bidiControl(unsigned cp) {
  return cp == 0x061C ||                    // arabic letter mark
         cp == 0x200E || cp == 0x200F ||    // LRM, RLM
         (cp >= 0x202A && cp <= 0x202E) ||  // embeddings and overrides
         (cp >= 0x2066 && cp <= 0x2069);    // isolates
}

// Characters that print as nothing yet change what a line shows: the
// bidirectional controls (which can reorder a name or hide part of it), the
// line and paragraph separators (which end a line on some terminals), and
// the zero-width, filler and format characters (which make two names look
// alike or hide text in one).
bool invisibleFormat(unsigned cp) {
  return cp == 0x00AD ||                      // soft hyphen
         cp == 0x034F ||                      // combining grapheme joiner
         bidiControl(cp) ||                   // the bidirectional controls
         cp == 0x115F || cp == 0x1160 ||      // hangul choseong and jungseong fillers
         cp == 0x180E ||                      // mongolian vowel separator
         (cp >= 0x200B && cp <= 0x200D) ||    // zero-width space, non-joiner, joiner
         cp == 0x2028 || cp == 0x2029 ||      // line and paragraph separators
         (cp >= 0x2060 && cp <= 0x206F) ||    // word joiner, invisible operators, deprecated formats
         cp == 0x3164 || cp == 0xFFA0 ||      // hangul fillers
         cp == 0xFEFF ||                      // zero-width no-break space
         (cp >= 0xFFF9 && cp <= 0xFFFB) ||    // interlinear annotation
         (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||  // shorthand format controls
         (cp >= 0x1D173 && cp <= 0x1D17A) ||  // musical symbol formats
         (cp >= 0xE0000 && cp <= 0xE007F);    // tags
}

}  // namespace

// Narrower than what Escape rewrites: a zero-width space, for one, is escaped there but is no
// control here.
bool IsControl(unsigned cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || bidiControl(cp); }

bool HoldsControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = DecodeUTF8(s, i, &cp);
    // A stray byte such as a lone 0x9B is stepped over, while Escape would show it as \x9b.
    if (n == 0) {
      ++i;
      continue;
    }
    if (IsControl(cp)) return true;
    i += n;
  }
  return false;
}

// Backslashes pass through unchanged, so the result cannot be turned back: a newline and a typed
// backslash followed by n both come out as \n.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = DecodeUTF8(s, i, &cp);
    // Only one byte is consumed here even when a sequence is cut short, so each bad byte gets its
    // own escape: E2 82 at the end of a text becomes \xe2\x82.
    if (n == 0 || cp < 0x20 || cp == 0x7F) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendHexByte(out, c);
      }
      ++i;
    } else if ((cp >= 0x80 && cp <= 0x9F) || invisibleFormat(cp)) {
      // \u and four hex digits; above U+FFFF, \U and eight.
      out += cp > 0xFFFF ? "\\U" : "\\u";
      // Starts at the top digit: shift 12 yields four digits and 28 yields eight. U+202E gives 2,
      // 0, 2, e.
      for (int shift = cp > 0xFFFF ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    unsigned cp = 0;
    size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) {
      appendHexByte(out, c);
      ++i;
      continue;
    }
    // Multi-byte characters are copied as they are, invisible ones too. With Texts::kEscaped,
    // Format runs the quoted text through Escape afterwards, which leaves the backslashes written
    // here alone.
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string Clip(std::string_view text, size_t width) {
  if (text.size() <= width) return std::string(text);
  // Leaves three bytes for the dots. The loop then steps back over continuation bytes: for
  // "abcdé-xyz" and width 8 the cut starts at 5, inside é, and moves to 4.
  size_t cut = width < 3 ? 0 : width - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise print with an exponent.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Given no precision, to_chars writes the shortest digits that read back as v. Fixed form is
  // used only from 1e-6 up to 1e21, so 64 bytes are enough and the error code is not consulted.
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7": a negative exponent keeps no leading zero.
    auto e = out.find('e');
    // Length 4 from the e means a sign and exactly two digits, so "1e-10" and "1e-100" are left
    // alone, as is "1e+21".
    if (e != std::string::npos && out.size() - e == 4 && out[e + 1] == '-' && out[e + 2] == '0')
      out.erase(e + 2, 1);
  }
  return out;
}

std::string Format(std::string_view format, std::span<const Arg> args, Texts texts) {
  const bool escape = texts == Texts::kEscaped;
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused argument. It can run past args.size() when a * finds none, hence the
  // >= and < comparisons further down.
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone % at the end. Leaving the loop still reaches the check for surplus arguments.
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false;
    int width = 0;
    int precision = -1;
    if (format[i] == '-') {
      left = true;
      ++i;
    }
    if (i < format.size() && format[i] == '*') {
      if (next < args.size() && args[next].type() == Arg::Type::kInt) {
        width = static_cast<int>(args[next].i());
      } else if (next < args.size() && args[next].type() == Arg::Type::kUint) {
        width = static_cast<int>(args[next].u());
      }
      // A negative width from the arguments means left alignment, as in C's printf.
      if (width < 0) {
        left = true;
        width = -width;
      }
      // The * uses up its argument even when that is no integer; the width then stays 0.
      ++next;
      ++i;
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') width = width * 10 + (format[i++] - '0');
    }
    if (i < format.size() && format[i] == '.') {
      // A dot without digits means precision 0. Any verb accepts a precision, but only %f uses it.
      precision = 0;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9')
        precision = precision * 10 + (format[i++] - '0');
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    // Takes no argument, and drops a width given before it.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    // Used up even if the verb turns out not to fit its type, so one mismatch does not shift the
    // arguments after it.
    const Arg& a = args[next++];
    std::string text;
    switch (verb) {
      case 's':
      case 'v':
      case 'w':
        text = valueText(a);
        break;
      case 'q':
        text = a.type() == Arg::Type::kString ? Quote(a.str()) : badVerb(verb, a);
        break;
      case 'd':
        if (a.type() == Arg::Type::kInt) text = std::to_string(a.i());
        else if (a.type() == Arg::Type::kUint) text = std::to_string(a.u());
        else text = badVerb(verb, a);
        break;
      case 'x': {
        char buf[32];
        if (a.type() == Arg::Type::kInt || a.type() == Arg::Type::kUint) {
          // A negative integer prints as its 64-bit two's complement: -1 gives sixteen f digits.
          std::snprintf(buf, sizeof buf, "%llx",
                        a.type() == Arg::Type::kInt ? static_cast<unsigned long long>(a.i()) : a.u());
          text = buf;
        } else if (a.type() == Arg::Type::kString) {
          // Two digits for each byte, so "hi" gives 6869. The unsigned loop variable keeps bytes
          // from 0x80 up from giving a negative index into kHex.
          for (unsigned char ch : a.str()) {
            text += kHex[ch >> 4];
            text += kHex[ch & 15];
          }
        } else {
          text = badVerb(verb, a);
        }
        break;
      }
      case 't':
        text = a.type() == Arg::Type::kBool ? valueText(a) : badVerb(verb, a);
        break;
      case 'f': {
        double d = a.type() == Arg::Type::kDouble ? a.d()
                   : a.type() == Arg::Type::kInt  ? static_cast<double>(a.i())
                   : a.type() == Arg::Type::kUint ? static_cast<double>(a.u())
                                                  : NAN;
        if (a.type() == Arg::Type::kDouble) {
          char buf[512];
          // The largest double has 309 digits before the point, which fits the buffer with the
          // default six decimals.
          std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, d);
          text = buf;
        } else {
          text = badVerb(verb, a);
        }
        break;
      }
      default:
        text = std::string("%!") + verb + "(" + valueText(a) + ")";
    }
    // Escaping comes before padding so that the width counts what is shown. The mismatch texts
    // built above pass through it too, since they hold the argument's value.
    pad(out, escape ? Escape(text) : text, width, left);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += escape ? Escape(valueText(args[k])) : valueText(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string LossyUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned cp = 0;
    size_t n = DecodeUTF8(s, i, &cp);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // The longest start of a valid sequence here becomes one U+FFFD.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned lead = b(i);
    // The length the lead byte promises; 1 for a byte that cannot start a sequence, which is then
    // replaced alone.
    size_t want = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
    // After some leads the second byte has a narrower range, which rules out overlong forms (E0,
    // F0), surrogates (ED) and values past U+10FFFF (F4).
    unsigned lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    size_t m = 1;
    // Counts the bytes that could still belong to a valid character. E2 82 at the end gives m = 2
    // and one replacement; in ED A0 80 the A0 is above 0x9F, so m stays 1 and the three bytes give
    // three.
    while (m < want && i + m < s.size() && b(i + m) >= lo && b(i + m) <= hi) {
      ++m;
      // The narrower range holds for the second byte only.
      lo = 0x80;
      hi = 0xBF;
    }
    out += "\xEF\xBF\xBD";
    i += m;
  }
  return out;
}

// Returns a view into the caller's text, not a copy, so it is valid only as long as that text. A
// text of nothing but white space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space_at = [&](size_t i, size_t* len) {
    unsigned cp = 0;
    *len = DecodeUTF8(s, i, &cp);
    // An invalid byte has length 0 and so never counts as white space: trimming stops at it.
    return *len > 0 && ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                        (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                        cp == 0x205F || cp == 0x3000);
  };
  size_t len = 0;
  while (!s.empty() && space_at(0, &len)) s.remove_prefix(len);
  // From the end: back up to the start of the last character each time.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    // The character found must reach the very end. In "a \x80" the backing up lands on the space,
    // whose length 1 stops short of the stray byte, so nothing is removed.
    if (!space_at(start, &len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace orvane::strfmt
