#include <cctype>
#include <charconv>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/settings/settings.h"

namespace quillet::cmd {
namespace {

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;

// A decimal integer at the start of the text: leading blanks and a sign
// allowed, anything after the digits ignored.
Result<long long> leadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '\n') ++i;
  std::string_view rest = text.substr(i);
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  if (digits == 0) return Fail("expected integer");
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + digits, magnitude);
  if (ec != std::errc() || magnitude > (1ULL << 63) - (negative ? 0 : 1))
    return Fail("value out of range");
  return negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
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
  const std::string& key = args[0];
  const std::string& value = args[1];
  if (key != "proxy-port") return Fail("unknown key: " + key);
  auto port = leadingInteger(value);
  if (!port) return Fail(Wrap(port.error(), "proxy-port must be an integer"));
  if (*port < 1 || *port > 65535) return Fail(orvane::strfmt::Sprintf("proxy-port must be in [1, 65535], got %d", *port));
  s->proxy_port = static_cast<int>(*port);
  if (auto saved = settings::Save(*s); !saved) return Fail(Wrap(saved.error(), "save settings"));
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
