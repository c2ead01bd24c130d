/*
 * Takes stock of the MCP servers, plugins and skills set up on this machine. ScanAll has
 * ScanClient read each client's config file and mark its servers approved or unknown, adds the
 * extensions found under .claude in the home directory, and counts the lot into the summary.
 * Fingerprint and PrintTable only read the finished result and rely on those marks and counts
 * being set. Trouble with a file does not stop the scan: a config file that fails to parse leaves
 * its error on its client, and unreadable plugin or skill files are passed over.
 */
#include "cmd/quillet/internal/audit/audit.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/config/config.h"
#include "cmd/quillet/internal/output/output.h"
#include "pkg/digest/digest.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jsonread/jsonread.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::audit {
namespace {

using orvane::strfmt::Sprintf;

constexpr size_t kMaxDescription = 200;  // code points

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // With nothing but white space b is npos, and substr would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The first n code points of s (an invalid byte counts as one).
std::string_view firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    unsigned cp;
    size_t len = orvane::strfmt::DecodeUTF8(s, i, &cp);
    // An invalid byte has length 0; stepping over it as one keeps the loop moving.
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

// Gives one extension for each plugin key that has an install, described by the first install in
// its list. Whether it is enabled comes from settings.json, a separate file.
std::vector<DiscoveredExtension> detectPlugins(const std::string& claude_dir) {
  std::vector<DiscoveredExtension> out;
  auto installed = orvane::fsutil::ReadFile(orvane::fsutil::Join({claude_dir, "plugins", "installed_plugins.json"}));
  if (!installed) return out;
  // Read through jsonread, which refuses nesting beyond the bound.
  auto parsed = orvane::jsonread::Object(*installed);
  if (!parsed) return out;
  nlohmann::json& doc = *parsed;
  if (!doc.contains("plugins") || !doc["plugins"].is_object()) return out;
  // Every install must have the expected shape, or there are no plugins.
  for (const auto& [key, installs] : doc["plugins"].items()) {
    // The shapes are checked in a pass of their own, before any extension is built, so a bad entry
    // late in the file cannot leave a partial list.
    if (!installs.is_array()) return {};
    for (const auto& install : installs) {
      if (!install.is_object()) return {};
      for (const char* field : {"version", "installedAt"})
        if (install.contains(field) && !install[field].is_string() && !install[field].is_null()) return {};
    }
  }
  // Starts empty, so with settings.json missing or unreadable each plugin counts as not enabled.
  nlohmann::json enabled = nlohmann::json::object();
  if (auto settings = orvane::fsutil::ReadFile(orvane::fsutil::Join({claude_dir, "settings.json"}))) {
    auto parsed_settings = orvane::jsonread::Object(*settings);
    if (parsed_settings && parsed_settings->contains("enabledPlugins") && (*parsed_settings)["enabledPlugins"].is_object()) {
      enabled = (*parsed_settings)["enabledPlugins"];
      // A value that is not a bool makes the whole map unreadable.
      for (const auto& [k, v] : enabled.items())
        if (!v.is_boolean()) {
          // Replacing the map ends the validity of the iterators this loop runs on, so the break
          // must follow at once.
          enabled = nlohmann::json::object();
          break;
        }
    }
  }
  auto text = [](const nlohmann::json& install, const char* field) {
    return install.contains(field) && install[field].is_string() ? install[field].get<std::string>() : "";
  };
  for (const auto& [key, installs] : doc["plugins"].items()) {
    // An empty list passes the shape check, but installs[0] below needs an element.
    if (installs.empty()) continue;
    DiscoveredExtension ext;
    ext.client = std::string(config::kClaudeCode);
    ext.type = "plugin";
    // The last @ divides the key, so a name may hold one itself: "@acme/lint@main" gives
    // "@acme/lint" and "main". Without an @ the whole key is the name.
    size_t at = key.rfind('@');
    ext.name = at == std::string::npos ? key : key.substr(0, at);
    ext.marketplace = at == std::string::npos ? "" : key.substr(at + 1);
    ext.version = text(installs[0], "version");
    ext.installed_at = text(installs[0], "installedAt");
    // Looked up by the whole key, marketplace included. The check above left only booleans in the
    // map, so get cannot throw.
    ext.enabled = enabled.contains(key) && enabled[key].get<bool>();
    out.push_back(std::move(ext));
  }
  return out;
}

std::vector<DiscoveredExtension> detectSkills(const std::string& claude_dir) {
  std::vector<DiscoveredExtension> out;
  std::string skills = orvane::fsutil::Join({claude_dir, "skills"});
  DIR* dir = ::opendir(skills.c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // An entry counts as a skill only if a SKILL.md can be read inside it, which also passes over
    // plain files.
    auto text = orvane::fsutil::ReadFile(orvane::fsutil::Join({skills, name, "SKILL.md"}));
    if (!text) continue;
    DiscoveredExtension ext;
    ext.client = std::string(config::kClaudeCode);
    ext.type = "skill";
    // Copied, because the next readdir may overwrite the entry that name points into.
    ext.name = std::string(name);
    ext.enabled = true;
    ext.detail = FrontMatterDescription(*text);
    out.push_back(std::move(ext));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

// Gives the one-line description from a front matter block: "---", "description: Runs tests",
// "---" yields "Runs tests". Text that does not open with a "---" line gives an empty string.
std::string FrontMatterDescription(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.empty() || trim(lines[0]) != "---") return "";
  for (size_t i = 1; i < lines.size(); ++i) {
    // The closing fence ends the search, so a "description:" line in the body is not taken.
    if (trim(lines[i]) == "---") return "";
    // The line is not trimmed here, so an indented key, which belongs to some other key, does not
    // match.
    if (lines[i].starts_with("description:")) {
      // Trimmed before it is cut, so leading spaces do not use up the limit.
      return std::string(firstCodePoints(trim(lines[i].substr(std::string_view("description:").size())),
                                         kMaxDescription));
    }
  }
  return "";
}

std::vector<DiscoveredExtension> DetectExtensions(const std::string& claude_dir) {
  std::vector<DiscoveredExtension> out = detectPlugins(claude_dir);
  std::vector<DiscoveredExtension> skills = detectSkills(claude_dir);
  out.insert(out.end(), std::make_move_iterator(skills.begin()), std::make_move_iterator(skills.end()));
  // Puts plugins before skills, each by name. readdir promises no order and Fingerprint hashes the
  // extensions in sequence, so without the sort an unchanged machine could give different hashes.
  std::sort(out.begin(), out.end(), [](const DiscoveredExtension& a, const DiscoveredExtension& b) {
    return a.type != b.type ? a.type < b.type : a.name < b.name;
  });
  return out;
}

std::string ExpandHome(const std::string& path) {
  if (!path.starts_with("~")) return path;
  auto home = orvane::platform::HomeDir();
  return home ? *home + path.substr(1) : path;
}

std::string ShortenPath(const std::string& path) {
  auto home = orvane::platform::HomeDir();
  // An empty home would be found at position 0 and put a ~ before every path.
  if (!home || home->empty()) return path;
  size_t at = path.find(*home);
  if (at == std::string::npos) return path;
  return path.substr(0, at) + "~" + path.substr(at + home->size());
}

// Leaves the client field for ScanAll to set, since only a path is given here. config_path keeps
// the path as passed, with any ~ unexpanded.
ClientScanResult ScanClient(const std::string& path, const std::string& gateway, int proxy_port,
                            orvane::jsonc::Dialect dialect) {
  ClientScanResult result;
  result.config_path = path;
  if (path.empty()) return result;
  std::string expanded = ExpandHome(path);
  struct stat st;
  // Anything but "does not exist" counts as existing; a file that cannot be
  // read then reports why.
  result.exists = ::stat(expanded.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
  if (!result.exists) return result;
  auto servers = ParseConfigFile(expanded, dialect);
  if (!servers) {
    // exists stays true and servers stays empty, which is how PrintTable tells an unreadable file
    // from a missing one.
    result.parse_error = servers.error().Message();
    return result;
  }
  result.servers = std::move(*servers);
  for (auto& s : result.servers) {
    s.orvane_managed = config::IsOrvaneEndpoint(s.endpoint, gateway, proxy_port);
    s.status = s.orvane_managed ? "approved" : "unknown";
  }
  return result;
}

ScanResult ScanAll(const std::string& gateway) {
  ScanResult scan;
  scan.timestamp = orvane::timeutil::NowLocal();
  scan.hostname = orvane::platform::Hostname();
  // Read once, so that all clients are judged against the same port.
  const int port = config::ProxyPort();
  for (config::ClientFormat key : config::Clients()) {
    config::ClientInfo info = config::GetClientInfo(key);
    ClientScanResult client = ScanClient(info.path, gateway, port, info.dialect);
    client.client = info.key;
    scan.clients.push_back(std::move(client));
  }
  if (auto home = orvane::platform::HomeDir()) scan.extensions = DetectExtensions(orvane::fsutil::Join({*home, ".claude"}));

  ScanSummary& sum = scan.summary;
  sum.total_clients = static_cast<uint32_t>(scan.clients.size());
  for (const auto& c : scan.clients) {
    // Counts files that exist, including those that failed to parse, though these add no servers.
    sum.configured_count += c.exists ? 1 : 0;
    for (const auto& s : c.servers) {
      // Whatever is not approved counts as unknown, so the two counts always add up to the total.
      ++sum.total_servers;
      (s.status == "approved" ? sum.approved_servers : sum.unknown_servers)++;
    }
  }
  for (const auto& e : scan.extensions) {
    if (e.type == "plugin") ++sum.total_plugins;
    else if (e.type == "skill") ++sum.total_skills;
  }
  return scan;
}

std::string Fingerprint(const ScanResult& scan) {
  std::string text;
  for (const auto& c : scan.clients) {
    text += Sprintf("%s|%s|", c.client, c.config_path);
    std::vector<const DiscoveredServer*> servers;
    for (const auto& s : c.servers) servers.push_back(&s);
    // Sorting pointers leaves the scan untouched and makes the order of differently named servers
    // in a config file irrelevant; servers of the same name keep their file order.
    std::stable_sort(servers.begin(), servers.end(),
                     [](const DiscoveredServer* a, const DiscoveredServer* b) { return a->name < b->name; });
    for (const DiscoveredServer* s : servers)
      text += Sprintf("%s,%s,%s,%s,%t;", s->name, s->endpoint, s->transport, s->status, s->orvane_managed);
  }
  // Only the name goes in, so a new plugin version alone does not change the hash.
  for (const auto& e : scan.extensions) text += Sprintf("x:%s;", e.name);
  const ScanSummary& m = scan.summary;
  text += Sprintf("sum:%d,%d,%d,%d,%d,%d,%d", m.total_clients, m.configured_count, m.total_servers,
                  m.approved_servers, m.unknown_servers, m.total_plugins, m.total_skills);
  return orvane::digest::SHA256Hex(text);
}

// Each client ends in one of four ways: not configured, unreadable, without servers, or with a row
// for each server. Only the last is followed by a blank line.
void PrintTable(const ScanResult& scan) {
  output::Header("MCP Config Audit");
  output::Plain("");
  for (const auto& c : scan.clients) {
    std::string_view label = config::ShortName(c.client);
    if (!c.exists) {
      output::Dimmed("  %s — not configured", label);
      continue;
    }
    if (!c.parse_error.empty()) {
      output::Error("  %s (%s) — parse error: %s", label, ShortenPath(c.config_path), c.parse_error);
      continue;
    }
    output::Plain("  %s (%s)", label, ShortenPath(c.config_path));
    if (c.servers.empty()) {
      output::Dimmed("    (no servers configured)");
      continue;
    }
    for (const auto& s : c.servers) {
      bool approved = s.status == "approved";
      // Escaped before it is clipped, so the limit applies to the text as printed and the columns
      // stay in line.
      std::string endpoint = orvane::strfmt::Clip(orvane::strfmt::Escape(s.endpoint), 50);
      output::Plain("    %s %-20s %-50s %s", approved ? "✓" : "⚠", s.name, endpoint,
                    approved ? "approved" : "unknown");
    }
    output::Plain("");
  }
  const ScanSummary& sum = scan.summary;
  output::Plain("  Summary: %d servers found, %d approved, %d unknown", sum.total_servers, sum.approved_servers,
                sum.unknown_servers);
  // A file that could not be read may hold servers that its tool uses: the
  // counts above leave them out, and the summary says so.
  std::string unread;
  size_t unread_count = 0;
  for (const auto& c : scan.clients) {
    if (!c.exists || c.parse_error.empty()) continue;
    // The count also picks the separator: it is 0 for the first file, which gets no comma before
    // it.
    unread += (unread_count++ == 0 ? "" : ", ") + std::string(config::ShortName(c.client)) + " (" +
              ShortenPath(c.config_path) + ")";
  }
  if (unread_count > 0)
    output::Warning("%d config file(s) could not be read; their servers are not counted: %s", unread_count, unread);
  // Success needs at least one server, none unknown and no unread file. With no servers, or with
  // unread files and no unknown servers, neither line is printed.
  if (sum.unknown_servers > 0) output::Warning("%d unapproved MCP server(s) detected", sum.unknown_servers);
  else if (sum.total_servers > 0 && unread_count == 0) output::Success("All MCP servers are approved");
}

}  // namespace quillet::audit
