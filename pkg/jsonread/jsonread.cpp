/*
 * Turns a JSON text into a tree and reads single members out of it with a check of their kind.
 * Object does the parsing, and the typed readers then look up a member through the shared helper,
 * which treats null as absent. Failures come back as error results.
 */
#include "pkg/jsonread/jsonread.h"

#include "pkg/jsonc/jsonc.h"

namespace orvane::jsonread {
namespace {

// The pointer leads into o itself, so it holds only while o lives and is not changed.
const nlohmann::json* member(const nlohmann::json& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

errors::Error wrongKind(std::string_view key, const char* kind) {
  return errors::Error(std::string(key) + " is not " + kind);
}

}  // namespace

errors::Result<nlohmann::json> Object(std::string_view text) {
  // Checked first, in one pass without recursion: a reply or a file nested
  // beyond the bound fails here, before any tree is built of it.
  TRY(jsonc::Parse(text, jsonc::Dialect::kStrict));
  nlohmann::json v;
  try {
    // Builds the tree in a second pass over the same text.
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at ...": the part after the tag.
    std::string_view what = e.what();
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    // Copies the message, since the view points into the exception and ends with it.
    return errors::Fail(std::string(what));
  }
  if (!v.is_object()) return errors::Fail("not a JSON object");
  return v;
}

bool Has(const nlohmann::json& o, std::string_view key) { return member(o, key) != nullptr; }

errors::Result<void> Text(const nlohmann::json& o, std::string_view key, std::string& out) {
  const nlohmann::json* m = member(o, key);
  if (m == nullptr) return {};
  // The kind is checked first because get throws on a mismatch.
  if (!m->is_string()) return errors::Fail(wrongKind(key, "a text"));
  out = m->get<std::string>();
  return {};
}

errors::Result<void> Int(const nlohmann::json& o, std::string_view key, int64_t& out) {
  const nlohmann::json* m = member(o, key);
  if (m == nullptr) return {};
  // A number written with a fraction or exponent is stored as floating point, so 3.0 is refused
  // here along with 1.5.
  if (!m->is_number_integer()) return errors::Fail(wrongKind(key, "a whole number"));
  out = m->get<int64_t>();
  return {};
}

errors::Result<void> Number(const nlohmann::json& o, std::string_view key, double& out) {
  const nlohmann::json* m = member(o, key);
  if (m == nullptr) return {};
  // Takes whole numbers too: 3 is read as 3.0.
  if (!m->is_number()) return errors::Fail(wrongKind(key, "a number"));
  out = m->get<double>();
  return {};
}

errors::Result<void> Bool(const nlohmann::json& o, std::string_view key, bool& out) {
  const nlohmann::json* m = member(o, key);
  if (m == nullptr) return {};
  // No conversion is made, so 1 and "true" are refused.
  if (!m->is_boolean()) return errors::Fail(wrongKind(key, "true or false"));
  out = m->get<bool>();
  return {};
}

}  // namespace orvane::jsonread
