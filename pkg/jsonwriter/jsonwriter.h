// The one JSON writer of the program. Every JSON document it prints or
// writes to a file goes through Writer, in one of two forms:
//  - Indented: two spaces per level, one member or element per line, a blank
//    after each colon, `{}` and `[]` for empty containers;
//  - Compact: no whitespace between tokens.
// In texts "<", ">", "&", U+2028 and U+2029 are written as \u escapes
// (unless the writer is made with Escape::kMinimal), control characters as
// \b \f \n \r \t or \u00XX, invalid UTF-8 as U+FFFD.
// Records write their members in declaration order (their WriteJSON method);
// maps are written in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace orvane::json {

enum class Style { kIndented, kCompact };
// kMinimal escapes only the quote, the backslash and control characters.
enum class Escape { kHtmlSafe, kMinimal };

class Writer {
 public:
  explicit Writer(Style style = Style::kIndented, Escape escape = Escape::kHtmlSafe)
      : style_(style), escape_(escape) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the current object.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // The shortest text that reads back as v; NaN or an infinity makes the
  // document fail (see Finish).
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A number already in JSON form, copied as it stands.
  void RawNumber(std::string_view text);
  // An RFC 3339 text with fractional seconds as needed and the offset.
  void Time(const timeutil::Time& t);

  // Any value of the dynamic JSON type; its objects are written in key order.
  void Value(const nlohmann::json& v);

  // Convenience for the common record member forms.
  void Member(std::string_view key, std::string_view s) { Key(key); String(s); }
  void Member(std::string_view key, const char* s) { Key(key); String(s); }
  void Member(std::string_view key, const std::string& s) { Key(key); String(s); }
  void Member(std::string_view key, bool b) { Key(key); Bool(b); }
  void Member(std::string_view key, int v) { Key(key); Int(v); }
  void Member(std::string_view key, int64_t v) { Key(key); Int(v); }
  void Member(std::string_view key, uint32_t v) { Key(key); Uint(v); }
  void Member(std::string_view key, uint64_t v) { Key(key); Uint(v); }
  void Member(std::string_view key, double v) { Key(key); Double(v); }
  void Member(std::string_view key, const std::vector<std::string>& list);
  // The member only when the text is not empty (fields omitted when empty).
  void MemberIfSet(std::string_view key, const std::string& s) {
    if (!s.empty()) Member(key, s);
  }
  void Member(std::string_view key, const std::map<std::string, std::string>& map);

  // The document, or the error that made it unserialisable. Indented and
  // compact documents carry no final newline.
  errors::Result<std::string> Finish() &&;

 private:
  void beforeValue();
  void newline();
  void escape(std::string_view s);

  Style style_;
  Escape escape_;
  std::string out_;
  struct Level {
    bool object;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::string error_;
};

// A type that writes itself: `void WriteJSON(json::Writer&) const`.
template <class T>
concept Writable = requires(const T& v, Writer& w) { v.WriteJSON(w); };

// The records as a list, `[]` when there are none.
template <Writable T>
void WriteList(Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& item : items) item.WriteJSON(w);
  w.EndArray();
}

// A member whose value is the list of records.
template <Writable T>
void MemberList(Writer& w, std::string_view key, const std::vector<T>& items) {
  w.Key(key);
  WriteList(w, items);
}

// The document of a record, a list of records, or a dynamic value.
template <Writable T>
errors::Result<std::string> Marshal(const T& v, Style style = Style::kIndented) {
  Writer w(style);
  v.WriteJSON(w);
  return std::move(w).Finish();
}

template <Writable T>
errors::Result<std::string> Marshal(const std::vector<T>& list, Style style = Style::kIndented) {
  Writer w(style);
  WriteList(w, list);
  return std::move(w).Finish();
}

errors::Result<std::string> Marshal(const nlohmann::json& v, Style style = Style::kIndented);

// The text in JSON string form, quotes included.
std::string QuoteString(std::string_view s);

}  // namespace orvane::json
