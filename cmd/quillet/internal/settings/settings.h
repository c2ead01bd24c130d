// quillet's own settings: ~/.quillet/settings.yaml, read afresh by every
// command that needs a value; nothing is cached between processes. There is
// no lock on the file: each operation is a whole read, change and rewrite,
// and of two overlapping writers the later one wins.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/jsonwriter/jsonwriter.h"

namespace quillet::settings {

inline constexpr int kDefaultProxyPort = 7777;

struct Settings {
  // TCP port on 127.0.0.1 on which `serve` listens; 1..65535 after Load.
  int proxy_port = kDefaultProxyPort;
  // Keys of the clients installed with `config <client> --install`.
  std::vector<std::string> configured_clients;
  // True when the file has a configured_clients key (settings get --json
  // prints null otherwise).
  bool has_configured_clients = false;
  // This device's random version-4 UUID; "" until first needed.
  std::string device_id;

  // "127.0.0.1:<port>"
  std::string ListenAddr() const;
  // "http://127.0.0.1:<port>"
  std::string ProxyURL() const;
  // The document of `settings get --json`.
  void WriteJSON(orvane::json::Writer& w) const;
};

// The path of the settings file; fails with "home directory: ..." when the
// home directory cannot be named.
orvane::errors::Result<std::string> Path();

// The file parsed over the defaults; a missing file gives the defaults.
orvane::errors::Result<Settings> Load();
// Writes the file whole (mode 0600, directory 0700).
orvane::errors::Result<void> Save(const Settings& s);

// Adds the key to configured_clients unless present, keeping the list sorted.
orvane::errors::Result<void> RecordConfiguredClient(const std::string& key);
// Removes every occurrence of the key; saves only when something was removed.
orvane::errors::Result<void> ForgetConfiguredClient(const std::string& key);
// The device id, created and saved the first time.
orvane::errors::Result<std::string> EnsureDeviceID();

}  // namespace quillet::settings
