#include "cmd/quillet/internal/config/install.h"

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/api/api.h"
#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/settings/settings.h"
#include "pkg/filelock/filelock.h"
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
using orvane::fsutil::FileVersion;
using orvane::fsutil::MappedFile;
using orvane::strfmt::Sprintf;

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

bool isMissing(const Error& e) { return e.Is(orvane::errors::kNotExist); }

// How many times an edit is made again from the file as it is now when the
// client rewrote the file meanwhile.
constexpr int kTries = 5;

// A client's file as read: its bytes, a leading byte-order mark apart (it is
// kept in front of what is written), and the version that a write of it
// replaces.
struct ClientFile {
  std::optional<MappedFile> file;
  std::string_view mark;

  // Of no file when there is none.
  FileVersion Version() const { return file ? file->Version() : FileVersion{}; }
  bool Exists() const { return file.has_value(); }
  // What follows the mark; none when there is no file.
  std::optional<std::string_view> Text() const {
    if (!file) return std::nullopt;
    return file->Text().substr(mark.size());
  }
  // A file shortened in place while it was read is not what was read.
  bool Torn() const { return file && file->Truncated(); }
};

// Text()'s bytes as the checker reads them: from the file, so that a large
// file's mapped pages are read only where the edit looks.
class FileFeed : public jsonc::Feed {
 public:
  explicit FileFeed(const ClientFile& read) : read_(read) {}
  Result<size_t> Read(size_t offset, std::span<char> into) override {
    return read_.file->ReadAt(offset + read_.mark.size(), into);
  }

 private:
  const ClientFile& read_;
};

// The file's bytes; none when there is no file. Claude Code's file can be
// large, and is mapped rather than copied.
Result<ClientFile> readExisting(const std::string& path) {
  // Its digest is taken as the checker reads it through FileFeed.
  auto data = MappedFile::Open(path, orvane::fsutil::kMaxReadSize, MappedFile::Digesting::kAsRead);
  ClientFile read;
  if (!data) {
    if (isMissing(data.error())) return read;
    return Fail(Wrap(data.error(), Sprintf("read %s", path)));
  }
  if (data->Text().starts_with(kByteOrderMark)) read.mark = kByteOrderMark;
  read.file = std::move(*data);
  return read;
}

// Every write of a client's file: the mark and the pieces in order, over the
// file as read only; an existing file's owner and mode kept, a new one 0644
// less the umask.
Result<void> replaceFile(const ClientFile& read, const std::string& path, std::span<const std::string_view> pieces) {
  std::vector<std::string_view> all;
  all.reserve(pieces.size() + 1);
  if (!read.mark.empty()) all.push_back(read.mark);
  all.insert(all.end(), pieces.begin(), pieces.end());
  if (read.file) return orvane::fsutil::ReplaceFileIf(path, *read.file, all, kFileMode);
  return orvane::fsutil::ReplaceFileIf(path, read.Version(), all, kFileMode);
}

bool changedMeanwhile(const Error& e) { return e.Is(orvane::fsutil::kChanged); }

// Runs the edit on the client's file as it is now, again from the file as it
// is then while a write finds that someone else changed it meanwhile, up to
// kTries times; then fails, having written nothing.
template <class T>
Result<T> editFile(const ClientInfo& client, const std::function<Result<T>(const ClientFile&)>& edit) {
  for (int attempt = 1;; ++attempt) {
    ClientFile read = TRY(readExisting(client.path));
    auto done = read.Torn() ? Result<T>(Fail(Error(orvane::fsutil::kChanged, "shortened while read"))) : edit(read);
    if (done) return done;
    // A file rewritten in place while it was read may not parse: that is
    // the writer's doing, not the file's.
    if (!changedMeanwhile(done.error())) {
      auto now = orvane::fsutil::VersionOf(client.path);
      if (!now || *now == read.Version()) return done;
    }
    if (attempt == kTries)
      return Fail(Sprintf("%s changed while quillet was editing it, %d times in a row: %s or another program is "
                          "writing it; nothing was written, try again",
                          client.path, kTries, client.display_name));
  }
}

