#include "cmd/quillet/internal/config/install.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/api/api.h"
#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/settings/settings.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jsonread/jsonread.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::config {
namespace {

using nlohmann::json;
using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::strfmt::Sprintf;

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// True for a number of the JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The numbers of a JSON text as written, in order, and the text with each of
// them replaced by a 0 padded with blanks to its length. The parser then
// reads every number, however large or precise, and reports its errors at
// the same line and column as in the original text; a text that was not JSON
// is still not JSON.
struct MaskedNumbers {
  std::string text;
  std::vector<std::string> numbers;
};

MaskedNumbers maskNumbers(std::string_view original) {
  MaskedNumbers m{std::string(original), {}};
  std::string& t = m.text;
  for (size_t i = 0; i < t.size();) {
    char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
      ++i;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      size_t start = i;
      while (i < t.size() && std::string_view("0123456789+-.eE").find(t[i]) != std::string_view::npos) ++i;
      std::string_view number = std::string_view(t).substr(start, i - start);
      if (isJSONNumber(number)) {
        m.numbers.emplace_back(number);
        t.replace(start, number.size(), "0" + std::string(number.size() - 1, ' '));
      }
    } else {
      ++i;
    }
  }
  return m;
}

// Builds the tree of a masked text in which each number is the original's
// text, held as a binary value of those bytes, so that writing the tree back
// changes no number (12345678901234567890, 1.10, 1e400 and -0 included). The
// parser reports the numbers in the order they stand in the text.
class KeptNumberBuilder {
 public:
  explicit KeptNumberBuilder(const std::vector<std::string>& numbers) : numbers_(numbers) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t) { return putNumber(); }
  bool number_unsigned(json::number_unsigned_t) { return putNumber(); }
  bool number_float(json::number_float_t, const std::string&) { return putNumber(); }
  bool string(std::string& s) { return put(json(std::move(s))); }
  bool binary(json::binary_t&) { return false; }  // not in JSON text
  bool start_object(size_t) { return open(json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the part after the tag.
    std::string_view what = e.what();
    if (auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    error_ = what;
    return false;
  }

  json& Root() { return root_; }
  const std::string& ParseError() const { return error_; }

 private:
  bool putNumber() {
    if (next_ >= numbers_.size()) return false;
    const std::string& t = numbers_[next_++];
    return put(json::binary(json::binary_t::container_type(t.begin(), t.end())));
  }

  // Places a value in the open container (or as the root); returns where it went.
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_object()) {
      json& slot = top[key_];  // a repeated name keeps its last value
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const std::vector<std::string>& numbers_;
  size_t next_ = 0;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

// The text as one JSON object whose numbers keep their text.
Result<json> parseKeepingNumbers(std::string_view text) {
  MaskedNumbers masked = maskNumbers(text);
  KeptNumberBuilder builder(masked.numbers);
  bool ok = false;
  try {
    ok = json::sax_parse(masked.text, &builder);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  if (!ok) return Fail(builder.ParseError().empty() ? "invalid JSON" : builder.ParseError());
  if (!builder.Root().is_object()) return Fail("not a JSON object");
  return std::move(builder.Root());
}

void writeKeepingNumbers(orvane::json::Writer& w, const json& v) {
  if (v.is_binary()) {
    const auto& bytes = v.get_binary();
    w.RawNumber(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else if (v.is_object()) {
    w.BeginObject();
    for (const auto& [k, e] : v.items()) {
      w.Key(k);
      writeKeepingNumbers(w, e);
    }
    w.EndObject();
  } else if (v.is_array()) {
    w.BeginArray();
    for (const auto& e : v) writeKeepingNumbers(w, e);
    w.EndArray();
  } else {
    w.Value(v);
  }
}

// The document of a tree from parseKeepingNumbers: two-space indent, members
// in ascending byte order, no final newline.
Result<std::string> marshalKeepingNumbers(const json& v) {
  orvane::json::Writer w;
  writeKeepingNumbers(w, v);
  return std::move(w).Finish();
}

// A server entry that quillet wrote: its url reaches a local proxy path or
// the gateway.
bool isOrvaneServer(const json& entry, std::string_view gateway) {
  if (!entry.is_object()) return false;
  auto url_it = entry.find("url");
  if (url_it == entry.end() || !url_it->is_string()) return false;
  const std::string& url = url_it->get_ref<const std::string&>();
  if (url.empty()) return false;
  bool local = url.find("127.0.0.1") != std::string::npos || url.find("localhost") != std::string::npos;
  bool mcp_path = url.find("/mcp/") != std::string::npos || url.ends_with("/mcp");
  return (local && mcp_path) || (!gateway.empty() && url.find(gateway) != std::string::npos);
}

bool isMissing(const Error& e) { return e.Is(orvane::errors::kNotExist); }

}  // namespace

Result<void> UninstallConfig(const ClientInfo& client, const std::string& gateway) {
  if (client.path.empty()) return Fail(Sprintf("uninstall not supported for %s — remove manually", client.display_name));
  if (client.key == kClaudeCode) return RemoveOrvaneFromSharedJSON(client.path, gateway);
  if (auto removed = orvane::fsutil::Remove(client.path); !removed && !isMissing(removed.error()))
    return Fail(Wrap(removed.error(), Sprintf("remove %s", client.path)));
  output::Success("Removed Orvane config at %s", client.path);
  return {};
}

Result<void> RemoveOrvaneFromSharedJSON(const std::string& path, const std::string& gateway) {
  auto data = orvane::fsutil::ReadFile(path);
  if (!data) {
    if (isMissing(data.error())) {
      output::Info("No %s to clean — nothing to remove", path);
      return {};
    }
    return Fail(Wrap(data.error(), Sprintf("read %s", path)));
  }
  json doc = TRY_CTX(parseKeepingNumbers(*data), Sprintf("parse %s", path));
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object() || servers->empty()) {
    output::Info("No mcpServers entries in %s — nothing to remove", path);
    return {};
  }
  size_t removed = 0;
  for (auto it = servers->begin(); it != servers->end();) {
    if (isOrvaneServer(*it, gateway)) {
      it = servers->erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  std::string bytes = TRY_CTX(marshalKeepingNumbers(doc), "marshal cleaned config");
  const std::string_view cleaned[] = {bytes};
  TRY_CTX(orvane::fsutil::ReplaceFile(path, cleaned, kFileMode), "write cleaned config");
  output::Success("Removed %d Orvane server(s) from %s", removed, path);
  return {};
}

Result<void> InstallConfig(const ClientInfo& client, std::string_view document) {
  if (client.path.empty())
    return Fail(Sprintf("auto-install not supported for %s — copy the config manually", client.display_name));
  if (client.key == kClaudeCode) return MergeJSONConfig(client.path, document);
  TRY(WriteConfigFile(client.path, document));
  output::Success("Config written to %s", client.path);
  return {};
}

Result<void> MergeJSONConfig(const std::string& path, std::string_view document) {
  Merged merged = TRY(ComputeMergedJSON(path, document));
  TRY(WriteConfigFile(path, merged.bytes));
  output::Success("Merged %d server(s) into %s", merged.servers, path);
  return {};
}

Result<Merged> ComputeMergedJSON(const std::string& path, std::string_view document) {
  json generated = TRY_CTX(orvane::jsonread::Object(document), "parse generated config");
  auto generated_servers = generated.find("mcpServers");
  if (generated_servers == generated.end()) return Fail("generated config missing mcpServers field");
  if (!generated_servers->is_object()) return Fail("generated config's mcpServers field is not a JSON object");

  json existing = json::object();
  auto data = orvane::fsutil::ReadFile(path);
  if (!data && !isMissing(data.error())) return Fail(Wrap(data.error(), Sprintf("read %s", path)));
  if (data && !data->empty()) existing = TRY_CTX(parseKeepingNumbers(*data), Sprintf("parse existing %s", path));

  json& servers = existing["mcpServers"];
  if (!servers.is_object()) servers = json::object();
  for (auto& [name, entry] : generated_servers->items()) servers[name] = entry;

  std::string bytes = TRY_CTX(marshalKeepingNumbers(existing), "marshal merged config");
  return Merged{std::move(bytes), generated_servers->size()};
}

Result<void> WriteConfigFile(const std::string& path, std::string_view bytes) {
  std::string dir = orvane::fsutil::Dir(path);
  TRY_CTX(orvane::fsutil::MkdirAll(dir, kDirMode), Sprintf("create directory %s", dir));
  const std::string_view pieces[] = {bytes};
  TRY_CTX(orvane::fsutil::ReplaceFile(path, pieces, kFileMode), "write config");
  return {};
}

Result<bool> InstallConfigIfChanged(const ClientInfo& client, std::string_view document) {
  if (client.path.empty()) return Fail(Sprintf("auto-install not supported for %s", client.display_name));
  std::string bytes(document);
  if (client.key == kClaudeCode) bytes = TRY(ComputeMergedJSON(client.path, document)).bytes;
  if (auto current = orvane::fsutil::ReadFile(client.path); current && *current == bytes) return false;
  TRY(WriteConfigFile(client.path, bytes));
  return true;
}

void SyncResult::WriteJSON(orvane::json::Writer& w) const {
  w.BeginObject();
  w.Member("client", client);
  w.Member("path", path);
  w.Member("changed", changed);
  w.MemberIfSet("error", error);
  w.EndObject();
}

void SyncReport::WriteJSON(orvane::json::Writer& w) const {
  w.BeginObject();
  w.Member("servers", servers);
  orvane::json::MemberList(w, "synced", synced);
  w.EndObject();
}

std::vector<SyncResult> SyncClients(std::span<const std::string> keys, std::span<const api::Server> servers) {
  std::vector<SyncResult> results;
  results.reserve(keys.size());
  for (const std::string& key : keys) {
    ClientInfo client = GetClientInfo(key);
    SyncResult& r = results.emplace_back(SyncResult{key, client.path, false, ""});
    auto document = Generate(key, servers);
    if (!document) {
      r.error = document.error().Message();
      continue;
    }
    auto changed = InstallConfigIfChanged(client, *document);
    if (changed) r.changed = *changed;
    else r.error = changed.error().Message();
  }
  return results;
}

Result<SyncReport> SyncConfiguredClients(std::stop_token stop, const std::string& gateway,
                                         const std::string& platform) {
  settings::Settings s = TRY(settings::Load());
  if (s.configured_clients.empty()) return SyncReport{};
  auth::Credentials creds = TRY(auth::LoadValid(stop, platform));
  api::Client client(gateway, "", creds);
  client.StopOn(stop);
  std::vector<api::Server> servers = TRY_CTX(client.UsableServers(), "fetch servers");
  return SyncReport{static_cast<int64_t>(servers.size()), SyncClients(s.configured_clients, servers)};
}

}  // namespace quillet::config
