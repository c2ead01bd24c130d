// The audit of the machine's MCP set-up: which servers the nine AI tools are
// configured to use, which of them are approved (reached through the local
// gateway proxy or the gateway), and Claude Code's plugins and skills.
// ScanAll shares nothing and may run on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/contract/records.h"
#include "pkg/errors/errors.h"
#include "pkg/jsonc/jsonc.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/timeutil/timeutil.h"

namespace quillet::audit {

// The records of a scan, as the desktop and its page read them.
using orvane::contract::ClientScanResult;
using orvane::contract::DiscoveredExtension;  // client always "claude-code", type "plugin" or "skill"
using orvane::contract::DiscoveredServer;     // status "approved" or "unknown"
using orvane::contract::ScanSummary;

// The scan as quillet keeps it; it prints as orvane::contract::ScanResult.
struct ScanResult {
  orvane::timeutil::Time timestamp;  // when the scan began, in local time
  std::string hostname;
  std::vector<ClientScanResult> clients;       // the nine, in table order
  std::vector<DiscoveredExtension> extensions;  // omitted when empty
  ScanSummary summary;
  void WriteJSON(orvane::json::Writer& w) const;
};

// Scans the nine clients' files and Claude Code's extensions. Never fails: a
// file that cannot be read or parsed is reported in its client's parse_error.
ScanResult ScanAll(const std::string& gateway);

// One client's file (the caller sets `client`), read in the client's
// dialect; the proxy port is the one the approval rule (config's
// IsOrvaneEndpoint) compares with.
ClientScanResult ScanClient(const std::string& path, const std::string& gateway, int proxy_port,
                            orvane::jsonc::Dialect dialect = orvane::jsonc::Dialect::kStrict);

// The servers of one MCP configuration file, with name, endpoint and
// transport; fails with "reading config file: ..." or "parsing config JSON: ...".
orvane::errors::Result<std::vector<DiscoveredServer>> ParseConfigFile(
    const std::string& path, orvane::jsonc::Dialect dialect = orvane::jsonc::Dialect::kStrict);
// The same for a document already in memory.
orvane::errors::Result<std::vector<DiscoveredServer>> ParseConfigText(
    std::string_view text, orvane::jsonc::Dialect dialect = orvane::jsonc::Dialect::kStrict);

// Claude Code's plugins and skills under its directory (~/.claude), sorted by
// type, then name.
std::vector<DiscoveredExtension> DetectExtensions(const std::string& claude_dir);
// The description in a SKILL.md text's front matter; "" when it has none.
std::string FrontMatterDescription(std::string_view text);

// The path with a leading "~" replaced by the home directory, when known.
std::string ExpandHome(const std::string& path);
// The path with the first occurrence of the home directory replaced by "~".
std::string ShortenPath(const std::string& path);

// The change fingerprint: the lower-case hex SHA-256 of the scan's clients,
// servers (by name), extension names and counts.
std::string Fingerprint(const ScanResult& scan);

// Prints the scan as the audit table through the console printer.
void PrintTable(const ScanResult& scan);

}  // namespace quillet::audit
