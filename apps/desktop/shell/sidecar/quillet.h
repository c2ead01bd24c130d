// Every quillet command line the desktop runs, each as a function that runs
// it (through RunQuillet, within the short runs' bounds) and returns what
// its output holds. Any thread; each waits for its run.
//
// The failures' texts are the page's: "Failed to run quillet whoami: ..."
// when quillet cannot be started, a text of the command's own when it exits
// with a status other than 0 (with what quillet wrote on standard error, or
// how it ended when that holds nothing), and the reader's message, with the words of
// the command, when its output is not what it prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/records/records.h"
#include "pkg/errors/errors.h"

namespace desktop::quillet {

using orvane::errors::Result;

// Sign-in: `whoami --json`, `auth start --json`, `auth poll --device-code
// CODE --json`, `auth exchange-link --json`, `logout`.
Result<records::WhoamiResult> Whoami();
Result<records::DeviceFlowInit> AuthStart();
Result<records::DeviceFlowPoll> AuthPoll(const std::string& device_code);
Result<records::ExchangeLink> ExchangeLink();
Result<void> Logout();

// The AI tools' files: the report of `config sync --json`, and
// `config CLIENT --install` and `config CLIENT --uninstall`, each as
// quillet's standard output. The client is passed on as it is: the caller
// checks it against the client table.
Result<records::SyncReport> ConfigSync();
Result<std::string> ConfigInstall(const std::string& client);
Result<std::string> ConfigUninstall(const std::string& client);

// The organisation's servers: `servers --json`, its one JSON value written
// compact (nesting deeper than the record readers take is refused).
Result<std::string> Servers();

// Statistics: `stats --json` and `usage --json --group-by GROUP`.
Result<records::StatsResult> Stats();
Result<records::UsageBreakdownResponse> Usage(const std::string& group);
// `stats --record`; a status other than 0 is written on standard error and
// is no failure.
Result<void> StatsRecord();

// `audit --json --report`, with the lines it writes on standard error
// ("Running audit with: PATH" first). No scan when quillet cannot be started
// or exits with a status other than 0; fails with the reader's error when
// its output is not a ScanResult, and with kRunEnded's when a bound ended it.
Result<std::optional<records::ScanResult>> AuditReport();

// The proxy port: `settings get --json`. Fails when quillet cannot be
// started, exits with a status other than 0, or prints no readable
// ProxySettings (a port outside 0..65535 or null included). Takes no lock.
Result<uint16_t> ProxyPort();
// `settings set proxy-port PORT`.
Result<void> SetProxyPort(uint16_t port);

// The command line of the long-lived proxy, `quillet serve`, for the
// quillet at `path`.
std::vector<std::string> ServeCommand(const std::string& path);

}  // namespace desktop::quillet
