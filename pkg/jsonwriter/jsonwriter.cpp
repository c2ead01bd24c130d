/*
 * Builds a JSON document by appending to one string while a stack records the open containers.
 * Each value first passes through beforeValue, which places the comma and line break for array
 * elements; for members Key has already done so and leaves a flag. Begin and End calls must pair
 * up, and each Key needs one value after it. An unsupported value is remembered as an error and
 * writing goes on, so callers learn of it only from Finish.
 */
#include "pkg/jsonwriter/jsonwriter.h"

#include "pkg/strfmt/strfmt.h"

#include <cmath>

namespace orvane::json {

// The indent follows the stack at the time of the call: two open containers give four blanks.
void Writer::newline() {
  if (style_ != Style::kIndented) return;
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::beforeValue() {
  // Key has written the comma, the break and the name, so the value follows directly and the flag
  // is used up.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The document's outermost value has nothing before it.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
}

void Writer::Key(std::string_view name) {
  // Needs an open container, as the stack is read without a check.
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
  escape(name);
  out_ += style_ == Style::kIndented ? ": " : ":";
  after_key_ = true;
}

void Writer::BeginObject() {
  // Must come before the push: the comma belongs to the enclosing container, not to the new one.
  beforeValue();
  out_ += '{';
  stack_.push_back({true});
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false});
}

void Writer::EndObject() {
  // Read before the pop discards it. The pop in turn comes before the line break, so the brace
  // lines up with the line that opened it, and an empty object stays "{}".
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
}

void Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
}

void Writer::String(std::string_view s) {
  beforeValue();
  escape(s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::Double(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    // The first error is kept. The zero only holds the place, since Finish then returns the error
    // and no text.
    if (error_.empty()) error_ = "json: unsupported value: " + strfmt::FormatFloat(v);
    out_ += '0';
    return;
  }
  out_ += strfmt::FormatFloat(v);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::RawNumber(std::string_view text) {
  beforeValue();
  out_ += text;
}

void Writer::Time(const timeutil::Time& t) { String(timeutil::FormatRFC3339Nano(t)); }

void Writer::Member(std::string_view key, const std::vector<std::string>& list) {
  Key(key);
  BeginArray();
  for (const auto& s : list) String(s);
  EndArray();
}

void Writer::Member(std::string_view key, const std::map<std::string, std::string>& map) {
  Key(key);
  BeginObject();
  // The name and text go through the std::string overload, which makes each entry an ordinary
  // member of the object just begun.
  for (const auto& [k, v] : map) Member(k, v);
  EndObject();
}

// Recurses once per level of v.
void Writer::Value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: Null(); break;
    case T::boolean: Bool(v.get<bool>()); break;
    case T::number_integer: Int(v.get<int64_t>()); break;
    // Kept apart from the signed case so that values above the int64_t range, such as
    // 18446744073709551615, are written in full.
    case T::number_unsigned: Uint(v.get<uint64_t>()); break;
    case T::number_float: Double(v.get<double>()); break;
    case T::string: String(v.get_ref<const std::string&>()); break;
    case T::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      EndArray();
      break;
    case T::object:
      // nlohmann::json keeps its members in a std::map: ascending byte order.
      BeginObject();
      for (const auto& [k, e] : v.items()) {
        Key(k);
        Value(e);
      }
      EndObject();
      break;
    case T::binary:
    case T::discarded:
      if (error_.empty()) error_ = "json: unsupported type";
      Null();
      break;
  }
}

void Writer::escape(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out_ += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    size_t n = strfmt::DecodeUTF8(s, i, &cp);
    const char* rep = nullptr;
    // Declared outside the switch because rep may still point to it when the text is appended.
    char buf[8];
    if (n == 0) {
      rep = "\xEF\xBF\xBD";  // U+FFFD
      // Steps over one byte, so the loop moves on and two bytes that each fail to decode give two
      // replacement characters.
      n = 1;
    } else if (n == 1) {
      switch (cp) {
        case '"': rep = "\\\""; break;
        case '\\': rep = "\\\\"; break;
        case '\b': rep = "\\b"; break;
        case '\f': rep = "\\f"; break;
        case '\n': rep = "\\n"; break;
        case '\r': rep = "\\r"; break;
        case '\t': rep = "\\t"; break;
        case '<': case '>': case '&':
          // Leaves rep unset, so the character stays in the stretch copied as it is.
          if (escape_ == Escape::kMinimal) break;
          buf[0] = '\\'; buf[1] = 'u'; buf[2] = '0'; buf[3] = '0';
          buf[4] = hex[cp >> 4]; buf[5] = hex[cp & 15]; buf[6] = 0;
          rep = buf;
          break;
        default:
          if (cp < 0x20) {
            buf[0] = '\\'; buf[1] = 'u'; buf[2] = '0'; buf[3] = '0';
            buf[4] = hex[cp >> 4]; buf[5] = hex[cp & 15]; buf[6] = 0;
            rep = buf;
          }
      }
    } else if (escape_ == Escape::kHtmlSafe && cp == 0x2028) {
      rep = "\\u2028";
    } else if (escape_ == Escape::kHtmlSafe && cp == 0x2029) {
      rep = "\\u2029";
    }
    if (rep != nullptr) {
      out_.append(s.substr(start, i - start));
      out_ += rep;
      start = i + n;
    }
    i += n;
  }
  out_.append(s.substr(start));
  out_ += '"';
}

// Moves the text out, which is why it is called on a writer being given up. Containers still open
// are not closed here.
errors::Result<std::string> Writer::Finish() && {
  if (!error_.empty()) return errors::Fail(error_);
  return std::move(out_);
}

errors::Result<std::string> Marshal(const nlohmann::json& v, Style style) {
  Writer w(style);
  w.Value(v);
  return std::move(w).Finish();
}

std::string QuoteString(std::string_view s) {
  Writer w(Style::kCompact);
  w.String(s);
  // Read without a check because String sets no error; only Double and Value do.
  return *std::move(w).Finish();
}

}  // namespace orvane::json
