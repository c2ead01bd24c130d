// quillet's own settings: ~/.quillet/settings.yaml, read afresh by every
// command that needs a value; nothing is cached between processes. Every
// read, change and rewrite of the file holds the lock on settings.yaml.lock
// beside it, so that quillet processes changing it at once lose none of
// each other's changes; reading alone takes no lock.
#pragma once

#include <functional>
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
// home directory cannot be named, and when the file or ~/.quillet belongs to
// another user (fsutil::CheckOwnFile).
orvane::errors::Result<std::string> Path();

// The file parsed over the defaults; a missing file gives the defaults, one
// larger than fsutil::kMaxOwnFileSize fails before anything of it is read
// ("read settings: read PATH: larger than 4 MiB"). A
// port the file gives out of 1..65535 (also one too large for any integer)
// reads as 7777.
orvane::errors::Result<Settings> Load();
// Writes the file whole (mode 0600, directory 0700). A caller that loaded
// the settings to change them holds Locked around both.
orvane::errors::Result<void> Save(const Settings& s);

// Runs fn while holding the settings lock (creating the directory, mode
// 0700, when needed). Waits up to 10 s for another holder, then fails with
// "lock settings: ..." naming the lock file; fn's error is returned as it is.
orvane::errors::Result<void> Locked(const std::function<orvane::errors::Result<void>()>& fn);

// These three hold the lock for their read, change and rewrite.
// Adds the key to configured_clients unless present, keeping the list sorted.
orvane::errors::Result<void> RecordConfiguredClient(const std::string& key);
// Removes every occurrence of the key; saves only when something was removed.
orvane::errors::Result<void> ForgetConfiguredClient(const std::string& key);
// The device id, created and saved the first time.
orvane::errors::Result<std::string> EnsureDeviceID();

}  // namespace quillet::settings
