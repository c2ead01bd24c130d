#include "cmd/quillet/internal/config/install.h"

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/api/api.h"
#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/settings/settings.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jsonc/jsonc.h"
#include "pkg/jsonread/jsonread.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::config {
namespace {

namespace jsonc = orvane::jsonc;
using nlohmann::json;
using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::strfmt::Sprintf;

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

bool isMissing(const Error& e) { return e.Is(orvane::errors::kNotExist); }

// Every write of a client's file: the pieces in order, an existing file's
// owner and mode kept, a new one 0644 less the umask.
Result<void> replaceFile(const std::string& path, std::span<const std::string_view> pieces) {
  return orvane::fsutil::ReplaceFile(path, pieces, kFileMode);
}

// The file's bytes; none when there is no file. Claude Code's file can be
// large, and is mapped rather than copied.
Result<std::optional<orvane::fsutil::MappedFile>> readExisting(const std::string& path) {
  auto data = orvane::fsutil::MappedFile::Open(path);
  if (data) return std::optional<orvane::fsutil::MappedFile>(std::move(*data));
  if (isMissing(data.error())) return std::optional<orvane::fsutil::MappedFile>();
  return Fail(Wrap(data.error(), Sprintf("read %s", path)));
}

// The edit of a file is made from its bytes as read; a file shortened in
// place meanwhile is not what was read, and is left to its writer.
Result<void> checkUnchanged(const std::string& path, const std::optional<orvane::fsutil::MappedFile>& file) {
  if (file && file->Truncated()) return Fail(Sprintf("read %s: the file was shortened while it was read", path));
  return {};
}

std::optional<std::string_view> textOf(const std::optional<orvane::fsutil::MappedFile>& file) {
  if (!file) return std::nullopt;
  return file->Text();
}

// The client's file checked as the client reads it; a top-level value that
// is not an object fails too.
Result<jsonc::Document> parseFile(const ClientInfo& client, std::string_view text, const std::string& context) {
  jsonc::Document doc = TRY_CTX(jsonc::Parse(text, client.dialect), context);
  if (!doc.IsObject()) return Fail(Wrap(Error("not a JSON object"), context));
  return doc;
}

// The members of the file's server map; none when it has none.
Result<std::vector<jsonc::Member>> serverEntries(const ClientInfo& client, const jsonc::Document& doc) {
  const jsonc::Member* map = doc.Find(client.top_level_key);
  if (map == nullptr) return std::vector<jsonc::Member>{};
  return jsonc::Members(doc, map->value);
}

// An entry's value as parsed (null for one no parser takes, such as a number
// beyond the double range). The entries are small; the file is not parsed.
json entryValue(const jsonc::Document& doc, const jsonc::Member& m) {
  std::string_view text = doc.text.substr(m.value.begin, m.value.end - m.value.begin);
  json v;
  if (doc.dialect == jsonc::Dialect::kCommented) {
    auto strict = jsonc::StrictForm(text);
    if (strict) v = json::parse(*strict, nullptr, false);
  } else {
    v = json::parse(text, nullptr, false);
  }
  return v.is_discarded() ? json() : v;
}

// What installing a generated document makes of the client's file.
struct Merge {
  bool create = false;                  // no file, or an empty one: the document is written whole
  std::unique_ptr<std::string> pruned;  // the file without Orvane's entries that are no longer generated
  std::optional<jsonc::Patch> patch;    // otherwise the edit of the file (or of pruned)
  size_t servers = 0;                   // the generated entries, kept ones included
  std::vector<std::string> kept;        // generated names whose entry is not Orvane's

  bool Changes() const { return create || pruned || (patch && !patch->Empty()); }
};

// The generated entries are set by name where the file has none of that
// name, or an Orvane entry of another value. The patch refers to text (or to
// the pruned text).
Result<Merge> merge(const ClientInfo& client, std::optional<std::string_view> text, std::string_view document,
                    const std::string& gateway) {
  json generated = TRY_CTX(orvane::jsonread::Object(document), "parse generated config");
  auto entries = generated.find(client.top_level_key);
  if (entries == generated.end()) return Fail(Sprintf("generated config missing %s field", client.top_level_key));
  if (!entries->is_object())
    return Fail(Sprintf("generated config's %s field is not a JSON object", client.top_level_key));
  Merge m;
  m.servers = entries->size();
  if (!text || text->empty()) {
    m.create = true;
    return m;
  }
  const std::string context = Sprintf("parse existing %s", client.path);
  jsonc::Document doc = TRY(parseFile(client, *text, context));
  std::vector<jsonc::Member> existing = TRY_CTX(serverEntries(client, doc), context);
  const int port = ProxyPort();
  if (client.key != kClaudeCode) {
    // A client's own file holds Orvane's entries for exactly the servers
    // generated now, as when it was written whole. (Claude Code's keeps the
    // ones no longer offered.)
    std::vector<size_t> stale;
    for (size_t i = 0; i < existing.size(); ++i)
      if (!entries->contains(existing[i].name) && IsOurs(existing[i].name, entryValue(doc, existing[i]), gateway, port))
        stale.push_back(i);
    if (!stale.empty()) {
      jsonc::Patch removal = TRY_CTX(jsonc::RemoveMembers(doc, client.top_level_key, stale, false), context);
      m.pruned = std::make_unique<std::string>(removal.Text());
      doc = TRY(parseFile(client, *m.pruned, context));
      existing = TRY_CTX(serverEntries(client, doc), context);
    }
  }
  std::vector<jsonc::NewMember> set;
  for (const auto& [name, value] : entries->items()) {
    if (const jsonc::Member* e = jsonc::FindMember(existing, name)) {
      json current = entryValue(doc, *e);
      if (current == value) continue;
      if (!IsOurs(name, current, gateway, port)) {
        m.kept.push_back(name);
        continue;
      }
    }
    set.push_back({name, value});
  }
  m.patch = TRY_CTX(jsonc::SetMembers(doc, client.top_level_key, set), context);
  return m;
}

// The merge of the client's file as read; it points into the file's bytes.
Result<Merge> mergeFile(const ClientInfo& client, const std::optional<orvane::fsutil::MappedFile>& file,
                        std::string_view document, const std::string& gateway) {
  auto merged = merge(client, textOf(file), document, gateway);
  TRY(checkUnchanged(client.path, file));
  return merged;
}

// Writes what the merge changed: the document into a new file (with its
// directories), or the edited file.
Result<void> writeMerge(const ClientInfo& client, const Merge& m, std::string_view document) {
  if (m.create) {
    std::string dir = orvane::fsutil::Dir(client.path);
    TRY_CTX(orvane::fsutil::MakeFoldersFor(client.path, kDirMode), Sprintf("create directory %s", dir));
    TRY_CTX(replaceFile(client.path, std::span<const std::string_view>(&document, 1)), "write config");
  } else {
    TRY_CTX(replaceFile(client.path, m.patch->Pieces()), "write config");
  }
  return {};
}

}  // namespace

