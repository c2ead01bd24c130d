/*
 * Converts between JSON and C++ structs that are reached through untyped pointers, steered at run
 * time by a RecordSchema and its FieldSpecs. TextReader pulls tokens from text and stores values
 * as it meets them, while ValueStruct and ValueField do the same from a parsed nlohmann value.
 * Both end in StoreNumber and share the message helpers, but only the text reader adds a line and
 * column. The writer walks the same tables in one of two forms. The out pointer must match its
 * schema, and a failed read can leave the record partly filled.
 */
#include "pkg/contract/record_table.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "pkg/jsonc/cursor.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/strfmt/strfmt.h"

namespace orvane::contract {

namespace {

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::jsonc::Token;

// ---- Message texts ---------------------------------------------------------

std::string StructText(const RecordSchema& s) { return "struct " + std::string(s.name); }

// Reads "struct Point with 1 element" for a one-field schema named Point, and uses the plural for
// other counts, zero included. VisitSeq and ValueStruct use it when an array ends before a
// required field.
std::string LengthText(const RecordSchema& s) {
  size_t n = s.fields.size();
  return StructText(s) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Names the wanted type only. Nullability does not show, so a nullable u16 that meets a string is
// still reported as expecting u16.
std::string ExpectedText(const FieldSpec& f) {
  switch (f.kind) {
    case FieldKind::kText: return "a string";
    case FieldKind::kBool: return "a boolean";
    case FieldKind::kU16: return "u16";
    case FieldKind::kU32: return "u32";
    case FieldKind::kI64: return "i64";
    case FieldKind::kF64: return "f64";
    case FieldKind::kTexts:
    case FieldKind::kList: return "a sequence";
    case FieldKind::kRecord: return StructText(f.schema());
  }
  return "";
}

// A found float: the shortest digits that read back, always with a decimal
// point or an exponent ("3.0", "0.001", "1e21", "1.5e-7").
std::string FloatText(double v) {
  // These three cases leave early because the digit handling below needs a finite, non-zero value.
  // The sign of zero is kept, since ParseNumber turns the literal -0 into a negative zero.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // The scientific form without a precision gives the shortest digits that read back, in one fixed
  // shape: 1234.5 becomes "1.2345e+03". The rest of the function only moves the decimal point
  // within those digits.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view es = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus, so without this step the "+03" of a large
  // value would leave exp10 at zero.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // the decimal point's place counted from the first digit
  // With 1234.5 the digits are "12345", so length is 5, exp10 is 3, kk is 4 and k is -1. A
  // negative k means that some digits fall after the point; zero or more is the number of zeros to
  // append before it.
  int k = kk - length;
  // Whole numbers of up to 16 digits are written out: 1e15 has kk 16 and gets fifteen zeros and
  // ".0", while 1e16 has kk 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A found text in double quotes, with the quote, the backslash and control
// characters escaped.
std::string QuotedFound(std::string_view s) {
  // Indexed by half a byte to build the braced escapes below.
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and would pass the c < 0x20 test.
    // As unsigned values they reach the last branch and are copied unchanged, which keeps
    // multi-byte UTF-8 whole.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// For a value of the wrong JSON type. StoreNumber also uses it for a float offered to an integer
// field, even when the float is whole, such as 3.0.
std::string InvalidType(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

// For a value of the right type that does not fit, such as 70000 for a u16 or a negative number
// for an unsigned field.
std::string InvalidValue(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// In both readers n is the number of elements found when an array is too short. ValueStruct also
// passes the full size of an array that is too long.
std::string InvalidLength(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string MissingField(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string DuplicateField(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// A JSON number as read: an unsigned or a negative integer that fits in 64
// bits, else a double (also for -0, and for integer literals too long).
struct Number {
  // The kind tells which of the three members below counts. A non-negative integer has to be
  // kUnsigned, because StoreNumber refuses every kNegative for u16 and u32 without looking at i.
  enum class Kind { kUnsigned, kNegative, kFloat } kind = Kind::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// Negative and unsigned integers print alike, so the message shows the number's value and not how
// it was held.
std::string FoundNumber(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::kNegative: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::kFloat: return "floating point `" + FloatText(n.f) + "`";
  }
  return "";
}

// Stores a number into a numeric field, or gives the message that refuses it.
std::optional<std::string> StoreNumber(const FieldSpec& f, const Number& n, void* slot) {
  using K = Number::Kind;
  // Shared by the unsigned fields. The float test comes first because n.u means nothing for a
  // float. For a u16 the max is 65535, so 65535 is stored, 65536 and -1 are invalid values, and
  // 1.0 is an invalid type.
  auto range = [&](uint64_t max) -> std::optional<std::string> {
    if (n.kind == K::kFloat) return InvalidType(FoundNumber(n), ExpectedText(f));
    if (n.kind == K::kNegative || n.u > max) return InvalidValue(FoundNumber(n), ExpectedText(f));
    return std::nullopt;
  };
  switch (f.kind) {
    case FieldKind::kU16:
      if (auto e = range(std::numeric_limits<uint16_t>::max())) return e;
      *static_cast<uint16_t*>(slot) = static_cast<uint16_t>(n.u);
      return std::nullopt;
    case FieldKind::kU32:
      if (auto e = range(std::numeric_limits<uint32_t>::max())) return e;
      *static_cast<uint32_t*>(slot) = static_cast<uint32_t>(n.u);
      return std::nullopt;
    case FieldKind::kI64:
      if (n.kind == K::kFloat) return InvalidType(FoundNumber(n), ExpectedText(f));
      if (n.kind == K::kNegative) {
        *static_cast<int64_t*>(slot) = n.i;
        return std::nullopt;
      }
      // An unsigned number can exceed the signed range. 9223372036854775807 still fits, and
      // 9223372036854775808 is refused here before the cast could change its sign.
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return InvalidValue(FoundNumber(n), ExpectedText(f));
      }
      *static_cast<int64_t*>(slot) = static_cast<int64_t>(n.u);
      return std::nullopt;
    // Accepts all three kinds, so the literal 3 is a valid f64. Integers beyond 2^53 in magnitude
    // may be rounded to a nearby double.
    case FieldKind::kF64:
      *static_cast<double*>(slot) = n.kind == K::kFloat      ? n.f
                                    : n.kind == K::kNegative ? static_cast<double>(n.i)
                                                             : static_cast<double>(n.u);
      return std::nullopt;
    default:
      return InvalidType(FoundNumber(n), ExpectedText(f));
  }
}

// Takes an int so that both a char of the text and the result of the cursor's Byte() can be
// tested.
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// ---- The pull reader over text -------------------------------------------------
//
// The cursor of pkg/jsonc passes white space and scans the tokens; this
// reader walks them by the record's table. Each step fails with the message
// and the place where reading stopped: "error" places it at the cursor,
// "peek_error" one byte further (the byte looked at, up to the end of the
// text). A few failures are found only once a record's value is read (a key
// missing or given twice, an array too short); they take the place where the
// record ends. Records recurse only as deep as their tables nest; values that
// are skipped are walked with a stack of their own, so input depth never
// grows the call stack.
class TextReader {
 public:
  // s_ is a view and not a copy, so the text has to outlive the reader. One reader serves one
  // read: the cursor, the depth and the first failure are not reset.
  explicit TextReader(std::string_view text) : s_(text), cur_(text) {}

  // ReadStruct leaves the cursor just past the record's closing bracket, so the next token has to
  // be the end of the text. The record is already filled when trailing characters make this fail.
  bool ReadRoot(const RecordSchema& schema, void* out) {
    if (!ReadStruct(schema, out)) return false;
    if (cur_.Next() != Token::kEnd) return PeekError("trailing characters");
    return true;
  }

  // Checks syntax alone, through the same walk that skips unknown members, so it accepts any kind
  // of value at the top and builds nothing.
  bool CheckRoot() {
    if (!IgnoreValue()) return false;
    if (cur_.Next() != Token::kEnd) return PeekError("trailing characters");
    return true;
  }

  std::string Message() const {
    if (!err_) return "";
    if (!err_->positioned) return err_->message;
    return err_->message + " at line " + std::to_string(err_->line) + " column " +
           std::to_string(err_->column);
  }

 private:
  // A failure starts out unplaced when it comes from FailLater, and then line and column carry no
  // meaning until FixPosition replaces it.
  struct Failure {
    std::string message;
    bool positioned = false;
    size_t line = 0;
    size_t column = 0;
  };

  // The first failure stands; later ones (from closing a record that has
  // already failed) are dropped.
  bool FailAt(size_t index, std::string message) {
    if (err_) return false;
    const orvane::jsonc::Place place = orvane::jsonc::PlaceOf(s_, index);
    // The column counts bytes from the start of the line, not characters. An index just past a
    // byte therefore gives that byte's column counted from one: index 7 on the first line is
    // column 7, the seventh byte.
    Failure f{std::move(message), true, place.line, index - place.line_start};
    err_ = std::move(f);
    return false;
  }
  bool Error(std::string message) { return FailAt(cur_.pos(), std::move(message)); }
  bool PeekError(std::string message) {
    // The cap keeps the place within the text when the cursor is already at the end.
    return FailAt(std::min(cur_.pos() + 1, s_.size()), std::move(message));
  }
  // Records a message without a place. ReadStruct sees positioned unset, closes the record and
  // then calls FixPosition. Like FailAt, it leaves an earlier failure alone.
  bool FailLater(std::string message) {
    if (!err_) err_ = Failure{std::move(message)};
    return false;
  }
  // Gives a failure found after the fact the current place.
  void FixPosition() {
    if (err_ && !err_->positioned) {
      Failure f = std::move(*err_);
      // The old failure has to be cleared before Error is called, since FailAt drops whatever
      // comes while err_ is set.
      err_.reset();
      Error(std::move(f.message));
    }
  }

  // Called while the cursor is still at the opening bracket, so that the limit is reported there.
  // Read records, lists and skipped containers share the one depth_ counter, which makes the limit
  // apply to their combined nesting.
  bool Enter() {
    if (depth_ >= kMaxDepth) return PeekError("recursion limit exceeded");
    ++depth_;
    return true;
  }
  void Leave() { --depth_; }

  // The literal at the cursor ('t', 'f' or 'n').
  bool Literal() {
    const orvane::jsonc::LiteralToken t = cur_.Literal();
    if (t.ok) return true;
    if (t.end == s_.size()) return Error("EOF while parsing a value");
    return FailAt(t.end + 1, "expected ident");
  }

  // The number at the cursor (its '-' or first digit).
  bool ParseNumber(Number& out) {
    const size_t start = cur_.pos();
    const orvane::jsonc::NumberToken t = cur_.Number();
    if (!t.ok) return PeekError(cur_.AtEnd() ? "EOF while parsing a value" : "invalid number");
    // The cursor's scan ends after a leading zero, so for "012" the next byte is still a digit.
    // Without this test the 1 would surface later as a misplaced token with another message.
    if (IsDigit(cur_.Byte())) return PeekError("invalid number");  // after a leading 0
    const bool positive = s_[start] != '-';
    uint64_t significand = 0;
    bool too_long = false;
    // Gathers the digits of the integer part and stops at a point or an exponent. The sum is used
    // only when the literal turns out to be a plain integer.
    for (size_t k = positive ? start : start + 1; k < s_.size() && IsDigit(s_[k]); ++k) {
      auto d = static_cast<uint64_t>(s_[k] - '0');
      // Tests before multiplying, so that nothing wraps. At the last digit of 18446744073709551615
      // the sum is 1844674407370955161 and (max - 5) / 10 is the same, so it fits; with a last
      // digit of 6 the quotient is one less and the literal becomes a float.
      if (!too_long && significand > (std::numeric_limits<uint64_t>::max() - d) / 10) too_long = true;
      if (!too_long) significand = significand * 10 + d;
    }
    const bool is_float = too_long || !t.integer;
    if (is_float) {
      std::string_view text = s_.substr(start, t.end - start);
      out.kind = Number::Kind::kFloat;
      auto r = std::from_chars(text.data(), text.data() + text.size(), out.f);
      // Out of range covers both ends and leaves out.f unset. 1e999 is an error, while 1e-999
      // reads as a zero that keeps its sign.
      if (r.ec == std::errc::result_out_of_range) {
        if (Huge(text)) return Error("number out of range");
        out.f = positive ? 0.0 : -0.0;
      }
      return true;
    }
    if (positive) {
      out.kind = Number::Kind::kUnsigned;
      out.u = significand;
      return true;
    }
    // Negates in unsigned arithmetic, where wrapping is defined. For 9223372036854775808 the
    // result casts to the smallest i64, which is negative and kept. One more gives
    // 9223372036854775807, which is not negative, so that literal is held as a double.
    auto negated = static_cast<int64_t>(0 - significand);
    if (negated >= 0) {  // -0, or below the smallest i64
      out.kind = Number::Kind::kFloat;
      out.f = -static_cast<double>(significand);
    } else {
      out.kind = Number::Kind::kNegative;
      out.i = negated;
    }
    return true;
  }

  // Whether a number literal that no double holds is too large (rather than
  // too small, which reads as zero).
  static bool Huge(std::string_view text) {
    // Finds the power of ten of the first non-zero digit. pos counts digits across the point, so
    // for 0.001e-400 int_digits is 1, first_nonzero is 3 and the magnitude is 1 - 1 - 3 - 400 =
    // -403, too small. For 123e400 it is 3 - 1 - 0 + 400 = 402, too large.
    size_t k = 0;
    if (k < text.size() && text[k] == '-') ++k;
    long long int_digits = 0, first_nonzero = -1, pos = 0;
    for (; k < text.size() && IsDigit(text[k]); ++k, ++pos, ++int_digits) {
      if (first_nonzero < 0 && text[k] != '0') first_nonzero = pos;
    }
    if (k < text.size() && text[k] == '.') {
      for (++k; k < text.size() && IsDigit(text[k]); ++k, ++pos) {
        if (first_nonzero < 0 && text[k] != '0') first_nonzero = pos;
      }
    }
    long long exp = 0;
    bool negative_exp = false;
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
      ++k;
      if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative_exp = text[k++] == '-';
      for (; k < text.size() && IsDigit(text[k]); ++k) {
        // The exponent stops growing once it reaches a billion, so a very long run of exponent
        // digits cannot overflow it.
        if (exp < 1'000'000'000) exp = exp * 10 + (text[k] - '0');
      }
    }
    // All digits are zero, so the number is zero whatever its exponent says.
    if (first_nonzero < 0) return false;
    long long magnitude = int_digits - 1 - first_nonzero + (negative_exp ? -exp : exp);
    return magnitude >= 0;
  }

  // A skipped number at its '-' or first digit: its syntax is checked, its
  // value never formed.
  bool IgnoreNumber() {
    // As no value is formed, 1e999 passes here although ParseNumber refuses it. The digit test
    // catches a leading zero, as in ParseNumber.
    if (!cur_.Number().ok || IsDigit(cur_.Byte())) return PeekError("invalid number");
    return true;
  }

  static constexpr const char* kControlText = "control character (\\u0000-\\u001F) found while parsing a string";

  // An escape that is not well formed.
  bool EscapeFault(const orvane::jsonc::EscapeToken& e) {
    using Fault = orvane::jsonc::EscapeToken::Fault;
    // Text that ends inside an escape is reported as a cut string at the end of the text; other
    // faults are placed one byte past where the escape's scan stopped.
    if (e.fault == Fault::kCut || e.fault == Fault::kHexCut) return FailAt(s_.size(), "EOF while parsing a string");
    return FailAt(e.end + 1, "invalid escape");
  }

  // The text whose quote is at the cursor, decoded into out. A \u escape of
  // a leading surrogate must be followed by one of a trailing surrogate.
  bool ParseString(std::string& out) {
    using Stop = orvane::jsonc::StringStep::Stop;
    // VisitMap passes the same key string for every member, so the text of the previous key has to
    // go first.
    out.clear();
    size_t i = cur_.pos() + 1;
    for (;;) {
      const orvane::jsonc::StringStep step = orvane::jsonc::StepString(s_, i, false);
      // Copies the run of plain bytes up to the stop in one piece; i is where the unread part
      // begins.
      out.append(s_.substr(i, step.at - i));
      switch (step.stop) {
        case Stop::kCut: return FailAt(s_.size(), "EOF while parsing a string");
        case Stop::kQuote:
          // The cursor moves only here, once the closing quote is found. Until then the loop works
          // on i alone, and failures are placed by index.
          cur_.Seek(step.at + 1);
          if (!orvane::strfmt::ValidUTF8(out)) return Error("invalid unicode code point");
          return true;
        case Stop::kControl:
        case Stop::kUTF8:  // not met: UTF-8 is checked once the text is decoded
          return FailAt(step.at + 1, kControlText);
        case Stop::kEscape: break;
      }
      if (step.escape.fault != orvane::jsonc::EscapeToken::Fault::kWellFormed) return EscapeFault(step.escape);
      // Moves past the escape before it is decoded. The letter and the hex digits are therefore
      // read relative to step.at, and i already points at what follows, where a second surrogate
      // would stand.
      i = step.escape.end;
      if (s_[step.at + 1] != 'u') {
        out += orvane::jsonc::EscapedByte(s_[step.at + 1]);
        continue;
      }
      const uint32_t n = orvane::jsonc::EscapedUnit(s_, step.at);
      // A trailing surrogate cannot come first. Leading ones run from 0xD800 to 0xDBFF, and every
      // other unit is a code point of its own and is appended at once.
      if (n >= 0xDC00 && n <= 0xDFFF) return FailAt(i, "lone leading surrogate in hex escape");
      if (n < 0xD800 || n > 0xDBFF) {
        orvane::strfmt::AppendUTF8(out, n);
        continue;
      }
      // These checks run in order so that each byte is known to exist before it is read: first
      // that anything follows, then the backslash, then that the escape is not cut right after it,
      // and only then the letter at i + 1.
      if (i == s_.size()) return FailAt(i, "EOF while parsing a string");
      if (s_[i] != '\\') return FailAt(i + 1, "unexpected end of hex escape");
      const orvane::jsonc::EscapeToken low = orvane::jsonc::ScanEscape(s_, i);
      if (low.fault == orvane::jsonc::EscapeToken::Fault::kCut) return EscapeFault(low);
      if (s_[i + 1] != 'u') return FailAt(i + 2, "unexpected end of hex escape");
      if (low.fault != orvane::jsonc::EscapeToken::Fault::kWellFormed) return EscapeFault(low);
      const uint32_t n2 = orvane::jsonc::EscapedUnit(s_, i);
      i = low.end;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return FailAt(i, "lone leading surrogate in hex escape");
      orvane::strfmt::AppendUTF8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }
  }

  // A skipped text at its quote: escapes and control characters are
  // checked, nothing is decoded.
  bool IgnoreString() {
    using Stop = orvane::jsonc::StringStep::Stop;
    // The cursor scans the whole string itself here, with no UTF-8 check and no pairing of
    // surrogates. A text that ParseString would refuse for either can therefore pass when it is
    // skipped.
    const orvane::jsonc::StringStep step = cur_.String(false);
    switch (step.stop) {
      case Stop::kQuote: return true;
      case Stop::kCut: return FailAt(s_.size(), "EOF while parsing a string");
      case Stop::kControl:
      case Stop::kUTF8:  // not met without the UTF-8 check
        return FailAt(step.at, kControlText);
      case Stop::kEscape: break;
    }
    return EscapeFault(step.escape);
  }

  // Fails with "invalid type: <what stands here>, expected <expected>", or
  // with the syntax error met while reading what stands here.
  bool FailInvalidType(const std::string& expected) {
    // Callers have already moved to the token with Next. A scalar is read in full, so the failure
    // is placed after it and its own syntax error wins if it is malformed. An array or object is
    // not entered, and its failure is placed at the opening bracket.
    std::string found;
    switch (cur_.Peek()) {
      case Token::kLiteral: {
        // The first byte is kept because reading the literal may move the cursor away from it.
        const int c = cur_.Byte();
        if (!Literal()) return false;
        found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
        break;
      }
      case Token::kNumber: {
        Number n;
        if (!ParseNumber(n)) return false;
        found = FoundNumber(n);
        break;
      }
      case Token::kString: {
        std::string text;
        if (!ParseString(text)) return false;
        found = "string " + QuotedFound(text);
        break;
      }
      case Token::kArrayOpen: found = "sequence"; break;
      case Token::kObjectOpen: found = "map"; break;
      default: return PeekError("expected value");
    }
    return Error(InvalidType(found, expected));
  }

  // Reads one value into slot, which must point at the member that f describes. It leaves the
  // cursor after the value; the comma or bracket that follows is the caller's business.
  bool ReadField(const FieldSpec& f, void* slot) {
    const Token t = cur_.Next();
    if (t == Token::kEnd) return PeekError("EOF while parsing a value");
    if (f.Nullable()) {
      if (t == Token::kLiteral && cur_.Byte() == 'n') return Literal();  // stays absent
      // Creates the value inside the nullable member and moves slot to it, so the cases below need
      // not know about nullability. This happens before the type is checked, so a refused value
      // can leave the member present.
      slot = f.make_present(slot);
    }
    switch (f.kind) {
      case FieldKind::kText:
        if (t != Token::kString) return FailInvalidType(ExpectedText(f));
        return ParseString(*static_cast<std::string*>(slot));
      case FieldKind::kBool: {
        const int c = cur_.Byte();
        if (c != 't' && c != 'f') return FailInvalidType(ExpectedText(f));
        if (!Literal()) return false;
        *static_cast<bool*>(slot) = c == 't';
        return true;
      }
      case FieldKind::kU16:
      case FieldKind::kU32:
      case FieldKind::kI64:
      case FieldKind::kF64: {
        if (t != Token::kNumber) return FailInvalidType(ExpectedText(f));
        Number n;
        if (!ParseNumber(n)) return false;
        // The number has been consumed by now, so the refusal is placed at its end.
        if (auto refused = StoreNumber(f, n, slot)) return Error(*refused);
        return true;
      }
      case FieldKind::kTexts: {
        if (t != Token::kArrayOpen) return FailInvalidType(ExpectedText(f));
        // The depth is not given back when an element fails. That has no effect, because the first
        // failure ends the whole read.
        if (!Enter()) return false;
        cur_.Advance();
        auto& texts = *static_cast<std::vector<std::string>*>(slot);
        bool first = true;
        for (;;) {
          int r = NextElement(first);
          if (r < 0) return false;
          if (r == 0) break;
          if (cur_.Next() != Token::kString) return FailInvalidType("a string");
          // Decodes straight into the new last element. Texts are added to what the vector already
          // holds, so it should start out empty.
          if (!ParseString(texts.emplace_back())) return false;
        }
        Leave();
        return EndSeq();
      }
      case FieldKind::kList: {
        if (t != Token::kArrayOpen) return FailInvalidType(ExpectedText(f));
        if (!Enter()) return false;
        cur_.Advance();
        const RecordSchema& element = f.schema();
        bool first = true;
        for (;;) {
          int r = NextElement(first);
          if (r < 0) return false;
          if (r == 0) break;
          // append adds an element and returns its address, which is used only for this one read.
          // It is not kept across the next append, which could move the elements.
          if (!ReadStruct(element, f.append(slot))) return false;
        }
        Leave();
        return EndSeq();
      }
      case FieldKind::kRecord:
        return ReadStruct(f.schema(), slot);
    }
    return false;
  }

  // Takes a record in either shape: an object matched by key, or an array matched by field order.
  // On success the closing bracket has been consumed.
  bool ReadStruct(const RecordSchema& schema, void* out) {
    const Token t = cur_.Next();
    if (t == Token::kEnd) return PeekError("EOF while parsing a value");
    if (t != Token::kArrayOpen && t != Token::kObjectOpen) return FailInvalidType(StructText(schema));
    const bool seq = t == Token::kArrayOpen;
    if (!Enter()) return false;
    cur_.Advance();
    bool ok = seq ? VisitSeq(schema, out) : VisitMap(schema, out);
    Leave();
    if (!ok) {
      // Relies on err_ being set whenever a visit returns false.
      if (!err_->positioned) {
        // The record is closed before the failure is placed.
        if (seq) {
          // Called for its effect on the cursor: it steps over the bracket if it stands there, and
          // any message of its own is dropped because err_ is set. For {"a":1} with another key
          // missing, the failure then lands after the brace, at column 7.
          EndSeq();
        } else {
          EndMap();
        }
        FixPosition();
      }
      return false;
    }
    return seq ? EndSeq() : EndMap();
  }

  enum class Before { kMember, kClosed, kFailed };

  // Before the next member of an open array or object: its comma, or the
  // close. With kMember the cursor is at what starts the member, which may
  // be the end of the text.
  Before BeforeMember(bool& first, Token close, const char* eof_text, const char* comma_text) {
    // The close is tested first, which covers an empty container as well as the end of a filled
    // one. It is not consumed, so a further call gives kClosed again; VisitSeq depends on this
    // when several optional fields are missing.
    Token t = cur_.Next();
    if (t == close) return Before::kClosed;
    if (t == Token::kComma && !first) {
      cur_.Advance();
      t = cur_.Next();
    } else if (t == Token::kEnd) {
      PeekError(eof_text);
      return Before::kFailed;
    } else if (first) {
      first = false;
    } else {
      PeekError(comma_text);
      return Before::kFailed;
    }
    // Reached with the close only after a comma, since a close without one has already returned
    // above.
    if (t == close) {
      PeekError("trailing comma");
      return Before::kFailed;
    }
    return Before::kMember;
  }

  // -1 failed, 0 the array ends here, 1 an element stands here.
  int NextElement(bool& first) {
    Before b = BeforeMember(first, Token::kArrayClose, "EOF while parsing a list", "expected `,` or `]`");
    if (b == Before::kFailed) return -1;
    if (b == Before::kClosed) return 0;
    // After a comma BeforeMember may return kMember at the end of the text, so that case is
    // settled here.
    if (cur_.AtEnd()) {
      PeekError("EOF while parsing a value");
      return -1;
    }
    return 1;
  }

  // Closes an array whose wanted elements have been read. For a two-field record, [1,2,3] stops
  // here at the second comma, and the 3 is reported as trailing characters; [1,2,] is reported as
  // a trailing comma.
  bool EndSeq() {
    const Token t = cur_.Next();
    if (t == Token::kArrayClose) {
      cur_.Advance();
      return true;
    }
    if (t == Token::kComma) {
      cur_.Advance();
      return cur_.Next() == Token::kArrayClose ? PeekError("trailing comma") : PeekError("trailing characters");
    }
    if (t == Token::kEnd) return PeekError("EOF while parsing a list");
    return PeekError("trailing characters");
  }

  // Element idx belongs to field idx. When the array ends early, fields that are not required keep
  // what the record already held, and the first required one fails with idx as the length found.
  bool VisitSeq(const RecordSchema& schema, void* out) {
    bool first = true;
    for (size_t idx = 0; idx < schema.fields.size(); ++idx) {
      const FieldSpec& f = schema.fields[idx];
      int r = NextElement(first);
      if (r < 0) return false;
      if (r == 0) {
        if (f.presence == Presence::kRequired) {
          return FailLater(InvalidLength(idx, LengthText(schema)));
        }
        continue;
      }
      if (!ReadField(f, f.slot(out))) return false;
    }
    return true;
  }

  // -1 failed, 0 the object ends here, 1 a key was read.
  int NextKey(bool& first, std::string& key) {
    Before b = BeforeMember(first, Token::kObjectClose, "EOF while parsing an object", "expected `,` or `}`");
    if (b == Before::kFailed) return -1;
    if (b == Before::kClosed) return 0;
    const Token t = cur_.Peek();
    if (t == Token::kString) return ParseString(key) ? 1 : -1;
    PeekError(t == Token::kEnd ? "EOF while parsing a value" : "key must be a string");
    return -1;
  }

  bool ObjectColon() {
    const Token t = cur_.Next();
    if (t == Token::kColon) {
      cur_.Advance();
      return true;
    }
    if (t == Token::kEnd) return PeekError("EOF while parsing an object");
    return PeekError("expected `:`");
  }

  // VisitMap stops at the closing brace when it succeeds, so on that path this just steps over it.
  // The other branches are met when a record is closed after a failure, where their messages are
  // dropped.
  bool EndMap() {
    const Token t = cur_.Next();
    if (t == Token::kObjectClose) {
      cur_.Advance();
      return true;
    }
    if (t == Token::kComma) return PeekError("trailing comma");
    if (t == Token::kEnd) return PeekError("EOF while parsing an object");
    return PeekError("trailing characters");
  }

  // Members may come in any order. Unknown keys are skipped with their values and may repeat,
  // while a known key may be given once.
  bool VisitMap(const RecordSchema& schema, void* out) {
    std::vector<bool> seen(schema.fields.size(), false);
    bool first = true;
    std::string key;
    for (;;) {
      int r = NextKey(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      size_t idx = 0;
      while (idx < schema.fields.size() && schema.fields[idx].key != key) ++idx;
      if (idx == schema.fields.size()) {
        if (!ObjectColon() || !IgnoreValue()) return false;
        continue;
      }
      const FieldSpec& f = schema.fields[idx];
      // Fails before the second value is read, so the first one stays in the record. It is
      // unplaced so that ReadStruct can set the place.
      if (seen[idx]) return FailLater(DuplicateField(f.key));
      if (!ObjectColon() || !ReadField(f, f.slot(out))) return false;
      // A null counts as given, so a field that is both required and nullable is satisfied by an
      // explicit null.
      seen[idx] = true;
    }
    // Checks in table order, so with several keys missing the first one declared is named.
    for (size_t idx = 0; idx < schema.fields.size(); ++idx) {
      const FieldSpec& f = schema.fields[idx];
      if (f.presence == Presence::kRequired && !seen[idx]) return FailLater(MissingField(f.key));
    }
    return true;
  }

  // An object key and its colon, in a skipped object.
  bool IgnoreKey() {
    const Token t = cur_.Next();
    if (t == Token::kEnd) return PeekError("EOF while parsing an object");
    if (t != Token::kString) return PeekError("key must be a string");
    if (!IgnoreString()) return false;
    return ObjectColon();
  }

  // Any well-formed JSON value, walked with an explicit stack of the open
  // containers.
  bool IgnoreValue() {
    std::vector<char> open;  // 1 for an object, 0 for an array
    // Enter raises depth_ for every container opened here, and an early return would leave those
    // levels counted. leave_all puts back the depth found on entry; on success the matching Leave
    // calls have already done so.
    size_t base = depth_;
    auto leave_all = [&] { depth_ = base; };
    for (;;) {
      // A value starts here.
      bool scalar = true;
      // For {"a":[1]} the brace is pushed and the key read, then the bracket is pushed and 1 is
      // read as a scalar. The closing loop below pops the array, then the object, and returns once
      // the stack is empty.
      switch (const Token t = cur_.Next()) {
        case Token::kEnd: leave_all(); return PeekError("EOF while parsing a value");
        case Token::kLiteral: if (!Literal()) return leave_all(), false; break;
        case Token::kNumber: if (!IgnoreNumber()) return leave_all(), false; break;
        case Token::kString: if (!IgnoreString()) return leave_all(), false; break;
        case Token::kArrayOpen:
        case Token::kObjectOpen:
          if (!Enter()) return leave_all(), false;
          cur_.Advance();
          open.push_back(t == Token::kObjectOpen ? 1 : 0);
          scalar = false;
          break;
        default:
          leave_all();
          return PeekError("expected value");
      }
      if (!scalar) {
        // Just opened: empty, or the first member's key.
        const bool object = open.back();
        const Token d = cur_.Next();
        if (d == (object ? Token::kObjectClose : Token::kArrayClose)) {
          cur_.Advance();
          open.pop_back();
          Leave();
        } else if (d == Token::kEnd) {
          leave_all();
          return PeekError(object ? "EOF while parsing an object" : "EOF while parsing a list");
        } else {
          // An object's key and colon are read here, so the outer loop resumes at the member's
          // value. An array's first element already stands at the cursor.
          if (object && !IgnoreKey()) return leave_all(), false;
          continue;
        }
      }
      // A value has ended: close what it ends, up to the next member.
      for (;;) {
        if (open.empty()) return true;
        const bool object = open.back();
        const Token d = cur_.Next();
        if (d == Token::kComma) {
          cur_.Advance();
          // After a comma an object needs another key and an array another value. A trailing comma
          // is therefore reported as a bad key or as "expected value", unlike in BeforeMember.
          if (object && !IgnoreKey()) return leave_all(), false;
          break;
        }
        if (d == (object ? Token::kObjectClose : Token::kArrayClose)) {
          cur_.Advance();
          open.pop_back();
          Leave();
          continue;
        }
        leave_all();
        if (d == Token::kEnd) return PeekError(object ? "EOF while parsing an object" : "EOF while parsing a list");
        return PeekError(object ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
  }

  std::string_view s_;
  orvane::jsonc::Cursor cur_;
  size_t depth_ = 0;
  std::optional<Failure> err_;
};

// ---- The reader over a parsed value ------------------------------------------------

std::string FoundValue(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case T::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case T::number_float: return "floating point `" + FloatText(v.get<double>()) + "`";
    case T::string: return "string " + QuotedFound(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    // Covers the library's remaining types, binary and discarded, which have no JSON text form.
    default: return "unit value";
  }
}

// Declared ahead because ValueField and ValueStruct call each other for nested records. The
// recursion goes no deeper than the schemas nest.
std::optional<std::string> ValueStruct(const RecordSchema& schema, const nlohmann::json& v,
                                       void* out);

// The counterpart of ReadField for a parsed value. It returns the message of the first refusal, or
// nothing on success, and slot must point at the member that f describes.
std::optional<std::string> ValueField(const FieldSpec& f, const nlohmann::json& v, void* slot) {
  using T = nlohmann::json::value_t;
  if (f.Nullable()) {
    if (v.is_null()) return std::nullopt;  // stays absent
    slot = f.make_present(slot);
  }
  switch (f.kind) {
    case FieldKind::kText:
      if (!v.is_string()) return InvalidType(FoundValue(v), ExpectedText(f));
      *static_cast<std::string*>(slot) = v.get<std::string>();
      return std::nullopt;
    case FieldKind::kBool:
      if (!v.is_boolean()) return InvalidType(FoundValue(v), ExpectedText(f));
      *static_cast<bool*>(slot) = v.get<bool>();
      return std::nullopt;
    case FieldKind::kU16:
    case FieldKind::kU32:
    case FieldKind::kI64:
    case FieldKind::kF64: {
      Number n;
      if (v.type() == T::number_unsigned) {
        n.u = v.get<uint64_t>();
      } else if (v.type() == T::number_integer) {
        int64_t i = v.get<int64_t>();
        // A value built in code can hold 5 as a signed integer. It is moved to the unsigned kind
        // so that StoreNumber accepts it for u16 and u32, as it does when the number comes from
        // text.
        if (i >= 0) {
          n.u = static_cast<uint64_t>(i);
        } else {
          n.kind = Number::Kind::kNegative;
          n.i = i;
        }
      } else if (v.type() == T::number_float) {
        n.kind = Number::Kind::kFloat;
        n.f = v.get<double>();
      } else {
        return InvalidType(FoundValue(v), ExpectedText(f));
      }
      return StoreNumber(f, n, slot);
    }
    case FieldKind::kTexts: {
      if (!v.is_array()) return InvalidType(FoundValue(v), ExpectedText(f));
      auto& texts = *static_cast<std::vector<std::string>*>(slot);
      for (const auto& element : v) {
        if (!element.is_string()) return InvalidType(FoundValue(element), "a string");
        texts.push_back(element.get<std::string>());
      }
      return std::nullopt;
    }
    case FieldKind::kList:
      if (!v.is_array()) return InvalidType(FoundValue(v), ExpectedText(f));
      for (const auto& element : v) {
        if (auto e = ValueStruct(f.schema(), element, f.append(slot))) return e;
      }
      return std::nullopt;
    case FieldKind::kRecord:
      return ValueStruct(f.schema(), v, slot);
  }
  return std::nullopt;
}

// Accepts an array or an object like ReadStruct, but the library has already resolved syntax and
// repeated keys. Its objects iterate in key order, so with several bad members the one reported
// need not be the first in the source text.
std::optional<std::string> ValueStruct(const RecordSchema& schema, const nlohmann::json& v,
                                       void* out) {
  if (v.is_array()) {
    for (size_t idx = 0; idx < schema.fields.size(); ++idx) {
      const FieldSpec& f = schema.fields[idx];
      if (idx >= v.size()) {
        if (f.presence == Presence::kRequired) return InvalidLength(idx, LengthText(schema));
        continue;
      }
      if (auto e = ValueField(f, v[idx], f.slot(out))) return e;
    }
    // Tested after the fields are read, so a bad element among them is reported first. Three
    // elements for a two-field record give "invalid length 3, expected fewer elements in array".
    if (v.size() > schema.fields.size()) return InvalidLength(v.size(), "fewer elements in array");
    return std::nullopt;
  }
  if (v.is_object()) {
    std::vector<bool> seen(schema.fields.size(), false);
    for (const auto& [key, member] : v.items()) {
      for (size_t idx = 0; idx < schema.fields.size(); ++idx) {
        const FieldSpec& f = schema.fields[idx];
        // Members that match no field run through the loop without effect and are ignored, as in
        // VisitMap.
        if (f.key != key) continue;
        if (auto e = ValueField(f, member, f.slot(out))) return e;
        seen[idx] = true;
        break;
      }
    }
    for (size_t idx = 0; idx < schema.fields.size(); ++idx) {
      const FieldSpec& f = schema.fields[idx];
      if (f.presence == Presence::kRequired && !seen[idx]) return MissingField(f.key);
    }
    return std::nullopt;
  }
  return InvalidType(FoundValue(v), StructText(schema));
}

// ---- The writer ---------------------------------------------------------------------

bool IsEmpty(const FieldSpec& f, const void* slot) {
  // A nullable field does not count as empty even when absent, so a document writes it as null
  // instead of leaving it out.
  if (f.Nullable()) return false;
  switch (f.kind) {
    case FieldKind::kText: return static_cast<const std::string*>(slot)->empty();
    case FieldKind::kBool: return !*static_cast<const bool*>(slot);
    case FieldKind::kU16: return *static_cast<const uint16_t*>(slot) == 0;
    case FieldKind::kU32: return *static_cast<const uint32_t*>(slot) == 0;
    case FieldKind::kI64: return *static_cast<const int64_t*>(slot) == 0;
    // Negative zero compares equal to zero and counts as empty; NaN does not, and so it reaches
    // the writer.
    case FieldKind::kF64: return *static_cast<const double*>(slot) == 0;
    case FieldKind::kTexts: return static_cast<const std::vector<std::string>*>(slot)->empty();
    case FieldKind::kList: return f.size(slot) == 0;
    case FieldKind::kRecord: return false;
  }
  return false;
}

// The desktop's form writes every field in declaration order and a
// non-finite f64 as null; quillet's document form keeps the document's order,
// leaves out what may be left out, and lets w refuse a non-finite number.
enum class Form { kReply, kDocument };

void WriteStruct(const RecordSchema& schema, const void* rec, orvane::json::Writer& w, Form form);

// A field's value, without its key.
void WriteValue(const FieldSpec& f, const void* slot, orvane::json::Writer& w, Form form) {
  if (f.Nullable()) {
    // present has to be asked first, and value is called only when there is something to point at.
    if (!f.present(slot)) {
      w.Null();
      return;
    }
    slot = f.value(slot);
  }
  switch (f.kind) {
    case FieldKind::kText: w.String(*static_cast<const std::string*>(slot)); break;
    case FieldKind::kBool: w.Bool(*static_cast<const bool*>(slot)); break;
    case FieldKind::kU16: w.Uint(*static_cast<const uint16_t*>(slot)); break;
    case FieldKind::kU32: w.Uint(*static_cast<const uint32_t*>(slot)); break;
    case FieldKind::kI64: w.Int(*static_cast<const int64_t*>(slot)); break;
    case FieldKind::kF64: {
      double d = *static_cast<const double*>(slot);
      // In the document form a NaN or infinity goes to w.Double as it is; in the reply form it
      // becomes null here, so the writer does not see it.
      if (form == Form::kDocument || std::isfinite(d)) {
        w.Double(d);
      } else {
        w.Null();
      }
      break;
    }
    case FieldKind::kTexts:
      w.BeginArray();
      for (const std::string& text : *static_cast<const std::vector<std::string>*>(slot)) w.String(text);
      w.EndArray();
      break;
    case FieldKind::kList: {
      w.BeginArray();
      size_t count = f.size(slot);
      // The form is handed down, so nested records follow the same rules on order and omission,
      // each by its own schema.
      for (size_t i = 0; i < count; ++i) WriteStruct(f.schema(), f.at(slot, i), w, form);
      w.EndArray();
      break;
    }
    case FieldKind::kRecord: WriteStruct(f.schema(), slot, w, form); break;
  }
}

void WriteFields(const RecordSchema& schema, const void* rec, orvane::json::Writer& w, Form form) {
  bool document = form == Form::kDocument;
  bool reordered = document && !schema.document_order.empty();
  // document_order holds indexes into fields, each of which must be in range. With {2, 0, 1} the
  // third field is written first. A field missing from a non-empty order is not written at all in
  // the document form.
  size_t n = reordered ? schema.document_order.size() : schema.fields.size();
  for (size_t k = 0; k < n; ++k) {
    const FieldSpec& f = schema.fields[reordered ? schema.document_order[k] : k];
    const void* slot = f.cslot(rec);
    // Tested before the key is written, because a key without a value would break the object.
    if (document && f.flags.omit == Omit::kWhenEmpty && IsEmpty(f, slot)) continue;
    w.Key(f.key);
    WriteValue(f, slot, w, form);
  }
}

void WriteStruct(const RecordSchema& schema, const void* rec, orvane::json::Writer& w, Form form) {
  w.BeginObject();
  WriteFields(schema, rec, w, form);
  w.EndObject();
}

// Both the compact and the indented output use the reply form, so they differ in layout but not in
// which fields appear.
std::string WriteWith(orvane::json::Style style, const RecordSchema& schema, const void* rec) {
  orvane::json::Writer w(style, orvane::json::Escape::kMinimal);
  WriteStruct(schema, rec, w, Form::kReply);
  // Only a non-finite number fails a document, and those are written as null.
  return *std::move(w).Finish();
}

}  // namespace

// Lists and texts are appended to and missing optional fields are left untouched, so out should be
// a fresh record. On failure it may hold the values read before the error.
Result<void> ReadText(const RecordSchema& schema, std::string_view text, void* out) {
  TextReader reader(text);
  if (!reader.ReadRoot(schema, out)) return Fail(reader.Message());
  return {};
}

// Passing this check does not mean that ReadText will accept the text: number range, UTF-8,
// surrogate pairs and repeated keys are not examined here.
Result<void> CheckText(std::string_view text) {
  TextReader reader(text);
  if (!reader.CheckRoot()) return Fail(reader.Message());
  return {};
}

// The same demands on out as ReadText. Messages carry no line or column, since a parsed value has
// no place in a text.
Result<void> ReadValue(const RecordSchema& schema, const nlohmann::json& value, void* out) {
  if (auto e = ValueStruct(schema, value, out)) return Fail(*e);
  return {};
}

std::string WriteCompact(const RecordSchema& schema, const void* record) {
  return WriteWith(orvane::json::Style::kCompact, schema, record);
}

std::string WriteIndented(const RecordSchema& schema, const void* record) {
  return WriteWith(orvane::json::Style::kIndented, schema, record);
}

// Writes one whole object into the caller's writer and does not finish it, so the caller can embed
// the record in a larger document and has to deal with a refused number itself.
void WriteDocument(const RecordSchema& schema, const void* record, orvane::json::Writer& w) {
  WriteStruct(schema, record, w, Form::kDocument);
}

// Writes the value without its key, and writes it even when it is empty and WriteFields would
// leave it out. With a key that the schema does not know, nothing is written.
void WriteDocumentField(const RecordSchema& schema, const void* record, std::string_view key,
                        orvane::json::Writer& w) {
  for (const FieldSpec& f : schema.fields) {
    if (f.key == key) return WriteValue(f, f.cslot(record), w, Form::kDocument);
  }
}

}  // namespace orvane::contract
