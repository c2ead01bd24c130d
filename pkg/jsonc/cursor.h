// A place in a JSON text that moves from token to token: it tells what
// stands at the place (a value's first byte, a bracket, a comma, a colon or
// the end), passes white space (and, when asked, comments) and scans strings,
// numbers and literals with the rules of grammar.h. It makes no messages: a
// fault comes back with its kind and offsets, and the reader that drives the
// cursor words it, places it and decides which fault it meets first.
// A cursor is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/jsonc/grammar.h"

namespace orvane::jsonc {

enum class Token : uint8_t {
  kEnd,  // the end of the text
  kObjectOpen,
  kObjectClose,
  kArrayOpen,
  kArrayClose,
  kComma,
  kColon,
  kString,   // a quote
  kNumber,   // '-' or a digit
  kLiteral,  // 't', 'f' or 'n'
  kOther,    // any other byte
};

// A fault in the white space between tokens.
struct GapFault {
  enum class Kind : uint8_t {
    kClean,
    kUnterminatedComment,  // at: the comment's '/'
    kUTF8,                 // at: the first byte of an ill-formed sequence in a comment
  };
  Kind kind = Kind::kClean;
  size_t at = 0;
  explicit operator bool() const { return kind != Kind::kClean; }
};

namespace detail {
constexpr std::array<Token, 256> TokenTable() {
  std::array<Token, 256> t{};
  t.fill(Token::kOther);
  t['{'] = Token::kObjectOpen;
  t['}'] = Token::kObjectClose;
  t['['] = Token::kArrayOpen;
  t[']'] = Token::kArrayClose;
  t[','] = Token::kComma;
  t[':'] = Token::kColon;
  t['"'] = Token::kString;
  t['-'] = Token::kNumber;
  for (int c = '0'; c <= '9'; ++c) t[c] = Token::kNumber;
  t['t'] = t['f'] = t['n'] = Token::kLiteral;
  return t;
}
}  // namespace detail

class Cursor {
 public:
  // With comments, `//` and `/* */` comments count as white space. With
  // `blank`, a buffer of the same bytes as text, each comment passed is
  // overwritten there with spaces (its line breaks kept).
  explicit Cursor(std::string_view text, bool comments = false, char* blank = nullptr)
      : text_(text), comments_(comments), blank_(blank) {}

  std::string_view text() const { return text_; }
  // The same cursor over another text (the bytes that follow, in a window
  // that moved), at pos.
  void Reset(std::string_view text, size_t pos) {
    text_ = text;
    pos_ = pos;
  }
  size_t pos() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // The byte at the place, or -1 at the end.
  int Byte() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  // What stands at the place.
  Token Peek() const { return pos_ < text_.size() ? kTokenOf[static_cast<unsigned char>(text_[pos_])] : Token::kEnd; }
  // Past one byte: a bracket, a comma or a colon.
  void Advance() { ++pos_; }

  // Past the white space (and comments) at the place. On a fault the place
  // is where white space last ended.
  GapFault Skip() {
    pos_ = BlankRun(text_, pos_);
    if (!comments_ || pos_ + 1 >= text_.size() || text_[pos_] != '/') return {};
    return skipComments();
  }
  // Skip, then what stands at the place.
  Token Next() {
    Skip();
    return Peek();
  }

  // The string whose quote is at the place; the place moves past it when it
  // closes, else to the stop's byte (see ScanString).
  StringStep String(bool check_utf8) {
    StringStep step = ScanString(text_, pos_, check_utf8);
    pos_ = step.stop == StringStep::Stop::kQuote ? step.at + 1 : step.at;
    return step;
  }
  // The number at the place; the place moves to the token's end, or to the
  // byte that breaks the grammar.
  NumberToken Number() {
    const NumberToken t = ScanNumber(text_, pos_);
    pos_ = t.end;
    return t;
  }
  // The literal at the place; the place moves to its end, or to the first
  // byte that differs.
  LiteralToken Literal() {
    const LiteralToken t = ScanLiteral(text_, pos_);
    pos_ = t.end;
    return t;
  }

 private:
  static constexpr std::array<Token, 256> kTokenOf = detail::TokenTable();
  GapFault skipComments();

  std::string_view text_;
  size_t pos_ = 0;
  bool comments_;
  char* blank_;
};

}  // namespace orvane::jsonc
