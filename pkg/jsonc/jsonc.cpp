// The scanner: one pass over the text with an explicit stack, so that no
// nesting, however deep, costs more than kMaxDepth bytes of state.
#include "pkg/jsonc/jsonc.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "pkg/jsonc/grammar.h"
#include "pkg/strfmt/strfmt.h"

namespace orvane::jsonc {
namespace {

using errors::Fail;
using errors::Result;

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned hexValue(std::string_view four) {
  unsigned v = 0;
  for (char ch : four) v = v * 16 + static_cast<unsigned>(HexDigitValue(static_cast<unsigned char>(ch)));
  return v;
}

// The error, placed at the byte at `at`.
std::unexpected<errors::Error> failAt(std::string_view text, size_t at, std::string_view what) {
  const Place place = PlaceOf(text, at);
  return Fail(strfmt::Sprintf("%s at line %d, column %d", what, place.line, at - place.line_start + 1));
}

class Scanner {
 public:
  // With `blank`, the same bytes as text: comments and trailing commas are
  // overwritten with spaces as they are passed.
  Scanner(std::string_view text, Dialect dialect, char* blank)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), dialect_(dialect), blank_(blank) {}

  // Past the white space and comments at pos.
  Result<size_t> Space(size_t pos) {
    for (;;) {
      while (pos < n_ && isBlank(s_[pos])) ++pos;
      if (dialect_ != Dialect::kCommented || pos + 1 >= n_ || s_[pos] != '/') return pos;
      size_t end;
      if (s_[pos + 1] == '/') {
        end = pos + 2;
        while (end < n_ && s_[end] != '\n' && s_[end] != '\r') ++end;
      } else if (s_[pos + 1] == '*') {
        end = pos + 2;
        while (end + 1 < n_ && !(s_[end] == '*' && s_[end + 1] == '/')) ++end;
        if (end + 1 >= n_) return fail(pos, "unterminated comment");
        end += 2;
      } else {
        return pos;  // not a comment: the caller reports the '/'
      }
      for (size_t i = pos; i < end;) {
        if (s_[i] < 0x80) {
          ++i;
          continue;
        }
        size_t len = utf8(i);
        if (len == 0) return fail(i, "invalid UTF-8");
        i += len;
      }
      if (blank_ != nullptr)
        for (size_t i = pos; i < end; ++i)
          if (s_[i] != '\n' && s_[i] != '\r') blank_[i] = ' ';
      pos = end;
    }
  }

  // The end of the value at pos (which is not white space). With members, the
  // members of that value are recorded when it is an object.
  Result<size_t> Value(size_t pos, std::vector<Member>* members) {
    std::array<bool, kMaxDepth> in_object;  // the open containers, innermost last
    size_t depth = 0;
    enum class Next { kValue, kKey, kAfter } next = Next::kValue;
    size_t end = 0;  // the end of the value just read, in kAfter
    const bool record = members != nullptr && pos < n_ && s_[pos] == '{';
    for (;;) {
      switch (next) {
        case Next::kValue: {
          if (pos >= n_) return fail(pos, "unexpected end of text");
          const unsigned char c = s_[pos];
          if (c == '{' || c == '[') {
            if (depth == kMaxDepth)
              return fail(pos, strfmt::Sprintf("nesting deeper than %d levels", kMaxDepth));
            in_object[depth++] = c == '{';
            pos = TRY(Space(pos + 1));
            const char close = c == '{' ? '}' : ']';
            if (pos < n_ && s_[pos] == close) {
              --depth;
              end = pos + 1;
              next = Next::kAfter;
            } else {
              next = c == '{' ? Next::kKey : Next::kValue;
            }
          } else if (c == '"') {
            end = TRY(string(pos));
            next = Next::kAfter;
          } else if (c == '-' || isDigit(c)) {
            end = TRY(number(pos));
            next = Next::kAfter;
          } else if (c == 't' || c == 'f' || c == 'n') {
            end = TRY(literal(pos));
            next = Next::kAfter;
          } else {
            return fail(pos, unexpected(c));
          }
          break;
        }
        case Next::kKey: {
          if (pos >= n_) return fail(pos, "unexpected end of text");
          if (s_[pos] != '"') return fail(pos, "expected a member name");
          const size_t key_begin = pos;
          const size_t key_end = TRY(string(pos));
          pos = TRY(Space(key_end));
          if (pos >= n_ || s_[pos] != ':') return fail(pos, "expected ':'");
          pos = TRY(Space(pos + 1));
          if (record && depth == 1) {
            std::string_view token(reinterpret_cast<const char*>(s_) + key_begin, key_end - key_begin);
            members->push_back(Member{DecodeString(token), {key_begin, key_end}, {pos, pos}, kNone});
          }
          next = Next::kValue;
          break;
        }
        case Next::kAfter: {
          if (depth == 0) return end;
          const bool object = in_object[depth - 1];
          const bool member_of_root = record && depth == 1;
          if (member_of_root) members->back().value.end = end;
          pos = TRY(Space(end));
          const char close = object ? '}' : ']';
          if (pos < n_ && s_[pos] == ',') {
            const size_t comma = pos;
            if (member_of_root) members->back().comma = comma;
            pos = TRY(Space(pos + 1));
            if (pos < n_ && s_[pos] == close) {
              if (dialect_ != Dialect::kCommented) return fail(comma, "trailing comma");
              if (blank_ != nullptr) blank_[comma] = ' ';
              --depth;
              end = pos + 1;
            } else {
              next = object ? Next::kKey : Next::kValue;
            }
          } else if (pos < n_ && s_[pos] == close) {
            --depth;
            end = pos + 1;
          } else if (pos >= n_) {
            return fail(pos, "unexpected end of text");
          } else {
            return fail(pos, object ? "expected ',' or '}'" : "expected ',' or ']'");
          }
          break;
        }
      }
    }
  }

