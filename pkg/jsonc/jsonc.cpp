// The scanner: one pass over the text with an explicit stack of one bit a
// level, so that no nesting, however deep, costs a deeper call.
#include "pkg/jsonc/jsonc.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "pkg/jsonc/cursor.h"
#include "pkg/strfmt/strfmt.h"

namespace orvane::jsonc {
namespace {

using errors::Fail;
using errors::Result;

// The error, placed at the byte at `at`.
std::unexpected<errors::Error> failAt(std::string_view text, size_t at, std::string_view what) {
  const Place place = PlaceOf(text, at);
  return Fail(strfmt::Sprintf("%s at line %d, column %d", what, place.line, at - place.line_start + 1));
}

class Scanner {
 public:
  // With `blank`, the same bytes as text: comments and trailing commas are
  // overwritten with spaces as they are passed.
  Scanner(std::string_view text, Dialect dialect, char* blank, size_t max_depth = kMaxDepth)
      : cur_(text, dialect == Dialect::kCommented, blank),
        dialect_(dialect),
        blank_(blank),
        max_depth_(std::min(max_depth, kDeepestRead)) {}

  // Past the white space and comments at pos.
  Result<size_t> Space(size_t pos) {
    cur_.Seek(pos);
    TRY(space());
    return cur_.pos();
  }

