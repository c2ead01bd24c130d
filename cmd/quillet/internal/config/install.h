// Writing the clients' MCP configuration files: installing a generated
// document, removing what quillet installed, and re-syncing every client of
// the settings' configured_clients. Claude Code's file is shared with the
// rest of Claude Code's state, so quillet merges into it member by member and
// keeps every other value exactly as it was written; every other client's
// file is quillet's alone and replaced whole. Files are written whole through
// a temporary file (mode 0644, missing directories 0755): a reader, or a
// second quillet writing at the same time, never sees a half-written file,
// and of two writers the later one wins. No state is kept between calls; any
// thread may call these functions, but the ones that print use the console.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quillet/internal/api/types.h"
#include "cmd/quillet/internal/config/config.h"
#include "pkg/errors/errors.h"
#include "pkg/jsonwriter/jsonwriter.h"

namespace quillet::config {

// Removes quillet's servers from the client's file: for claude-code through
// RemoveOrvaneFromSharedJSON, for the others by deleting the file (a missing
// file counts as deleted). Prints its success or info line. Fails for a
// client without a path.
orvane::errors::Result<void> UninstallConfig(const ClientInfo& client, const std::string& gateway);

// Drops from the mcpServers of Claude Code's shared file each server whose
// url points at a local proxy path (127.0.0.1 or localhost, with "/mcp/" or
// ending in "/mcp") or contains the gateway address, and rewrites the file
// with every other member kept. A missing file, or one without servers, is
// left alone with an info line.
orvane::errors::Result<void> RemoveOrvaneFromSharedJSON(const std::string& path, const std::string& gateway);

// Writes the generated document to the client's file (merged into it for
// claude-code) and prints the success line. Fails for a client without a path.
orvane::errors::Result<void> InstallConfig(const ClientInfo& client, std::string_view document);

// ComputeMergedJSON, then WriteConfigFile, then the success line.
orvane::errors::Result<void> MergeJSONConfig(const std::string& path, std::string_view document);

struct Merged {
  std::string bytes;   // the whole new file
  size_t servers = 0;  // the generated servers set into it
};

// The file at path with the generated document's mcpServers set over its own
// by name; servers of other names and every other member keep their values
// (numbers keep their exact text). Two-space indent, members of every object
// in ascending byte order, no final newline. A missing or empty file counts
// as {}; a file that is not a JSON object fails and is not touched.
orvane::errors::Result<Merged> ComputeMergedJSON(const std::string& path, std::string_view document);

// Writes the bytes to path whole, making the missing directories. When path
// is a symbolic link, its target is rewritten and the link stays.
orvane::errors::Result<void> WriteConfigFile(const std::string& path, std::string_view bytes);

// Writes the document (merged, for claude-code) only when the file's bytes
// differ from it; true when it wrote. Prints nothing.
orvane::errors::Result<bool> InstallConfigIfChanged(const ClientInfo& client, std::string_view document);

// One configured client after a sync.
struct SyncResult {
  std::string client;
  std::string path;  // "" for a key outside the client table
  bool changed = false;
  std::string error;  // the failed step's message; omitted from JSON when empty

  void WriteJSON(orvane::json::Writer& w) const;
};

// The document of `config sync --json`.
struct SyncReport {
  int64_t servers = 0;  // usable servers fetched; 0 when no client is configured
  std::vector<SyncResult> synced;

  void WriteJSON(orvane::json::Writer& w) const;
};

// Regenerates each client's document for the servers and writes it where it
// differs, in the order of keys. A client's failure is recorded in its result
// and never stops the others.
std::vector<SyncResult> SyncClients(std::span<const std::string> keys, std::span<const api::Server> servers);

// SyncClients for the settings' configured_clients and the user's usable
// servers, fetched once. With no configured client nothing is fetched and no
// sign-in is needed. Fails only before the per-client loop: settings,
// sign-in, fetching the servers ("fetch servers: ...").
orvane::errors::Result<SyncReport> SyncConfiguredClients(std::stop_token stop, const std::string& gateway,
                                                         const std::string& platform);

}  // namespace quillet::config
