// Reading an MCP configuration file. The files can be large (Claude Code's
// holds the user's whole project history), so the document is walked once,
// validating every value, and only the server maps are kept. A file in the
// commented dialect is checked and has its comments blanked first, which
// leaves strict JSON with every value in its place.
#include <array>
#include <optional>
#include <utility>

#include <simdjson.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cmd/quillet/internal/audit/audit.h"
#include "cmd/quillet/internal/config/config.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jsonc/grammar.h"
#include "pkg/jsonc/jsonc.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::audit {
namespace {

namespace od = simdjson::ondemand;
using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;

// The top-level members that may hold servers, in the order they are tried.
constexpr std::array<std::string_view, 3> kServerKeys = {"mcpServers", "servers", "context_servers"};

// The audit reads as deep as the tools do. Containers are walked by nested
// calls down to kWalkedLevels; a container below that is checked whole by
// jsonc's scanner, which keeps its stack in a fixed buffer, so that no file
// can make the walk overflow the thread's stack.
constexpr size_t kMaxDepth = orvane::jsonc::kDeepestRead;
constexpr size_t kWalkedLevels = 64;

Error jsonError(simdjson::error_code e) { return Error(simdjson::error_message(e)); }

// The document being read on this thread, as the file holds it (without the
// wrapping brackets), and the error that the check of a deep container
// ended with.
struct DeepCheck {
  std::string_view text;
  std::optional<Error> error;
};
thread_local DeepCheck deep_check;

// Checks the container v (of that type, at that level) and what it holds in
// one pass over its text. Rare, and kept out of line: the walk's frames stay
// small.
[[gnu::noinline, gnu::cold]] simdjson::error_code checkDeep(od::value v, od::json_type type, size_t level) {
  std::string_view raw;
  if (type == od::json_type::object) {
    od::object obj;
    if (auto e = v.get_object().get(obj)) return e;
    if (auto e = obj.raw_json().get(raw)) return e;
  } else {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return e;
    if (auto e = arr.raw_json().get(raw)) return e;
  }
  const auto at = static_cast<size_t>(raw.data() - deep_check.text.data());
  auto checked = orvane::jsonc::CheckValue(deep_check.text, at, level - 1, kMaxDepth);
  if (checked) return simdjson::SUCCESS;
  deep_check.error = std::move(checked.error());
  return simdjson::TAPE_ERROR;
}

// Checks a string's text as written, from just after its opening quote to
// its closing quote: escapes well formed, no raw control characters. (UTF-8
// was checked for the whole document already.) Strings the audit does not
// keep are checked this way instead of being decoded.
bool validRawString(const char* p) {
  for (;;) {
#ifdef __SSE2__
    // Sixteen bytes at a time up to the next quote, backslash or control
    // character; the parser's padding makes the reads safe.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x1F);
    for (;;) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                 _mm_cmpeq_epi8(_mm_max_epu8(chunk, low), low));
      int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        p += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
#endif
    auto c = static_cast<unsigned char>(*p++);
    if (c == '"') return true;
    if (c < 0x20) return false;
    if (c != '\\') continue;
    switch (*p++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        for (int k = 0; k < 4; ++k)
          if (!orvane::jsonc::IsHexDigit(static_cast<unsigned char>(*p++))) return false;
        break;
      default:
        return false;
    }
  }
}

// A key's text: as written when it holds no escape (the common case, and
// no copy), else decoded.
template <class Field>
simdjson::error_code rawOrUnescapedKey(Field& field, std::string_view& key) {
  od::raw_json_string raw;
  if (auto e = field.key().get(raw)) return e;
  const char* start = raw.raw();
  const char* p = start;
  while (*p != '"' && *p != '\\') ++p;
  if (*p == '"') {
    key = std::string_view(start, static_cast<size_t>(p - start));
    return simdjson::SUCCESS;
  }
  return field.unescaped_key().get(key);
}