  // The end of the value at pos (which is not white space), inside `outer`
  // open containers. With members, the members of that value are recorded
  // when it is an object.
  Result<size_t> Value(size_t pos, std::vector<Member>* members, size_t outer = 0) {
    cur_.Seek(pos);
    // The open containers, innermost last: a set bit for an object. Only
    // the bits below the depth are ever read.
    std::array<uint64_t, (kDeepestRead + 63) / 64> in_object;
    size_t depth = outer;
    enum class Next { kValue, kKey, kAfter } next = Next::kValue;
    const bool record = members != nullptr && cur_.Peek() == Token::kObjectOpen;
    for (;;) {
      const size_t at = cur_.pos();
      switch (next) {
        case Next::kValue: {
          switch (const Token t = cur_.Peek()) {
            case Token::kEnd: return fail(at, "unexpected end of text");
            case Token::kObjectOpen:
            case Token::kArrayOpen: {
              const bool object = t == Token::kObjectOpen;
              if (depth >= max_depth_)
                return fail(at, strfmt::Sprintf("nesting deeper than %d levels", max_depth_));
              uint64_t& word = in_object[depth / 64];
              const uint64_t bit = uint64_t{1} << (depth % 64);
              word = object ? word | bit : word & ~bit;
              ++depth;
              cur_.Advance();
              TRY(space());
              if (cur_.Peek() == (object ? Token::kObjectClose : Token::kArrayClose)) {
                --depth;
                cur_.Advance();
                next = Next::kAfter;
              } else {
                next = object ? Next::kKey : Next::kValue;
              }
              break;
            }
            case Token::kString: TRY(string()); next = Next::kAfter; break;
            case Token::kNumber:
              if (!cur_.Number().ok) return fail(at, "invalid number");
              next = Next::kAfter;
              break;
            case Token::kLiteral:
              if (!cur_.Literal().ok) return fail(at, "invalid literal");
              next = Next::kAfter;
              break;
            default: return fail(at, unexpected(static_cast<unsigned char>(cur_.Byte())));
          }
          break;
        }
        case Next::kKey: {
          const Token t = cur_.Peek();
          if (t == Token::kEnd) return fail(at, "unexpected end of text");
          if (t != Token::kString) return fail(at, "expected a member name");
          TRY(string());
          const size_t key_end = cur_.pos();
          TRY(space());
          if (cur_.Peek() != Token::kColon) return fail(cur_.pos(), "expected ':'");
          cur_.Advance();
          TRY(space());
          if (record && depth == 1) {
            const size_t value = cur_.pos();
            members->push_back(Member{DecodeString(cur_.text().substr(at, key_end - at)), {at, key_end},
                                      {value, value}, kNone});
          }
          next = Next::kValue;
          break;
        }
        case Next::kAfter: {
          // `at` is the end of the value just read.
          if (depth == outer) return at;
          const bool object = ((in_object[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1) != 0;
          const bool member_of_root = record && depth == 1;
          if (member_of_root) members->back().value.end = at;
          TRY(space());
          const Token close = object ? Token::kObjectClose : Token::kArrayClose;
          const Token t = cur_.Peek();
          if (t == Token::kComma) {
            const size_t comma = cur_.pos();
            if (member_of_root) members->back().comma = comma;
            cur_.Advance();
            TRY(space());
            if (cur_.Peek() == close) {
              if (dialect_ != Dialect::kCommented) return fail(comma, "trailing comma");
              if (blank_ != nullptr) blank_[comma] = ' ';
              --depth;
              cur_.Advance();
            } else {
              next = object ? Next::kKey : Next::kValue;
            }
          } else if (t == close) {
            --depth;
            cur_.Advance();
          } else if (t == Token::kEnd) {
            return fail(cur_.pos(), "unexpected end of text");
          } else {
            return fail(cur_.pos(), object ? "expected ',' or '}'" : "expected ',' or ']'");
          }
          break;
        }
      }
    }
  }

 private:
  std::unexpected<errors::Error> fail(size_t at, std::string_view what) const {
    return failAt(cur_.text(), at, what);
  }

  Result<void> space() {
    const GapFault f = cur_.Skip();
    if (!f) return {};
    return fail(f.at, f.kind == GapFault::Kind::kUnterminatedComment ? "unterminated comment" : "invalid UTF-8");
  }

  static std::string unexpected(unsigned char c) {
    if (c > 0x20 && c < 0x7F) return std::string("unexpected character '") + static_cast<char>(c) + "'";
    char buf[32];
    std::snprintf(buf, sizeof buf, "unexpected byte 0x%02X", c);
    return buf;
  }

  // Past the string at the place (its opening quote).
  Result<void> string() {
    using Stop = StringStep::Stop;
    const size_t open = cur_.pos();
    const StringStep step = cur_.String(true);
    switch (step.stop) {
      case Stop::kQuote: return {};
      case Stop::kCut: return fail(open, "unterminated string");
      case Stop::kControl: return fail(step.at, "control character in string");
      case Stop::kUTF8: return fail(step.at, "invalid UTF-8");
      case Stop::kEscape: break;
    }
    switch (step.escape.fault) {
      case EscapeToken::Fault::kCut: return fail(open, "unterminated string");
      case EscapeToken::Fault::kLetter: return fail(step.at, "invalid escape");
      default: return fail(step.at, "invalid \\u escape");
    }
  }

  Cursor cur_;
  Dialect dialect_;
  char* blank_;
  size_t max_depth_;
};

Result<Document> parse(std::string_view text, Dialect dialect, char* blank, size_t max_depth) {
  Scanner scanner(text, dialect, blank, max_depth);
  Document doc{text, dialect, {}, {}};
  const size_t begin = TRY(scanner.Space(0));
  const size_t end = TRY(scanner.Value(begin, &doc.members));
  doc.root = {begin, end};
  const size_t rest = TRY(scanner.Space(end));
  if (rest != text.size()) return failAt(text, rest, "unexpected text after the value");
  return doc;
}

}  // namespace

Result<Document> Parse(std::string_view text, Dialect dialect, size_t max_depth) {
  return parse(text, dialect, nullptr, max_depth);
}

Result<size_t> CheckValue(std::string_view text, size_t pos, size_t outer, size_t max_depth) {
  Scanner scanner(text, Dialect::kStrict, nullptr, max_depth);
  return scanner.Value(pos, nullptr, outer);
}

Result<std::vector<Member>> Members(const Document& doc, Span object) {
  std::vector<Member> members;
  if (object.begin >= doc.text.size() || doc.text[object.begin] != '{') return members;
  Scanner scanner(doc.text.substr(0, object.end), doc.dialect, nullptr);
  TRY(scanner.Value(object.begin, &members));
  return members;
}

Result<void> Strip(std::span<char> text, size_t max_depth) {
  TRY(parse(std::string_view(text.data(), text.size()), Dialect::kCommented, text.data(), max_depth));
  return {};
}

Result<std::string> StrictForm(std::string_view text) {
  std::string copy(text);
  TRY(Strip(copy));
  return copy;
}

void Compact(std::string& text) {
  size_t out = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      in_string = true;
    }
    text[out++] = c;
  }
  text.resize(out);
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
    if (body[i + 1] != 'u') {
      out += EscapedByte(body[i + 1]);
      i += 2;
      continue;
    }
    unsigned cp = EscapedUnit(body, i);
    i += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && body.substr(i, 2) == "\\u") {
      const unsigned low = EscapedUnit(body, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    strfmt::AppendUTF8(out, cp);
  }
  return out;
}

}  // namespace orvane::jsonc