// Where quillet's writers of the client's file take turns: a lock file of
// quillet's own, ~/.quillet/locks/<key>.lock.
Result<orvane::filelock::FileLock> lockClient(const ClientInfo& client, bool say) {
  const std::string context = Sprintf("lock %s", client.path);
  const std::string settings_path = TRY_CTX(settings::Path(), context);
  const std::string dir = orvane::fsutil::Join({orvane::fsutil::Dir(settings_path), "locks"});
  const std::string path = orvane::fsutil::Join({dir, client.key + ".lock"});
  TRY_CTX(orvane::fsutil::MkdirAll(dir, 0700), context);
  TRY_CTX(orvane::fsutil::CheckOwnFile(path), context);
  auto lock = TRY_CTX(orvane::filelock::FileLock::Open(path), context);
  if (TRY_CTX(lock.TryLock(), context)) return lock;
  if (say) output::Dimmed("Waiting for another quillet that is writing %s…", client.path);
  TRY_CTX(lock.Lock({}, kClientLockWait),
          Sprintf("another quillet is writing %s (for longer than %d s)", client.path, kClientLockWait.count()));
  return lock;
}

// The client's file checked as the client reads it; a top-level value that
// is not an object fails too.
Result<jsonc::Document> parseFile(const ClientInfo& client, std::string_view text, const std::string& context,
                                  jsonc::Feed* feed = nullptr) {
  jsonc::Document doc =
      TRY_CTX(feed != nullptr ? jsonc::Parse(text, *feed, client.dialect) : jsonc::Parse(text, client.dialect), context);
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
                    const std::string& gateway, std::optional<int> proxy_port, jsonc::Feed* feed = nullptr) {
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
  jsonc::Document doc = TRY(parseFile(client, *text, context, feed));
  std::vector<jsonc::Member> existing = TRY_CTX(serverEntries(client, doc), context);
  const int port = proxy_port.value_or(ProxyPort());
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

// Writes what the merge changed: the document into a new file (with its
// directories), or the edited file; only over the file as read.
Result<void> writeMerge(const ClientInfo& client, const ClientFile& read, const Merge& m, std::string_view document) {
  if (m.create) {
    if (!read.Exists()) {
      std::string dir = orvane::fsutil::Dir(client.path);
      TRY_CTX(orvane::fsutil::MakeFoldersFor(client.path, kDirMode), Sprintf("create directory %s", dir));
    }
    TRY_CTX(replaceFile(read, client.path, std::span<const std::string_view>(&document, 1)), "write config");
  } else {
    TRY_CTX(replaceFile(read, client.path, m.patch->Pieces()), "write config");
  }
  return {};
}

// What installing did: whether it wrote, the servers it counts, and the
// generated names whose entries are not Orvane's.
struct Installed {
  bool changed = false;
  size_t servers = 0;
  std::vector<std::string> kept;
};

Result<Installed> install(const ClientInfo& client, std::string_view document, const std::string& gateway,
                          std::optional<int> port, bool say) {
  auto lock = TRY(lockClient(client, say));
  return editFile<Installed>(client, [&](const ClientFile& read) -> Result<Installed> {
    FileFeed feed(read);
    Merge m = TRY(merge(client, read.Text(), document, gateway, port, read.Exists() ? &feed : nullptr));
    Installed done{m.Changes(), m.servers, m.kept};
    if (done.changed) TRY(writeMerge(client, read, m, document));
    return done;
  });
}

// What uninstalling found, for its line.
enum class Removal { kNoFile, kNoEntries, kNoneOurs, kRemoved };

// Removes Orvane's entries from the file as read; `removed` counts them.
Result<Removal> removeOurs(const ClientInfo& client, const std::string& gateway, const ClientFile& read,
                           size_t& removed) {
  if (!read.Exists()) return Removal::kNoFile;
  const std::string_view text = *read.Text();
  if (text.empty()) return Removal::kNoEntries;
  const std::string context = Sprintf("parse %s", client.path);
  FileFeed feed(read);
  jsonc::Document doc = TRY(parseFile(client, text, context, &feed));
  const std::vector<jsonc::Member> entries = TRY_CTX(serverEntries(client, doc), context);
  if (entries.empty()) return Removal::kNoEntries;
  const int port = ProxyPort();
  std::vector<size_t> ours;
  for (size_t i = 0; i < entries.size(); ++i)
    if (IsOurs(entries[i].name, entryValue(doc, entries[i]), gateway, port)) ours.push_back(i);
  if (ours.empty()) return Removal::kNoneOurs;
  jsonc::Patch patch = TRY_CTX(jsonc::RemoveMembers(doc, client.top_level_key, ours, true), context);
  if (!patch.Empty())
    TRY_CTX(replaceFile(read, client.path, patch.Pieces()),
            client.key == kClaudeCode ? "write cleaned config" : "write config");
  removed = ours.size();
  return Removal::kRemoved;
}

}  // namespace

