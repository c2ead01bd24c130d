// The scanner: one pass over the text with an explicit stack of one bit a
// level, so that no nesting, however deep, costs a deeper call.
#include "pkg/jsonc/jsonc.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include <simdjson.h>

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

// Where the strict JSON container whose bracket is at `at` ends, when all
// of it lies in `text`, every byte of it is well-formed (its strings' UTF-8
// apart, which the caller has checked) and it nests at most `room` levels,
// and no more than 64; else kNone. It never says what is wrong: a container
// it refuses is stepped through by the scanner, which does. For the bulk of
// a large file, whose containers it passes in one tight loop.
size_t skim(std::string_view text, size_t at, size_t room) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const size_t most = std::min<size_t>(room, 64);
  uint64_t objects = 0;  // bit d: the container at depth d is an object
  size_t depth = 0;
  size_t k = at;
  // Past the string whose quote is at k, or kNone.
  auto string = [&](size_t i) -> size_t {
    for (++i;;) {
      i = PlainRun(text, i, false);
      if (i >= n) return kNone;
      if (s[i] == '"') return i + 1;
      if (s[i] != '\\') return kNone;
      const EscapeToken e = ScanEscape(text, i);
      if (e.fault != EscapeToken::Fault::kWellFormed) return kNone;
      i = e.end;
    }
  };
open:
  if (depth == most) return kNone;
  {
    const bool object = s[k] == '{';
    objects = object ? objects | (uint64_t{1} << depth) : objects & ~(uint64_t{1} << depth);
    ++depth;
    k = BlankRun(text, k + 1);
    if (k >= n) return kNone;
    if (s[k] == (object ? '}' : ']')) {
      ++k;
      --depth;
      goto after;
    }
    if (!object) goto value;
  }
key:
  if (k >= n || s[k] != '"' || (k = string(k)) == kNone) return kNone;
  k = BlankRun(text, k);
  if (k >= n || s[k] != ':') return kNone;
  k = BlankRun(text, k + 1);
value:
  if (k >= n) return kNone;
  switch (s[k]) {
    case '{':
    case '[': goto open;
    case '"':
      if ((k = string(k)) == kNone) return kNone;
      break;
    case 't':
    case 'f':
    case 'n': {
      const LiteralToken t = ScanLiteral(text, k);
      if (!t.ok) return kNone;
      k = t.end;
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const NumberToken t = ScanNumber(text, k);
      if (!t.ok) return kNone;
      k = t.end;
      break;
    }
    default: return kNone;
  }
after:
  if (depth == 0) return k;
  k = BlankRun(text, k);
  if (k >= n) return kNone;
  {
    const bool object = ((objects >> (depth - 1)) & 1) != 0;
    if (s[k] == ',') {
      k = BlankRun(text, k + 1);
      if (object) goto key;
      goto value;
    }
    if (s[k] != (object ? '}' : ']')) return kNone;
    ++k;
    --depth;
    goto after;
  }
}

class Scanner {
 public:
  // With `blank`, the same bytes as text: comments and trailing commas are
  // overwritten with spaces as they are passed.
  // With `feed`, the bytes come from it into a window that moves along the
  // text (never with `blank`); positions are the text's all the same.
  Scanner(std::string_view text, Dialect dialect, char* blank, size_t max_depth = kMaxDepth, Feed* feed = nullptr)
      : cur_(feed != nullptr ? std::string_view() : text, dialect == Dialect::kCommented, blank),
        full_(text),
        dialect_(dialect),
        blank_(blank),
        max_depth_(std::min(max_depth, kDeepestRead)),
        feed_(feed) {}

  // True at the end of the text: with a feed, also once nothing more comes.
  bool AtEnd() const { return feed_ == nullptr || (eof_ && cur_.pos() >= filled_); }

  // Past the white space and comments at pos.
  Result<size_t> Space(size_t pos) {
    cur_.Seek(pos - base_);
    for (;;) {
      TRY(ready());
      const size_t at = cur_.pos();
      Result<void> done = space();
      if (cut(done.has_value())) {
        grow(at);
        continue;
      }
      TRY(std::move(done));
      return base_ + cur_.pos();
    }
  }

  // The end of the value at pos (which is not white space), inside `outer`
  // open containers. With members, the members of that value are recorded
  // when it is an object.
  Result<size_t> Value(size_t pos, std::vector<Member>* members, size_t outer = 0) {
    return feed_ != nullptr ? value<true>(pos, members, outer) : value<false>(pos, members, outer);
  }

