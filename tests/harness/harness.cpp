#include "tests/harness/harness.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace orvane::testing {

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

void Sandbox::SetEnv(const std::string& name, std::optional<std::string> value) {
  for (auto& [k, v] : env_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  env_.emplace_back(name, std::move(value));
}

std::string Sandbox::QuilletPath() {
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
  process::Options opts = options();
  opts.stdin_data = std::move(stdin_data);
  opts.timeout = std::chrono::seconds(60);
  auto r = process::Run(argv, opts);
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  EXPECT_FALSE(r->timed_out) << "quillet did not end";
  return {r->out, r->err, r->exit_code};
}

std::unique_ptr<process::Child> Sandbox::Start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QuilletPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = process::Start(argv, options());
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return nullptr;
  }
  return std::move(*child);
}

}  // namespace orvane::testing