simdjson::error_code checkRaw(od::raw_json_string s) {
  return validRawString(s.raw()) ? simdjson::SUCCESS : simdjson::STRING_ERROR;
}

// A number token by JSON's grammar, with the token's trailing white space
// allowed.
bool validNumber(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  const orvane::jsonc::NumberToken t = orvane::jsonc::ScanNumber(s, 0);
  return t.ok && t.end == s.size();
}

// Reads and checks every part of the value, which stands at `level`; strict
// JSON throughout.
simdjson::error_code skip(od::value v, size_t level) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      if (level > kWalkedLevels) return checkDeep(v, type, level);
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      for (auto field : obj) {
        od::raw_json_string key;
        if (auto e = field.key().get(key)) return e;
        if (auto e = checkRaw(key)) return e;
        if (auto e = skip(field.value(), level + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      if (level > kWalkedLevels) return checkDeep(v, type, level);
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto element : arr) {
        od::value item;
        if (auto e = element.get(item)) return e;
        if (auto e = skip(item, level + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      od::raw_json_string s;
      if (auto e = v.get_raw_json_string().get(s)) return e;
      return checkRaw(s);
    }
    case od::json_type::number:
      // Checked against the grammar, not converted: numbers beyond the
      // machine's ranges are still valid JSON.
      return validNumber(v.raw_json_token()) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    case od::json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return e;
      return is_null ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// A text value, or nullopt for any other kind (which is still checked).
simdjson::error_code textOrSkip(od::value v, size_t level, std::optional<std::string>& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type != od::json_type::string) {
    out.reset();
    return skip(v, level);
  }
  std::string_view s;
  if (auto e = v.get_string().get(s)) return e;
  out = std::string(s);
  return simdjson::SUCCESS;
}

// One server object, at level 3; fills endpoint and transport.
simdjson::error_code parseServer(od::object obj, DiscoveredServer& server) {
  constexpr size_t kLevel = 4;  // of the server's members
  config::EntryFields fields;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    od::value v;
    if (auto e = field.value().get(v)) return e;
    if (key == "url") {
      if (auto e = textOrSkip(v, kLevel, fields.url)) return e;
    } else if (key == "serverUrl") {
      if (auto e = textOrSkip(v, kLevel, fields.server_url)) return e;
    } else if (key == "command") {
      if (auto e = textOrSkip(v, kLevel, fields.command)) return e;
    } else if (key == "type") {
      if (auto e = textOrSkip(v, kLevel, fields.type)) return e;
    } else if (key == "args") {
      od::json_type t;
      if (auto e = v.type().get(t)) return e;
      fields.first_url_arg.reset();
      if (t != od::json_type::array) {
        if (auto e = skip(v, kLevel)) return e;
        continue;
      }
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto element : arr) {
        od::value item;
        if (auto e = element.get(item)) return e;
        std::optional<std::string> text;
        if (auto e = textOrSkip(item, kLevel + 1, text)) return e;
        if (!fields.first_url_arg && text && config::IsURLArgument(*text))
          fields.first_url_arg = std::move(text);
      }
    } else {
      if (auto e = skip(v, kLevel)) return e;
    }
  }
  config::Endpoint reached = config::EntryEndpoint(fields);
  server.endpoint = std::move(reached.endpoint);
  server.transport = std::move(reached.transport);
  return simdjson::SUCCESS;
}

// The servers of one server map (at level 2); nullopt when the value is not
// an object.
simdjson::error_code parseServerMap(od::value v, std::optional<std::vector<DiscoveredServer>>& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  out.reset();
  if (type != od::json_type::object) return skip(v, 2);
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  std::vector<DiscoveredServer> servers;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    od::value member;
    if (auto e = field.value().get(member)) return e;
    od::json_type member_type;
    if (auto e = member.type().get(member_type)) return e;
    if (member_type != od::json_type::object) {
      if (auto e = skip(member, 3)) return e;
      continue;
    }
    DiscoveredServer server;
    server.name = std::string(key);
    od::object server_obj;
    if (auto e = member.get_object().get(server_obj)) return e;
    if (auto e = parseServer(server_obj, server)) return e;
    servers.push_back(std::move(server));
  }
  out = std::move(servers);
  return simdjson::SUCCESS;
}

