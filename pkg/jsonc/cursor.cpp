#include "pkg/jsonc/cursor.h"

#include "pkg/strfmt/strfmt.h"

namespace orvane::jsonc {

Token Cursor::Peek() const {
  if (pos_ >= text_.size()) return Token::kEnd;
  switch (text_[pos_]) {
    case '{': return Token::kObjectOpen;
    case '}': return Token::kObjectClose;
    case '[': return Token::kArrayOpen;
    case ']': return Token::kArrayClose;
    case ',': return Token::kComma;
    case ':': return Token::kColon;
    case '"': return Token::kString;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Token::kNumber;
    case 't': case 'f': case 'n': return Token::kLiteral;
    default: return Token::kOther;
  }
}

// At a '/' with a byte after it; comments and the white space between them.
GapFault Cursor::skipComments() {
  const size_t n = text_.size();
  for (;;) {
    size_t end = pos_ + 2;
    if (text_[pos_ + 1] == '/') {
      while (end < n && text_[end] != '\n' && text_[end] != '\r') ++end;
    } else if (text_[pos_ + 1] == '*') {
      while (end + 1 < n && !(text_[end] == '*' && text_[end + 1] == '/')) ++end;
      if (end + 1 >= n) return {GapFault::Kind::kUnterminatedComment, pos_};
      end += 2;
    } else {
      return {};  // not a comment: the reader meets the '/'
    }
    for (size_t i = pos_; i < end;) {
      if (static_cast<unsigned char>(text_[i]) < 0x80) {
        ++i;
        continue;
      }
      unsigned cp;
      const size_t len = strfmt::DecodeUTF8(text_, i, &cp);
      if (len == 0) return {GapFault::Kind::kUTF8, i};
      i += len;
    }
    if (blank_ != nullptr)
      for (size_t i = pos_; i < end; ++i)
        if (text_[i] != '\n' && text_[i] != '\r') blank_[i] = ' ';
    pos_ = end;
    while (pos_ < n && isBlank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (pos_ + 1 >= n || text_[pos_] != '/') return {};
  }
}

StringStep Cursor::String(bool check_utf8) {
  StringStep step = ScanString(text_, pos_, check_utf8);
  pos_ = step.stop == StringStep::Stop::kQuote ? step.at + 1 : step.at;
  return step;
}

NumberToken Cursor::Number() {
  const NumberToken t = ScanNumber(text_, pos_);
  pos_ = t.end;
  return t;
}

LiteralToken Cursor::Literal() {
  const LiteralToken t = ScanLiteral(text_, pos_);
  pos_ = t.end;
  return t;
}

}  // namespace orvane::jsonc