Result<void> UninstallConfig(const ClientInfo& client, const std::string& gateway) {
  if (client.path.empty()) return Fail(Sprintf("uninstall not supported for %s — remove manually", client.display_name));
  const std::string& path = client.path;
  // Claude Code's file is its own store; its lines count the servers.
  const bool shared = client.key == kClaudeCode;
  size_t removed = 0;
  auto lock = TRY(lockClient(client, true));
  const Removal done = TRY(editFile<Removal>(
      client, [&](const ClientFile& read) { return removeOurs(client, gateway, read, removed); }));
  switch (done) {
    case Removal::kNoFile:
      // A client's own file that is gone is as good as removed.
      if (shared) output::Info("No %s to clean — nothing to remove", path);
      else output::Success("Removed Orvane config at %s", path);
      break;
    case Removal::kNoEntries:
      output::Info("No %s entries in %s — nothing to remove", client.top_level_key, path);
      break;
    case Removal::kNoneOurs:
      output::Info("No Orvane entries in %s — nothing to remove", path);
      break;
    case Removal::kRemoved:
      if (shared) output::Success("Removed %d Orvane server(s) from %s", removed, path);
      else output::Success("Removed Orvane config at %s", path);
      break;
  }
  return {};
}

Result<void> InstallConfig(const ClientInfo& client, std::string_view document, const std::string& gateway) {
  if (client.path.empty())
    return Fail(Sprintf("auto-install not supported for %s — copy the config manually", client.display_name));
  const Installed done = TRY(install(client, document, gateway, std::nullopt, true));
  for (const std::string& name : done.kept)
    output::Warning("%q in %s is not an Orvane server; left as it is", name, client.path);
  if (!done.changed) {
    output::Dimmed("%s: already up to date", client.path);
    return {};
  }
  if (client.key == kClaudeCode)
    output::Success("Merged %d server(s) into %s", done.servers - done.kept.size(), client.path);
  else output::Success("Config written to %s", client.path);
  return {};
}

Result<bool> InstallConfigIfChanged(const ClientInfo& client, std::string_view document, const std::string& gateway,
                                    std::optional<int> proxy_port) {
  if (client.path.empty()) return Fail(Sprintf("auto-install not supported for %s", client.display_name));
  return TRY(install(client, document, gateway, proxy_port, false)).changed;
}

std::vector<SyncResult> SyncClients(std::span<const std::string> keys, std::span<const api::Server> servers,
                                    const std::string& gateway, std::optional<int> proxy_port) {
  std::vector<SyncResult> results;
  results.reserve(keys.size());
  for (const std::string& key : keys) {
    ClientInfo client = GetClientInfo(key);
    SyncResult& r = results.emplace_back(SyncResult{key, client.path, false, ""});
    auto document = Generate(key, servers, proxy_port);
    if (!document) {
      r.error = document.error().Message();
      continue;
    }
    auto changed = InstallConfigIfChanged(client, *document, gateway, proxy_port);
    if (changed) r.changed = *changed;
    else r.error = changed.error().Message();
  }
  return results;
}

Result<SyncReport> SyncConfiguredClients(std::stop_token stop, const std::string& gateway, const std::string& platform,
                                         std::optional<int> proxy_port) {
  settings::Settings s = TRY(settings::Load());
  if (s.configured_clients.empty()) return SyncReport{};
  auth::Credentials creds = TRY(auth::LoadValid(stop, platform));
  api::Client client(gateway, "", creds);
  client.StopOn(stop);
  std::vector<api::Server> servers = TRY_CTX(client.UsableServers(), "fetch servers");
  WarnUnwritableNames(servers);
  return SyncReport{static_cast<int64_t>(EntryNames(servers).size()), SyncClients(s.configured_clients, servers, gateway, proxy_port)};
}

}  // namespace quillet::config