 private:
  // Value, with kFed over the window: a step that failed or met the
  // window's end is taken again once the window holds more (its changes
  // undone first); a fault counts once the text has ended. (So a fault far
  // from the end reads the rest of the text into the window before it is
  // told.)
  template <bool kFed>
  Result<size_t> value(size_t pos, std::vector<Member>* members, size_t outer) {
    // A position of the text from one of the window.
    auto abs = [this](size_t at) { return kFed ? base_ + at : at; };
    cur_.Seek(pos - base_);
    // The open containers, innermost last: a set bit for an object. Only
    // the bits below the depth are ever read.
    std::array<uint64_t, (kDeepestRead + 63) / 64> in_object;
    if constexpr (kFed) in_object.fill(0);  // a step taken again restores a word
    size_t depth = outer;
    enum class Next { kValue, kKey, kAfter } next = Next::kValue;
    if constexpr (kFed) TRY(ready());
    const bool record = members != nullptr && cur_.Peek() == Token::kObjectOpen;
    // What a step changes, to undo it.
    size_t depth_was = 0, word_at = 0, members_was = 0, last_comma_was = kNone;
    uint64_t word_was = 0;
    Next next_was = Next::kValue;
    Span last_value_was;
    size_t step_at = 0;
// A fault of the step: with a feed, while more of the text may come, the
// step is taken again instead.
#define STEP_FAIL(fault)                           \
  do {                                             \
    if constexpr (kFed) {                          \
      if (!eof_) goto again;                       \
    }                                              \
    return fault;                                  \
  } while (0)
#define STEP_TRY(expr)                                                \
  do {                                                                \
    auto&& step_result_ = (expr);                                     \
    if (!step_result_) STEP_FAIL(Fail(std::move(step_result_).error())); \
  } while (0)
    for (;;) {
      if constexpr (kFed) {
        TRY(ready());
        step_at = cur_.pos();
        depth_was = depth;
        next_was = next;
        word_at = std::min(depth, kDeepestRead - 1) / 64;
        word_was = in_object[word_at];
        members_was = record ? members->size() : 0;
        if (members_was > 0) {
          last_value_was = members->back().value;
          last_comma_was = members->back().comma;
        }
      }
      {
        const size_t at = cur_.pos();
        switch (next) {
          case Next::kValue: {
            switch (const Token t = cur_.Peek()) {
              case Token::kEnd: STEP_FAIL(fail(at, "unexpected end of text"));
              case Token::kObjectOpen:
              case Token::kArrayOpen: {
                if constexpr (kFed) {
                  // A container inside the top-level value, in bytes known
                  // to be UTF-8, passed whole where it is well-formed.
                  if ((depth > 0 || !record) && at < utf8_ && depth < max_depth_) {
                    const size_t end = skim(cur_.text().substr(0, utf8_), at, max_depth_ - depth);
                    if (end != kNone) {
                      cur_.Seek(end);
                      next = Next::kAfter;
                      break;
                    }
                  }
                }
                const bool object = t == Token::kObjectOpen;
                // Whatever follows, it is too deep.
                if (depth >= max_depth_) return fail(at, strfmt::Sprintf("nesting deeper than %d levels", max_depth_));
                uint64_t& word = in_object[depth / 64];
                const uint64_t bit = uint64_t{1} << (depth % 64);
                word = object ? word | bit : word & ~bit;
                ++depth;
                cur_.Advance();
                STEP_TRY(space());
                if (cur_.Peek() == (object ? Token::kObjectClose : Token::kArrayClose)) {
                  --depth;
                  cur_.Advance();
                  next = Next::kAfter;
                } else {
                  next = object ? Next::kKey : Next::kValue;
                }
                break;
              }
              case Token::kString: STEP_TRY(string()); next = Next::kAfter; break;
              case Token::kNumber:
                if (!cur_.Number().ok) STEP_FAIL(fail(at, "invalid number"));
                next = Next::kAfter;
                break;
              case Token::kLiteral:
                if (!cur_.Literal().ok) STEP_FAIL(fail(at, "invalid literal"));
                next = Next::kAfter;
                break;
              default: STEP_FAIL(fail(at, unexpected(static_cast<unsigned char>(cur_.Byte()))));
            }
            break;
          }
          case Next::kKey: {
            const Token t = cur_.Peek();
            if (t == Token::kEnd) STEP_FAIL(fail(at, "unexpected end of text"));
            if (t != Token::kString) STEP_FAIL(fail(at, "expected a member name"));
            STEP_TRY(string());
            const size_t key_end = cur_.pos();
            STEP_TRY(space());
            if (cur_.Peek() != Token::kColon) STEP_FAIL(fail(cur_.pos(), "expected ':'"));
            cur_.Advance();
            STEP_TRY(space());
            if (record && depth == 1) {
              const size_t value = cur_.pos();
              members->push_back(Member{DecodeString(cur_.text().substr(at, key_end - at)),
                                        {abs(at), abs(key_end)}, {abs(value), abs(value)}, kNone});
            }
            next = Next::kValue;
            break;
          }
          case Next::kAfter: {
            // `at` is the end of the value just read.
            if (depth == outer) return abs(at);
            const bool object = ((in_object[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1) != 0;
            const bool member_of_root = record && depth == 1;
            if (member_of_root) members->back().value.end = abs(at);
            STEP_TRY(space());
            const Token close = object ? Token::kObjectClose : Token::kArrayClose;
            const Token t = cur_.Peek();
            if (t == Token::kComma) {
              const size_t comma = cur_.pos();
              if (member_of_root) members->back().comma = abs(comma);
              cur_.Advance();
              STEP_TRY(space());
              if (cur_.Peek() == close) {
                if (dialect_ != Dialect::kCommented) STEP_FAIL(fail(comma, "trailing comma"));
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
              STEP_FAIL(fail(cur_.pos(), "unexpected end of text"));
            } else {
              STEP_FAIL(fail(cur_.pos(), object ? "expected ',' or '}'" : "expected ',' or ']'"));
            }
            break;
          }
        }
        if constexpr (!kFed) continue;
        // A step that reached the window's last byte may have seen only part
        // of what follows.
        if (eof_ || cur_.pos() + 1 < filled_) continue;
      }
    again:
      __attribute__((unused));
      if constexpr (kFed) {
        depth = depth_was;
        next = next_was;
        in_object[word_at] = word_was;
        if (record) {
          members->resize(members_was);
          if (members_was > 0) {
            members->back().value = last_value_was;
            members->back().comma = last_comma_was;
          }
        }
        grow(step_at);
      }
    }
#undef STEP_TRY
#undef STEP_FAIL
  }

  // The window's first size: most tokens are far shorter; a longer one
  // makes it grow.
  static constexpr size_t kWindow = size_t{256} << 10;

  std::unexpected<errors::Error> fail(size_t at, std::string_view what) const {
    return failAt(full_, base_ + at, what);
  }

  // True when a step may have seen only part of what it read: it failed or
  // stopped at the window's last byte or past it (where a comment's second
  // byte would be looked for), and more of the text is still to come.
  bool cut(bool ok) const { return feed_ != nullptr && !eof_ && (!ok || cur_.pos() + 1 >= filled_); }

  // For a step taken again from `at`: a window that held `look_` bytes past
  // it and was still too short holds twice as many next time.
  void grow(size_t at) {
    if (filled_ - at >= look_) look_ *= 2;
    cur_.Seek(at);
  }

  // With a feed: unless `look_` bytes past the place are in the window, the
  // window moves to begin at the place and takes in what the feed gives
  // next; at its end, the feed gives nothing more.
  Result<void> ready() {
    if (feed_ == nullptr || eof_) return {};
    const size_t at = cur_.pos();
    if (filled_ - at >= look_) return {};
    utf8_ = 0;
    std::memmove(buf_.data(), buf_.data() + at, filled_ - at);
    base_ += at;
    filled_ -= at;
    if (buf_.size() < std::max(kWindow, 2 * look_)) buf_.resize(std::max(kWindow, 2 * look_));
    const size_t n = TRY(feed_->Read(base_ + filled_, std::span(buf_.data() + filled_, buf_.size() - filled_)));
    if (n == 0) eof_ = true;
    filled_ += n;
    cur_.Reset(std::string_view(buf_.data(), filled_), 0);
    // The window's bytes checked as UTF-8 at once, so that strings in
    // them need no check of their own.
    utf8_ = WellFormedPrefix(cur_.text(), eof_);
    return {};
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
    // Past utf8_ lie only the bytes of the window's last sequence, which
    // may go on in the next: a string that reaches them reaches the
    // window's end, and is scanned again once the window holds more.
    const StringStep step = cur_.String(utf8_ <= open);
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
  std::string_view full_;  // the whole text, to place errors in
  Dialect dialect_;
  char* blank_;
  size_t max_depth_;
  Feed* feed_;
  // With a feed: the window, holding the text's bytes from base_ on.
  std::string buf_;
  size_t base_ = 0;
  size_t filled_ = 0;
  size_t look_ = size_t{32} << 10;
  bool eof_ = false;
  // With a feed: the window's bytes before this offset are well-formed
  // UTF-8, cut before a sequence.
  size_t utf8_ = 0;
};

Result<Document> parse(std::string_view text, Dialect dialect, char* blank, size_t max_depth, Feed* feed = nullptr) {
  Scanner scanner(text, dialect, blank, max_depth, feed);
  Document doc{text, dialect, {}, {}};
  const size_t begin = TRY(scanner.Space(0));
  const size_t end = TRY(scanner.Value(begin, &doc.members));
  doc.root = {begin, end};
  const size_t rest = TRY(scanner.Space(end));
  if (rest != text.size() || !scanner.AtEnd()) return failAt(text, rest, "unexpected text after the value");
  return doc;
}

}  // namespace

Result<Document> Parse(std::string_view text, Dialect dialect, size_t max_depth) {
  return parse(text, dialect, nullptr, max_depth);
}

Result<Document> Parse(std::string_view text, Feed& feed, Dialect dialect, size_t max_depth) {
  return parse(text, dialect, nullptr, max_depth, &feed);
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
  // In place: the minifier reads each block of the text before it writes
  // the block's compact form, which never runs past what it has read. Its
  // one error, a string left open at the end, is a text no reader accepted;
  // what it wrote is kept all the same.
  size_t length = text.size();
  [[maybe_unused]] const simdjson::error_code left_open =
      simdjson::minify(text.data(), text.size(), text.data(), length);
  text.resize(length);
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
