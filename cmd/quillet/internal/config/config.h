// The nine AI tools ("clients") whose MCP configuration quillet writes: where
// each keeps its file, and the document that sends every usable server
// through the local gateway proxy on 127.0.0.1. Nothing here is cached: each
// call reads the environment and the settings file afresh. Any thread may
// call these functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/quillet/internal/api/types.h"
#include "pkg/errors/errors.h"

namespace quillet::config {

// A client key.
using ClientFormat = std::string_view;

inline constexpr ClientFormat kClaudeCode = "claude-code";
inline constexpr ClientFormat kClaudeDesktop = "claude-desktop";
inline constexpr ClientFormat kCursor = "cursor";
inline constexpr ClientFormat kWindsurf = "windsurf";
inline constexpr ClientFormat kVSCode = "vscode";
inline constexpr ClientFormat kCline = "cline";
inline constexpr ClientFormat kContinue = "continue";
inline constexpr ClientFormat kZed = "zed";
inline constexpr ClientFormat kAmazonQ = "amazon-q";

// The nine keys in the table's fixed order, the order of every scan and of
// every list of clients.
std::span<const ClientFormat> Clients();

// True for one of the nine keys.
bool IsKnownClient(std::string_view key);

// The nine keys in table order joined by ", ", for messages.
std::string SupportedClientsList();

// One row of the client table.
struct ClientInfo {
  std::string key;
  std::string display_name;
  // The client's configuration file; "" for a key outside the table, which
  // callers treat as a client without a file.
  std::string path;
};

// The key's row, its path resolved against the user's home directory and
// roaming application-data folder as they are now. For a key outside the
// table: the key as the display name and an empty path. Never fails.
ClientInfo GetClientInfo(std::string_view key);

// As GetClientInfo, with the two folders given: an empty home means that it
// could not be determined, an empty app_data that there is none. Paths that
// lack their folder name a path relative to the working directory, except
// vscode's and continue's, which keep a literal "~" in place of the home.
ClientInfo GetClientInfoFor(std::string_view key, std::string_view home, std::string_view app_data);

// "http://127.0.0.1:<port>" with the settings file's proxy port, or 7777
// when the settings cannot be loaded.
std::string LocalProxyURL();

// The client's MCP configuration document for the servers: a JSON object
// with the client's top-level key whose members, one per server name in
// ascending byte order, point at "<LocalProxyURL()>/<name>/mcp". A later
// server replaces an earlier one of the same name. Indented by two spaces,
// no final newline. Fails with "unsupported client format: <key>" for a key
// outside the table.
orvane::errors::Result<std::string> Generate(std::string_view key, std::span<const api::Server> servers);

}  // namespace quillet::config
