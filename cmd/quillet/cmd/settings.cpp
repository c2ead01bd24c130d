/*
 * Provides the `settings get` and `settings set` commands, which read and change quillet's stored
 * settings. Reading prints either the whole settings document as JSON or just the proxy port as
 * text. Setting checks the key and the value first, and only then takes the settings lock, loads
 * the settings afresh, changes the one field and saves, so rejected input never reaches the store.
 */
#include <algorithm>
#include <charconv>
#include <climits>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/settings/settings.h"

namespace quillet::cmd {
namespace {

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;

// A port as typed: decimal digits and nothing else (no blank, no sign, no
// text after them); ULLONG_MAX for more digits than any number holds.
Result<unsigned long long> portNumber(std::string_view text) {
  // all_of holds for an empty range, so empty text needs its own test.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return Fail(orvane::strfmt::Sprintf("%q is not a run of decimal digits", text));
  unsigned long long n = 0;
  // With only digits left, overflow is the one way this can fail: 99999999999999999999 is above
  // 18446744073709551615 and becomes ULLONG_MAX, while 0080 parses as 80.
  if (std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc()) n = ULLONG_MAX;
  return n;
}

Result<void> runGet(cli::Command&, const std::vector<std::string>&) {
  auto s = settings::Load();
  if (!s) return Fail(Wrap(s.error(), "load settings"));
  if (output::IsJSON()) {
    auto doc = orvane::json::Marshal(*s);
    if (!doc) return Fail(Wrap(doc.error(), "marshal"));
    output::WriteOut(*doc + "\n");
    return {};
  }
  output::Plain("proxy_port: %d", s->proxy_port);
  return {};
}

Result<void> runSet(cli::Command&, const std::vector<std::string>& args) {
  auto s = settings::Load();
  if (!s) return Fail(Wrap(s.error(), "load settings"));
  // Both indexes exist because the command is registered with ArgRule::Exactly(2).
  const std::string& key = args[0];
  const std::string& value = args[1];
  if (key != "proxy-port") return Fail("unknown key: " + key);
  auto port = portNumber(value);
  if (!port) return Fail(Wrap(port.error(), "proxy-port must be an integer"));
  if (*port < 1 || *port > 65535) {
    std::string shown = *port == ULLONG_MAX ? value : std::to_string(*port);  // digits too many for a number
    return Fail("proxy-port must be in [1, 65535], got " + shown);
  }
  // Loaded again under the lock, so that a change another process made
  // meanwhile is kept.
  auto store = [&]() -> Result<void> {
    s = settings::Load();
    if (!s) return Fail(Wrap(s.error(), "load settings"));
    // The range check has already limited the value to 1..65535, so the cast loses nothing.
    s->proxy_port = static_cast<int>(*port);
    if (auto saved = settings::Save(*s); !saved) return Fail(Wrap(saved.error(), "save settings"));
    return {};
  };
  // TRY returns early on failure, so the success line is printed only when the locked update
  // reported no error.
  TRY(settings::Locked(store));
  output::Success("Updated %s = %s", key, value);
  return {};
}

}  // namespace

void AddSettingsCommands(cli::Command& root) {
  cli::Command& group = root.Add("settings", "Read or modify quillet settings (~/.quillet/settings.yaml)");
  group.Add("get", "Print current settings").Run(runGet);
  group.Add("set", "Update a settings field")
      .Long("Update a single settings field. Currently supported keys:\n\n"
            "  proxy-port    Port the quillet serve sidecar binds (default 7777)\n\n"
            "Examples:\n"
            "  quillet settings set proxy-port 8765")
      .Args(cli::ArgRule::Exactly(2))
      .Run(runSet);
}

}  // namespace quillet::cmd