Result<void> UninstallConfig(const ClientInfo& client, const std::string& gateway) {
  if (client.path.empty()) return Fail(Sprintf("uninstall not supported for %s — remove manually", client.display_name));
  const std::string& path = client.path;
  // Claude Code's file is its own store; its lines count the servers.
  const bool shared = client.key == kClaudeCode;
  const std::optional<orvane::fsutil::MappedFile> file = TRY(readExisting(path));
  if (!file) {
    // A client's own file that is gone is as good as removed.
    if (shared) output::Info("No %s to clean — nothing to remove", path);
    else output::Success("Removed Orvane config at %s", path);
    return {};
  }
  const std::string no_entries = Sprintf("No %s entries in %s — nothing to remove", client.top_level_key, path);
  if (file->Text().empty()) {
    output::Info("%s", no_entries);
    return {};
  }
  const std::string context = Sprintf("parse %s", path);
  auto parsed = parseFile(client, file->Text(), context);
  TRY(checkUnchanged(path, file));
  jsonc::Document doc = TRY(std::move(parsed));
  const std::vector<jsonc::Member> entries = TRY_CTX(serverEntries(client, doc), context);
  if (entries.empty()) {
    output::Info("%s", no_entries);
    return {};
  }
  const int port = ProxyPort();
  std::vector<size_t> ours;
  for (size_t i = 0; i < entries.size(); ++i)
    if (IsOurs(entries[i].name, entryValue(doc, entries[i]), gateway, port)) ours.push_back(i);
  if (ours.empty()) {
    output::Info("No Orvane entries in %s — nothing to remove", path);
    return {};
  }
  jsonc::Patch patch = TRY_CTX(jsonc::RemoveMembers(doc, client.top_level_key, ours, true), context);
  if (!patch.Empty()) {
    TRY(checkUnchanged(path, file));
    TRY_CTX(replaceFile(path, patch.Pieces()), shared ? "write cleaned config" : "write config");
  }
  if (shared) output::Success("Removed %d Orvane server(s) from %s", ours.size(), path);
  else output::Success("Removed Orvane config at %s", path);
  return {};
}

Result<void> InstallConfig(const ClientInfo& client, std::string_view document, const std::string& gateway) {
  if (client.path.empty())
    return Fail(Sprintf("auto-install not supported for %s — copy the config manually", client.display_name));
  const std::optional<orvane::fsutil::MappedFile> file = TRY(readExisting(client.path));
  Merge m = TRY(mergeFile(client, file, document, gateway));
  for (const std::string& name : m.kept)
    output::Warning("%q in %s is not an Orvane server; left as it is", name, client.path);
  if (!m.Changes()) {
    output::Dimmed("%s: already up to date", client.path);
    return {};
  }
  TRY(writeMerge(client, m, document));
  if (client.key == kClaudeCode) output::Success("Merged %d server(s) into %s", m.servers - m.kept.size(), client.path);
  else output::Success("Config written to %s", client.path);
  return {};
}

Result<bool> InstallConfigIfChanged(const ClientInfo& client, std::string_view document, const std::string& gateway) {
  if (client.path.empty()) return Fail(Sprintf("auto-install not supported for %s", client.display_name));
  const std::optional<orvane::fsutil::MappedFile> file = TRY(readExisting(client.path));
  Merge m = TRY(mergeFile(client, file, document, gateway));
  if (!m.Changes()) return false;
  TRY(writeMerge(client, m, document));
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

std::vector<SyncResult> SyncClients(std::span<const std::string> keys, std::span<const api::Server> servers,
                                    const std::string& gateway) {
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
    auto changed = InstallConfigIfChanged(client, *document, gateway);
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
  WarnUnwritableNames(servers);
  return SyncReport{static_cast<int64_t>(EntryNames(servers).size()), SyncClients(s.configured_clients, servers, gateway)};
}

}  // namespace quillet::config
