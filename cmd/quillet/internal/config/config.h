// The nine AI tools ("clients") whose MCP configuration quillet writes: where
// each keeps its file, and the document that sends every usable server
// through the local gateway proxy on 127.0.0.1. Nothing here is cached: each
// call reads the environment and the settings file afresh. Any thread may
// call these functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/api/types.h"
#include "pkg/contract/clients.h"
#include "pkg/errors/errors.h"
#include "pkg/jsonc/jsonc.h"

namespace quillet::config {

// The UTF-8 byte-order mark that editors on Windows may put at the start of
// a client's file; the clients read past it.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A client key.
using ClientFormat = std::string_view;

using orvane::contract::kAmazonQ;
using orvane::contract::kClaudeCode;
using orvane::contract::kClaudeDesktop;
using orvane::contract::kCline;
using orvane::contract::kContinue;
using orvane::contract::kCursor;
using orvane::contract::kVSCode;
using orvane::contract::kWindsurf;
using orvane::contract::kZed;

// The nine keys in the table's fixed order, the order of every scan and of
// every list of clients.
std::span<const ClientFormat> Clients();

// True for one of the nine keys.
bool IsKnownClient(std::string_view key);

// The key's short name, as the audit's table labels it ("VS Code", "Amazon
// Q"); the key itself for a key outside the table.
std::string_view ShortName(std::string_view key);

// The nine keys in table order joined by ", ", for messages.
std::string SupportedClientsList();

// One row of the client table.
struct ClientInfo {
  std::string key;
  std::string display_name;
  // The client's configuration file; "" for a key outside the table, which
  // callers treat as a client without a file.
  std::string path;
  // The member of the file that maps server names to entries.
  std::string top_level_key;
  // How the client reads its file: Cursor, VS Code and Zed allow comments
  // and trailing commas.
  orvane::jsonc::Dialect dialect = orvane::jsonc::Dialect::kStrict;
};

// The key's row, its path resolved against the user's home directory and
// roaming application-data folder as they are now. For a key outside the
// table: the key as the display name and an empty path. Never fails.
ClientInfo GetClientInfo(std::string_view key);

// As GetClientInfo, with the two folders given: an empty home means that it
// could not be determined, an empty app_data that there is none. Paths that
// lack their folder name a path relative to the working directory, except
// continue's, which keeps a literal "~" in place of the home.
ClientInfo GetClientInfoFor(std::string_view key, std::string_view home, std::string_view app_data);

// The settings file's proxy port, or 7777 when the settings cannot be loaded.
int ProxyPort();

// "http://127.0.0.1:<port>" with ProxyPort().
std::string LocalProxyURL();

// Whether a registry name can stand for a server in a client's file: any
// name but "", "." and "..", which cannot be a segment of the server's URL
// path of their own, and a name that holds a control or a bidirectional
// control (strfmt::IsControl), which every tool that lists its servers would
// print as it is.
bool IsWritableName(std::string_view name);

// "<base>/<name>/mcp", the name percent-encoded as one path segment where
// it holds what a segment cannot; a name that needs no encoding is
// inserted as it is.
std::string ServerEndpoint(std::string_view base, std::string_view name);

// Prints a warning naming each server whose name is not IsWritableName,
// which Generate leaves out of every document. For the commands that
// generate documents, once per list of servers.
void WarnUnwritableNames(std::span<const api::Server> servers);

// The client's MCP configuration document for the servers: a JSON object
// with the client's top-level key whose members, one per server name in
// ascending byte order, point at ServerEndpoint(LocalProxyURL(), name), or
// at the proxy on proxy_port when one is given. A
// later server replaces an earlier one of the same name; a server whose
// name is not IsWritableName is left out. Indented by two spaces, no final
// newline. Fails with "unsupported client format: <key>" for a key outside
// the table.
orvane::errors::Result<std::string> Generate(std::string_view key, std::span<const api::Server> servers,
                                             std::optional<int> proxy_port = std::nullopt);

// The names of the entries Generate writes for these servers: each
// IsWritableName name once, in ascending byte order. Its size is the count
// of servers a document holds.
std::vector<std::string_view> EntryNames(std::span<const api::Server> servers);

// What a server entry names: its `url`, `serverUrl`, `command` and `type`
// texts and the first text of its `args` that IsURLArgument.
struct EntryFields {
  std::optional<std::string> url, server_url, command, type, first_url_arg;
};

// An argument that begins with "https://" or "http://".
inline bool IsURLArgument(std::string_view arg) { return arg.starts_with("https://") || arg.starts_with("http://"); }

// Where an entry reaches and over what: the url, else the serverUrl, else
// for a command (transport "stdio") its first URL argument or the command
// itself; the transport is otherwise the entry's type, or "http" when there
// is an endpoint, or "unknown".
struct Endpoint {
  std::string endpoint;
  std::string transport;
};
Endpoint EntryEndpoint(const EntryFields& entry);

// The fields of a parsed entry; none for a value that is not an object.
EntryFields FieldsOf(const nlohmann::json& entry);

// The endpoint is this machine's proxy: http on 127.0.0.1, localhost or ::1
// at proxy_port, with a path that holds "/mcp/" or ends in "/mcp".
bool IsOrvaneSidecar(const std::string& endpoint, int proxy_port);

// The endpoint is Orvane's: the proxy at proxy_port, or under the gateway's
// "/mcp/" or "/api/" paths, or below the gateway ending in "/mcp". The one
// rule of what is ours: the audit approves these endpoints, and install,
// sync and uninstall change only the entries that reach them.
bool IsOrvaneEndpoint(const std::string& endpoint, const std::string& gateway, int proxy_port);

// A parsed entry of a server map, under the member name `name`, that
// quillet wrote: its endpoint is Orvane's, or it is the URL generated for
// that name at another proxy port (ServerEndpoint("http://127.0.0.1:<port>",
// name), or the name unencoded as earlier versions wrote it), written before
// the port was changed. Install, sync and uninstall change
// only these entries.
bool IsOurs(std::string_view name, const nlohmann::json& entry, const std::string& gateway, int proxy_port);

}  // namespace quillet::config
