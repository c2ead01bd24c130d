/*
 * Starts quillet in a sandbox and hands back what it printed and how it ended. The constructor
 * fills env_, SetEnv and RecordBrowser change it, and options() turns it into the child's
 * environment at each start, so a change reaches only later runs. Quillet goes through Run and
 * waits for the end, while Start goes through StartUnder and returns a live child.
 */
#include "tests/harness/harness.h"

#include <cctype>
#include <cstdlib>

#include <gtest/gtest.h>

namespace orvane::testing {

std::string StrayControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string stray;
  auto show = [&](unsigned char c) { stray += std::string("<") + kHex[c >> 4] + kHex[c & 15] + ">"; };
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // A colour sequence is skipped whole: i moves to its "m" and the loop steps past it. With
    // "\x1b[2J" the scan stops at "J", so the ESC falls through and is shown as "<1b>", and "[2J"
    // passes as plain text.
    if (c == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    if ((c < 0x20 && c != '\n') || c == 0x7f) {
      // In UTF-8 a C1 control is 0xc2 and a byte from 0x80 to 0x9f: U+009B gives "<c2><9b>". The
      // ++i below consumes the second byte.
      show(c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      show(c);
      show(static_cast<unsigned char>(s[++i]));
    }
  }
  return stray;
}

Sandbox::Sandbox() {
  env_ = {{"HOME", home_.Path()},
          {"QUILLET_GATEWAY_URL", std::nullopt},
          {"QUILLET_PLATFORM_URL", std::nullopt},
          {"QUILLET_REGISTRY_URL", std::nullopt},
          {"APPDATA", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt},
          // No session bus: the keyring refuses at once, as on a machine
          // without one (tests that want a real keyring start their own).
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"XDG_RUNTIME_DIR", home_.Path()},
          {"SSL_CERT_FILE", std::nullopt},
          {"TZ", "UTC"}};
}

// Replaces an existing entry in place, so each name stays in env_ once. A nullopt is kept as an
// entry, because it stands for a removal.
void Sandbox::SetEnv(const std::string& name, std::optional<std::string> value) {
  for (auto& [k, v] : env_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  env_.emplace_back(name, std::move(value));
}

testutil::URLRecorder Sandbox::RecordBrowser(const testutil::TempDir& dir) {
  testutil::URLRecorder browser = testutil::InstallURLRecorder(dir);
  SetEnv("XDG_DATA_HOME", browser.data_home);
  SetEnv("XDG_CONFIG_HOME", browser.config_home);
  SetEnv("XDG_DATA_DIRS", "/nonexistent");
  return browser;
}

std::string Sandbox::QuilletPath() {
  // An empty QUILLET_BIN counts as unset and falls back to the path compiled in.
  if (const char* p = std::getenv("QUILLET_BIN"); p != nullptr && *p != '\0') return p;
  return QUILLET_BIN;
}

process::Options Sandbox::options() const {
  process::Options opts;
  opts.env = process::EnvWith(env_);
  opts.dir = home_.Path();
  return opts;
}

Outcome Sandbox::Quillet(const std::vector<std::string>& args, std::optional<std::string> stdin_data) {
  std::vector<std::string> argv = {QuilletPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, std::move(stdin_data));
}

Outcome Sandbox::Run(const std::vector<std::string>& argv, std::optional<std::string> stdin_data) {
  process::Options opts = options();
  opts.stdin_data = std::move(stdin_data);
  opts.timeout = testutil::kPatience;
  auto r = process::Run(argv, opts);
  // A failed start returns the default Outcome, whose status is -1; a timeout fails the test but
  // still returns the output captured.
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  EXPECT_FALSE(r->timed_out) << "quillet did not end";
  return {r->out, r->err, r->exit_code};
}

std::unique_ptr<process::Child> Sandbox::Start(const std::vector<std::string>& args) { return StartUnder({}, args); }

std::unique_ptr<process::Child> Sandbox::StartUnder(const std::vector<std::string>& launcher,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> argv = launcher;
  argv.push_back(QuilletPath());
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options opts = options();
  // Twice Run's bound, so a test can watch the child for a full kPatience before Wait's limit ends
  // it.
  opts.timeout = 2 * testutil::kPatience;
  auto child = process::Start(argv, opts);
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return nullptr;
  }
  return std::move(*child);
}

}  // namespace orvane::testing
