/*
 * Turns a list of servers into the configuration document of one AI client, and resolves where
 * that client keeps its file. What differs between clients sits in one constant table, whose rows
 * hold the folder, the file, the top-level member and a function that shapes a single entry, so
 * the rest needs no branch for a particular client. Generation picks the proxy's base URL, filters
 * and sorts the server names, builds a URL from each and hands it to the row's function.
 */
#include "cmd/quillet/internal/config/config.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/settings/settings.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/url/url.h"

namespace quillet::config {
namespace {

using nlohmann::json;
using orvane::errors::Result;
using orvane::strfmt::Sprintf;

// The folder a configuration path lies in.
enum class Folder {
  kHome,         // the home directory; relative to the working directory without one
  kHomeOrTilde,  // the home directory; a literal "~" without one
  kAppData,      // the roaming application-data folder; relative without one
};

// Makes a server's entry from its URL.
using EntryFn = json (*)(const std::string& url);

using orvane::jsonc::Dialect;

struct Client {
  ClientFormat key;
  std::string_view display_name;
  std::string_view short_name;  // the audit table's label
  Folder folder;
  std::string_view file;  // below the folder
  std::string_view top_level_key;
  EntryFn entry;
  Dialect dialect = Dialect::kStrict;
};

// The JSON library keeps an object's members sorted by key, so the order of assignments in these
// functions does not affect the document.
json typedURL(std::string_view type, const std::string& url) {
  json e = json::object();
  e["type"] = type;
  e["url"] = url;
  return e;
}

json httpEntry(const std::string& url) { return typedURL("http", url); }
json streamableHttpEntry(const std::string& url) { return typedURL("streamableHttp", url); }

// Clients that speak only stdio reach the proxy through the mcp-remote bridge.
json mcpRemoteEntry(const std::string& url) {
  json e = json::object();
  // The -y answers npx's question whether to install the package, which nobody could answer when a
  // client starts the command in the background.
  e["args"] = json::array({"-y", "mcp-remote", url});
  e["command"] = "npx";
  return e;
}

json windsurfEntry(const std::string& url) {
  json e = json::object();
  e["serverUrl"] = url;
  return e;
}

// Cline reads an entry with a URL and no type as the older SSE transport.
json clineEntry(const std::string& url) {
  json e = json::object();
  e["alwaysAllow"] = json::array();
  e["disabled"] = false;
  e["type"] = "streamableHttp";
  e["url"] = url;
  return e;
}

json zedEntry(const std::string& url) {
  // Builds on the bridge's entry, so a change to mcpRemoteEntry alters both Claude Desktop's and
  // Zed's documents.
  json e = mcpRemoteEntry(url);
  e["env"] = json::object();
  e["source"] = "custom";
  return e;
}

// A new client needs a row here and its key at the same position in the contract's list. Rows that
// name no dialect are strict.
constexpr std::array<Client, 9> kClients = {{
    {kClaudeCode, "Claude Code", "Claude Code", Folder::kHome, ".claude.json", "mcpServers", httpEntry},
    {kClaudeDesktop, "Claude Desktop", "Claude Desktop", Folder::kAppData, "Claude/claude_desktop_config.json", "mcpServers",
     mcpRemoteEntry},
    {kCursor, "Cursor", "Cursor", Folder::kHome, ".cursor/mcp.json", "mcpServers", streamableHttpEntry, Dialect::kCommented},
    {kWindsurf, "Windsurf", "Windsurf", Folder::kHome, ".codeium/windsurf/mcp_config.json", "mcpServers", windsurfEntry},
    {kVSCode, "VS Code / GitHub Copilot", "VS Code", Folder::kAppData, "Code/User/mcp.json", "servers", httpEntry,
     Dialect::kCommented},
    {kCline, "Cline", "Cline", Folder::kAppData,
     "Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json", "mcpServers", clineEntry},
    // Continue takes these files in the other tools' format, where only
    // "http" is streamable HTTP.
    {kContinue, "Continue", "Continue", Folder::kHomeOrTilde, ".continue/mcpServers/quillet.json", "mcpServers",
     httpEntry},
    {kZed, "Zed", "Zed", Folder::kHome, ".config/zed/settings.json", "context_servers", zedEntry, Dialect::kCommented},
    {kAmazonQ, "Amazon Q Developer", "Amazon Q", Folder::kHome, ".aws/amazonq/mcp.json", "mcpServers", httpEntry},
}};

// The table's rows are the declared keys, in their order.
constexpr const auto& kKeys = orvane::contract::kClients;
// Stops the build when table and key list drift apart. The sizes are compared first, so the loop's
// index is valid in both.
static_assert([] {
  if (kClients.size() != kKeys.size()) return false;
  for (size_t i = 0; i < kKeys.size(); ++i)
    if (kClients[i].key != kKeys[i]) return false;
  return true;
}());

// The match is exact, including case. The pointer leads into the constant table, so it stays valid
// for the whole run.
const Client* find(std::string_view key) {
  auto it = std::ranges::find(kClients, key, &Client::key);
  return it == kClients.end() ? nullptr : &*it;
}

// The result may be a view of an argument, so it must be used while home and app_data still exist.
std::string_view folderPath(Folder folder, std::string_view home, std::string_view app_data) {
  switch (folder) {
    case Folder::kHome:
      return home;
    case Folder::kHomeOrTilde:
      return home.empty() ? "~" : home;
    case Folder::kAppData:
      return app_data;
  }
  return {};
}

}  // namespace

std::span<const ClientFormat> Clients() { return kKeys; }

bool IsKnownClient(std::string_view key) { return find(key) != nullptr; }

std::string_view ShortName(std::string_view key) {
  const Client* c = find(key);
  // For an unknown key the result is the caller's own text and lives no longer than that.
  return c == nullptr ? key : c->short_name;
}

std::string SupportedClientsList() {
  std::string list;
  for (ClientFormat key : kKeys) {
    if (!list.empty()) list += ", ";
    list += key;
  }
  return list;
}

ClientInfo GetClientInfoFor(std::string_view key, std::string_view home, std::string_view app_data) {
  const Client* c = find(key);
  if (c == nullptr) return {std::string(key), std::string(key), "", "", Dialect::kStrict};
  // Join leaves out an empty folder: "" and ".cursor/mcp.json" give ".cursor/mcp.json", not a path
  // from the filesystem's root.
  return {std::string(c->key), std::string(c->display_name),
          orvane::fsutil::Join({folderPath(c->folder, home, app_data), c->file}), std::string(c->top_level_key),
          c->dialect};
}

ClientInfo GetClientInfo(std::string_view key) {
  auto home = orvane::platform::HomeDir();
  return GetClientInfoFor(key, home ? *home : "", orvane::platform::RoamingAppDataDir());
}

int ProxyPort() {
  auto s = settings::Load();
  return s ? s->proxy_port : settings::kDefaultProxyPort;
}

std::string LocalProxyURL() {
  // ProxyURL belongs to Settings, so a default object with only the port filled in serves to form
  // the URL.
  settings::Settings s;
  s.proxy_port = ProxyPort();
  return s.ProxyURL();
}

bool IsWritableName(std::string_view name) {
  // Encoding cannot rescue "." and "..", because URL parsers resolve them as steps in the path
  // even when percent-encoded. Three dots are an ordinary name.
  return !name.empty() && name != "." && name != ".." && !orvane::strfmt::HoldsControl(name);
}

std::string ServerEndpoint(std::string_view base, std::string_view name) {
  return Sprintf("%s/%s/mcp", base, orvane::url::EscapePathSegment(name));
}

// Names are not deduplicated here, so two servers with the same unusable name give two warnings.
void WarnUnwritableNames(std::span<const api::Server> servers) {
  for (const auto& s : servers)
    if (!IsWritableName(s.name))
      output::Warning("MCP server %q left out of the client configuration: its name cannot be part of a URL", s.name);
}

// The views point into the servers' names, so the list must outlive the result and stay unchanged.
std::vector<std::string_view> EntryNames(std::span<const api::Server> servers) {
  std::vector<std::string_view> names;
  names.reserve(servers.size());
  for (const auto& s : servers)
    if (IsWritableName(s.name)) names.push_back(s.name);
  // unique drops only neighbouring duplicates, so sorting must come first: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::string> Generate(std::string_view key, std::span<const api::Server> servers, std::optional<int> proxy_port) {
  const Client* c = find(key);
  if (c == nullptr) return orvane::errors::Fail(Sprintf("unsupported client format: %s", key));
  // Read at each generation, so the document follows the settings file as it
  // is now.
  std::string base = LocalProxyURL();
  // A given port replaces the one from the settings for this document only; nothing is written
  // back.
  if (proxy_port) {
    settings::Settings at;
    at.proxy_port = *proxy_port;
    base = at.ProxyURL();
  }
  // Starts as an object because a default value would be null, and with no servers the document
  // would then hold null instead of {}.
  json entries = json::object();
  // An entry depends on the server's name alone, so it makes no difference which of several
  // servers with one name is kept.
  for (std::string_view name : EntryNames(servers)) entries[std::string(name)] = c->entry(ServerEndpoint(base, name));
  json doc = json::object();
  doc[std::string(c->top_level_key)] = std::move(entries);
  return TRY_CTX(orvane::json::Marshal(doc), "marshal JSON");
}

}  // namespace quillet::config