 private:
  std::unexpected<errors::Error> fail(size_t at, std::string_view what) const {
    return failAt(std::string_view(reinterpret_cast<const char*>(s_), n_), at, what);
  }

  // The length of the well-formed UTF-8 sequence at i, or 0.
  size_t utf8(size_t i) const {
    unsigned cp;
    return strfmt::DecodeUTF8(std::string_view(reinterpret_cast<const char*>(s_), n_), i, &cp);
  }

  static std::string unexpected(unsigned char c) {
    if (c > 0x20 && c < 0x7F) return std::string("unexpected character '") + static_cast<char>(c) + "'";
    char buf[32];
    std::snprintf(buf, sizeof buf, "unexpected byte 0x%02X", c);
    return buf;
  }

  // The end of the string at pos (its opening quote).
  Result<size_t> string(size_t pos) {
    size_t i = pos + 1;
    const std::string_view text(reinterpret_cast<const char*>(s_), n_);
    for (;;) {
      i = PlainRun(text, i, true);
      if (i >= n_) return fail(pos, "unterminated string");
      const unsigned char c = s_[i];
      if (c == '"') return i + 1;
      if (c == '\\') {
        const EscapeToken e = ScanEscape(text, i);
        switch (e.fault) {
          case EscapeToken::Fault::kWellFormed: break;
          case EscapeToken::Fault::kCut: return fail(pos, "unterminated string");
          case EscapeToken::Fault::kLetter: return fail(i, "invalid escape");
          case EscapeToken::Fault::kHexCut:
          case EscapeToken::Fault::kHex: return fail(i, "invalid \\u escape");
        }
        i = e.end;
      } else if (c < 0x20) {
        return fail(i, "control character in string");
      } else {  // a byte of 0x80 or above
        size_t len = utf8(i);
        if (len == 0) return fail(i, "invalid UTF-8");
        i += len;
      }
    }
  }

  Result<size_t> number(size_t pos) {
    const NumberToken t = ScanNumber(std::string_view(reinterpret_cast<const char*>(s_), n_), pos);
    if (!t.ok) return fail(pos, "invalid number");
    return t.end;
  }

  Result<size_t> literal(size_t pos) {
    for (std::string_view word : {"true", "false", "null"})
      if (n_ - pos >= word.size() && std::memcmp(s_ + pos, word.data(), word.size()) == 0) return pos + word.size();
    return fail(pos, "invalid literal");
  }

  const unsigned char* s_;
  size_t n_;
  Dialect dialect_;
  char* blank_;
};

Result<Document> parse(std::string_view text, Dialect dialect, char* blank) {
  Scanner scanner(text, dialect, blank);
  Document doc{text, dialect, {}, {}};
  const size_t begin = TRY(scanner.Space(0));
  const size_t end = TRY(scanner.Value(begin, &doc.members));
  doc.root = {begin, end};
  const size_t rest = TRY(scanner.Space(end));
  if (rest != text.size()) return failAt(text, rest, "unexpected text after the value");
  return doc;
}

}  // namespace

Result<Document> Parse(std::string_view text, Dialect dialect) { return parse(text, dialect, nullptr); }

Result<std::vector<Member>> Members(const Document& doc, Span object) {
  std::vector<Member> members;
  if (object.begin >= doc.text.size() || doc.text[object.begin] != '{') return members;
  Scanner scanner(doc.text.substr(0, object.end), doc.dialect, nullptr);
  TRY(scanner.Value(object.begin, &members));
  return members;
}

Result<void> Strip(std::span<char> text) {
  TRY(parse(std::string_view(text.data(), text.size()), Dialect::kCommented, text.data()));
  return {};
}

Result<std::string> StrictForm(std::string_view text) {
  std::string copy(text);
  TRY(Strip(copy));
  return copy;
}

const Member* FindMember(std::span<const Member> members, std::string_view name) {
  for (size_t i = members.size(); i > 0; --i)
    if (members[i - 1].name == name) return &members[i - 1];
  return nullptr;
}

const Member* Document::Find(std::string_view name) const { return FindMember(members, name); }

std::string DecodeString(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  const std::string_view body = token.substr(1, token.size() - 2);
  for (size_t i = 0; i < body.size();) {
    size_t backslash = body.find('\\', i);
    if (backslash == std::string_view::npos) backslash = body.size();
    out.append(body.substr(i, backslash - i));
    i = backslash;
    if (i >= body.size()) break;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = hexValue(body.substr(i, 4));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && body.substr(i, 2) == "\\u") {
          unsigned low = hexValue(body.substr(i + 2, 4));
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        strfmt::AppendUTF8(out, cp);
        break;
      }
      default: out += e; break;  // " \ /
    }
  }
  return out;
}

}  // namespace orvane::jsonc
