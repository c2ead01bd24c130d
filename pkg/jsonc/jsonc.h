// JSON texts as the AI tools write them, read without building a tree and
// edited by splicing: everything outside the edited members stays byte for
// byte. Two dialects: strict JSON, and JSON with `//` and `/* */` comments and
// trailing commas. In both, a text is UTF-8, strings hold no raw control
// characters and only JSON's escapes, numbers follow JSON's grammar, and no
// value nests deeper than kMaxDepth containers (or the depth a reader asks
// for, up to kDeepestRead). Errors say what and where
// ("... at line L, column C", both counted from 1, columns in bytes).
// Nothing is kept between calls; any thread may call these functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"

namespace orvane::jsonc {

enum class Dialect {
  kStrict,     // RFC 8259
  kCommented,  // plus comments and trailing commas
};

// The deepest nesting of objects and arrays a text may have.
inline constexpr size_t kMaxDepth = 512;
// The deepest a reader may ask for: as deep as the AI tools themselves read
// their files (Node's JSON.parse reads 100,000 levels). The check costs no
// deeper calls and a fixed 12.5 KiB of stack.
inline constexpr size_t kDeepestRead = 100'000;

inline constexpr size_t kNone = static_cast<size_t>(-1);

// The bytes [begin, end) of a text.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

// A member of an object.
struct Member {
  std::string name;       // decoded
  Span key;               // the key as written, quotes included
  Span value;             // the value as written
  size_t comma = kNone;   // the comma that follows the value, if any
};

// A whole text, checked.
struct Document {
  std::string_view text;  // not owned: must outlive the document
  Dialect dialect = Dialect::kStrict;
  Span root;                    // the top-level value
  std::vector<Member> members;  // the top-level value's members when it is an object

  bool IsObject() const { return !text.empty() && text[root.begin] == '{'; }
  // The last top-level member of that name (the one readers keep), or null.
  const Member* Find(std::string_view name) const;
};

// Checks the whole text in one pass: one value, with only white space (and,
// in the commented dialect, comments) around it.
errors::Result<Document> Parse(std::string_view text, Dialect dialect, size_t max_depth = kMaxDepth);

// The bytes of a text, for a reader that is not to look at them where they
// lie: Read copies those from `offset` on into `into` and says how many, 0
// only past the end.
class Feed {
 public:
  virtual ~Feed() = default;
  virtual errors::Result<size_t> Read(size_t offset, std::span<char> into) = 0;
};

// As Parse, with the bytes of the text read through `feed` (the same bytes
// as `text`) into a buffer of a few hundred KiB that moves along it, as
// large as the longest token needs; the text's own memory is read only to
// place an error. For a large file mapped into memory, whose pages cost
// the first time they are read.
errors::Result<Document> Parse(std::string_view text, Feed& feed, Dialect dialect, size_t max_depth = kMaxDepth);

// Checks the strict JSON value that begins at `pos` of the text (its first
// byte, not white space) and stands inside `outer` open containers, the
// whole nested at most max_depth deep, and returns where the value ends;
// errors are placed in the whole text.
errors::Result<size_t> CheckValue(std::string_view text, size_t pos, size_t outer, size_t max_depth);

// The members of the object at `object` (a value of the document's text);
// none when the value there is not an object.
errors::Result<std::vector<Member>> Members(const Document& doc, Span object);

// The last member of that name, or null.
const Member* FindMember(std::span<const Member> members, std::string_view name);

// The text of a string token (quotes included, already checked), decoded;
// an escaped lone surrogate becomes U+FFFD.
std::string DecodeString(std::string_view token);

// Checks a text in the commented dialect and blanks its comments and trailing
// commas with spaces (line breaks stay), in place: the result is strict JSON
// with every value at its offset. On failure the text is left partly blanked.
errors::Result<void> Strip(std::span<char> text, size_t max_depth = kMaxDepth);
// The same on a copy.
errors::Result<std::string> StrictForm(std::string_view text);

// Removes the white space between the tokens of a text that a strict JSON
// reader has accepted, in place: the same value, in its compact form, in no
// more memory than the text had.
void Compact(std::string& text);

// A text made of the original's bytes with some spans replaced.
class Patch {
 public:
  explicit Patch(std::string_view original) : original_(original) {}

  // Replaces the span of the original with text (an insertion when the span
  // is empty). Spans may not overlap; insertions at one offset keep the
  // order they were made in, and come after a span that ends there.
  void Replace(Span span, std::string text);
  bool Empty() const { return changes_.empty(); }

  // The result as views into the original and into this patch, in order;
  // valid while both live and no more changes are made.
  std::vector<std::string_view> Pieces() const;
  // The result joined.
  std::string Text() const;

 private:
  struct Change {
    Span span;
    std::string text;
  };
  std::string_view original_;
  std::vector<Change> changes_;
};

// A member to set.
struct NewMember {
  std::string name;
  nlohmann::json value;
};

// Sets members of the object that is the value of the top-level member
// `key`: a member of the same name (the last, when the name is repeated) has
// its value replaced in place; the others are added after the last member,
// laid out as the existing members are (line breaks, indentation, spacing),
// or, in an empty object, one level deeper than the object's own line. When
// the top-level member is missing it is added the same way; when its value is
// not an object, that value is replaced by an object of the members. Values
// are written by the JSON writer and indented to where they go. The document
// must be an object.
errors::Result<Patch> SetMembers(const Document& doc, std::string_view key, std::span<const NewMember> members);

// Removes the members at those indices of Members() of the top-level member
// `key`'s object, each with its separating comma, so that it undoes
// SetMembers' additions byte for byte. An object left without members becomes
// `{}` when nothing but white space remains in it; with drop_emptied and other
// top-level members beside it, the top-level member goes too.
errors::Result<Patch> RemoveMembers(const Document& doc, std::string_view key, std::span<const size_t> indices,
                                    bool drop_emptied);

}  // namespace orvane::jsonc
