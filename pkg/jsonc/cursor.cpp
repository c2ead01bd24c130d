#include "pkg/jsonc/cursor.h"

#include "pkg/strfmt/strfmt.h"

namespace orvane::jsonc {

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
    pos_ = BlankRun(text_, pos_);
    if (pos_ + 1 >= n || text_[pos_] != '/') return {};
  }
}

}  // namespace orvane::jsonc