// The servers of the document in `data` after its first byte, which is
// free; the capacity must leave room for one more byte and the parser's
// padding. The document is parsed wrapped in "[" and "]", which makes
// anything after the top-level object fail.
Result<std::vector<DiscoveredServer>> parseDocument(std::string& data) {
  deep_check = {std::string_view(data).substr(1), std::nullopt};
  data[0] = '[';
  data.push_back(']');
  // The check of a deep container says what it found, and where.
  auto failure = [](simdjson::error_code e) {
    return deep_check.error ? *std::exchange(deep_check.error, std::nullopt) : jsonError(e);
  };
  thread_local od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(simdjson::padded_string_view(data.data(), data.size(), data.capacity())).get(doc))
    return Fail(failure(e));
  od::array top;
  if (auto e = doc.get_array().get(top)) return Fail(failure(e));
  // A key given twice counts by its last occurrence.
  std::array<std::optional<std::vector<DiscoveredServer>>, kServerKeys.size()> found;
  bool seen_root = false;
  for (auto element : top) {
    if (seen_root) return Fail(failure(simdjson::TRAILING_CONTENT));
    seen_root = true;
    od::value root_value;
    if (auto e = element.get(root_value)) return Fail(failure(e));
    od::object root;
    if (auto e = root_value.get_object().get(root)) return Fail(failure(e));
    for (auto field : root) {
      std::string_view key;
      if (auto e = rawOrUnescapedKey(field, key)) return Fail(failure(e));
      od::value v;
      if (auto e = field.value().get(v)) return Fail(failure(e));
      size_t slot = 0;
      while (slot < kServerKeys.size() && kServerKeys[slot] != key) ++slot;
      auto e = slot < kServerKeys.size() ? parseServerMap(v, found[slot]) : skip(v, 2);
      if (e) return Fail(failure(e));
    }
  }
  if (!seen_root) return Fail(failure(simdjson::EMPTY));
  for (auto& servers : found)
    if (servers && !servers->empty()) return std::move(*servers);
  return std::vector<DiscoveredServer>{};
}

constexpr size_t kSpare = 1 + simdjson::SIMDJSON_PADDING;

// The document in data after its free first byte, read in the dialect; a
// byte-order mark before it is read past, as the clients do.
Result<std::vector<DiscoveredServer>> parseIn(std::string& data, orvane::jsonc::Dialect dialect) {
  if (std::string_view(data).substr(1).starts_with(config::kByteOrderMark))
    data.replace(1, config::kByteOrderMark.size(), config::kByteOrderMark.size(), ' ');
  if (dialect == orvane::jsonc::Dialect::kCommented)
    TRY_CTX(orvane::jsonc::Strip(std::span<char>(data.data() + 1, data.size() - 1), kMaxDepth), "parsing config JSON");
  return TRY_CTX(parseDocument(data), "parsing config JSON");
}

}  // namespace

Result<std::vector<DiscoveredServer>> ParseConfigText(std::string_view text, orvane::jsonc::Dialect dialect) {
  std::string data;
  data.reserve(1 + text.size() + kSpare);
  data.push_back(' ');
  data.append(text);
  return parseIn(data, dialect);
}

Result<std::vector<DiscoveredServer>> ParseConfigFile(const std::string& path, orvane::jsonc::Dialect dialect) {
  std::string data = TRY_CTX(orvane::fsutil::ReadFile(path, kSpare, 1), "reading config file");
  return parseIn(data, dialect);
}

}  // namespace quillet::audit
