// Writing the clients' MCP configuration files: installing a generated
// document, removing what quillet installed, and re-syncing every client of
// the settings' configured_clients. A client's file is edited, not replaced:
// only the entries that are Orvane's (IsOurs) are set or removed in its
// server map, by splicing them into the file's text; every other byte of the
// file (the user's servers, other settings, comments, layout) stays as it
// was. A file the client could not read itself is refused and left alone. A
// missing file is created holding the generated document (missing
// directories 0755). A byte-order mark at the start of a file is read past
// and kept. Files are written whole through a temporary file, so that a
// reader never sees a half-written file, and only over the file as it was
// read: when the client (or anyone) changed it meanwhile, the edit is made
// again from the file as it is then, and after a few such tries the command
// fails, naming the file, with nothing written. quillet's own writers of one
// client's file take turns, holding ~/.quillet/locks/<key>.lock; one waits
// up to kClientLockWait for another, then fails. No state is kept between
// calls; any thread may call these functions, but the ones that print use
// the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quillet/internal/api/types.h"
#include "cmd/quillet/internal/config/config.h"
#include "pkg/contract/records.h"
#include "pkg/errors/errors.h"
#include "pkg/jsonwriter/jsonwriter.h"

namespace quillet::config {

// How long a writer of a client's file waits for another quillet writing it.
inline constexpr std::chrono::seconds kClientLockWait{10};

// Removes the client's entries that are Orvane's (for the gateway) and keeps
// the file and everything else in it; a server map emptied so, beside other
// members of the file, goes too. Prints its success or info line. Fails for
// a client without a path and for a file the client could not read.
orvane::errors::Result<void> UninstallConfig(const ClientInfo& client, const std::string& gateway);

// Sets the generated document's entries in the client's file by name, and
// prints the success line (and, when another quillet holds the file's lock,
// a line that it waits). A member of the same name that is not Orvane's is
// left as it is, with a warning. Orvane's entries for servers that are not
// generated stay in Claude Code's file and go from the other clients' files.
// Fails for a client without a path.
orvane::errors::Result<void> InstallConfig(const ClientInfo& client, std::string_view document,
                                           const std::string& gateway);

// As InstallConfig, printing nothing, and writing only when an entry's value
// (compared as parsed, not as written) differs from the generated one; true
// when it wrote. The proxy port is the one the document was generated for
// (the settings' when none is given).
orvane::errors::Result<bool> InstallConfigIfChanged(const ClientInfo& client, std::string_view document,
                                                    const std::string& gateway,
                                                    std::optional<int> proxy_port = std::nullopt);

// One configured client after a sync (error: the failed step's message,
// omitted from JSON when empty), and the document of `config sync --json`.
using orvane::contract::SyncReport;
using orvane::contract::SyncResult;

// Regenerates each client's document for the servers, pointing at the proxy
// on proxy_port (the settings' when none is given), and writes it where it
// differs, in the order of keys. A client's failure is recorded in its result
// and never stops the others.
std::vector<SyncResult> SyncClients(std::span<const std::string> keys, std::span<const api::Server> servers,
                                    const std::string& gateway, std::optional<int> proxy_port = std::nullopt);

// SyncClients for the settings' configured_clients and the user's usable
// servers, fetched once, with WarnUnwritableNames. With no configured client nothing is fetched and no
// sign-in is needed. Fails only before the per-client loop: settings,
// sign-in, fetching the servers ("fetch servers: ...").
orvane::errors::Result<SyncReport> SyncConfiguredClients(std::stop_token stop, const std::string& gateway,
                                                         const std::string& platform,
                                                         std::optional<int> proxy_port = std::nullopt);

}  // namespace quillet::config
