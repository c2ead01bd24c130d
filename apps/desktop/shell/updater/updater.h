// The desktop's self-update service on Linux: asks the update server
// whether a newer release is offered, and installs the one the last check
// found: download, verify the signature and the package whole, put the
// programs in place (see install.h), stop quillet serve, restart into the
// new version.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"

namespace desktop::updater {

struct Options {
  // The endpoint template, with {{target}}, {{arch}} and {{current_version}}.
  std::string endpoint;
  // The base64 of the two-line public-key file that releases are signed for.
  std::string pubkey;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // The folder of the installed orvane-desktop and quillet.
  std::string install_dir;
  // Null: the process-wide HTTPS transport.
  std::shared_ptr<orvane::http::Transport> transport;
  std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(10);
  size_t max_record = size_t{1} << 20;
  size_t max_package = size_t{256} << 20;   // as downloaded
  // A download slower than low_speed_bytes a second for low_speed_time on
  // end is cut.
  size_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time = std::chrono::seconds(30);
  size_t max_unpacked = size_t{512} << 20;  // the two programs together
  // Stops quillet serve; called once an install is in place, before restart.
  std::function<void()> stop_serve;
  // Ends this program and starts the program at the path (the new
  // orvane-desktop); called last, once, after a successful install.
  std::function<void(const std::string& program)> restart;
};

class Service {
 public:
  explicit Service(Options options);

  // The key the release record names a package under, such as
  // "linux-x86_64".
  std::string PlatformKey() const { return options_.target + "-" + options_.arch; }

  // Asks the update server: null when no newer release is offered, else the
  // update's descriptor {version, currentVersion, date, body}. The release
  // record names the package by its url and signature (the base64 of its
  // signature file), directly or under PlatformKey() in its platforms. A check that
  // succeeds replaces the release an install would take (with none, for
  // null); one that fails leaves it. Any thread; checks may overlap.
  orvane::errors::Result<nlohmann::json> Check();

  // Installs the release of that version that the last successful check
  // found; refused when it found another or none. The package is
  // downloaded to a temporary file beside the programs, removed again
  // whatever happens. Nothing of the installed program changes unless the
  // package's signature verifies against the public key, its trusted
  // comment is ReleaseComment of exactly that version and PlatformKey(),
  // and the package reads whole. Once the new programs are in place it
  // calls stop_serve, then restart. Any thread; a second install waits for
  // the first.
  orvane::errors::Result<void> DownloadAndInstall(std::string_view version);

  // For the end of the program: a download under way ends at once and its
  // file is removed, an install already putting the programs in place
  // finishes, and no install starts after this. Returns once nothing of an
  // install is left running. Any thread.
  void Stop();

 private:
  struct Release {
    std::string version;
    std::string url;
    std::string signature;  // the signature file's text
  };

  // The transport, made on first use (it loads the HTTPS library).
  std::shared_ptr<orvane::http::Transport> transport();

  Options options_;
  std::mutex mu_;  // guards found_ and options_.transport
  std::optional<Release> found_;
  std::mutex install_mu_;
  std::stop_source stop_;
};

}  // namespace desktop::updater
