#include "apps/desktop/shell/updater/updater.h"

#include "apps/desktop/shell/manifest/manifest.h"
#include "apps/desktop/shell/updater/install.h"
#include "apps/desktop/shell/updater/minisign.h"
#include "apps/desktop/shell/updater/package.h"
#include "pkg/base64/base64.h"

namespace desktop::updater {
namespace {

using orvane::errors::Fail;
using orvane::errors::Result;

std::string text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Service::Service(Options options) : options_(std::move(options)) {}

std::shared_ptr<orvane::http::Transport> Service::transport() {
  std::lock_guard lock(mu_);
  if (!options_.transport) options_.transport = orvane::http::DefaultTransport();
  return options_.transport;
}

Result<nlohmann::json> Service::Check() {
  orvane::http::Request request;
  request.url = manifest::FillEndpoint(options_.endpoint, options_.target, options_.arch, options_.current_version);
  request.timeout = options_.check_timeout;
  request.max_body = options_.max_record;
  auto response = TRY(transport()->RoundTrip(request));
  nlohmann::json update = TRY(manifest::ReadUpdateAnswer(response.status, response.body, options_.current_version));
  std::optional<Release> found;
  if (!update.is_null()) {
    // The package: given directly, or under our platform's key.
    const nlohmann::json record = nlohmann::json::parse(response.body, nullptr, false);
    nlohmann::json package = record;
    if (text(record, "url").empty() || text(record, "signature").empty()) {
      auto platforms = record.find("platforms");
      if (platforms == record.end() || !platforms->is_object() || !platforms->contains(PlatformKey()))
        return Fail("the release offers no package for " + PlatformKey());
      package = (*platforms)[PlatformKey()];
      if (!package.is_object()) return Fail("the release's package for " + PlatformKey() + " is no record");
    }
    Release r{update["version"].get<std::string>(), text(package, "url"), text(package, "signature")};
    if (r.url.empty() || r.signature.empty()) return Fail("the release names no package url and signature");
    auto signature = orvane::base64::Decode(r.signature);
    if (!signature) return Fail("the release's signature is not base64");
    r.signature = std::move(*signature);
    found = std::move(r);
  }
  std::lock_guard lock(mu_);
  found_ = std::move(found);
  return update;
}

Result<void> Service::DownloadAndInstall(std::string_view version) {
  std::lock_guard installing(install_mu_);
  Release release;
  {
    std::lock_guard lock(mu_);
    if (!found_) return Fail("no update was found: check for updates first");
    if (found_->version != version)
      return Fail("version " + std::string(version) + " was not found by the last check (it found " + found_->version +
                  ")");
    release = *found_;
  }
  const minisign::PublicKey key = TRY_CTX(minisign::ReadEncodedPublicKey(options_.pubkey), "the update public key");

  orvane::http::Request request;
  request.url = release.url;
  request.timeout = options_.download_timeout;
  request.max_body = options_.max_package;
  auto response = TRY_CTX(transport()->RoundTrip(request), "download");
  if (response.status < 200 || response.status > 299)
    return Fail("download: the server answered status " + std::to_string(response.status));

  TRY_CTX(minisign::Verify(key, release.signature, response.body), "verify the package");
  std::vector<ReleaseFile> files = TRY(ReadPackage(response.body, options_.max_unpacked));
  response.body.clear();
  TRY_CTX(InstallFiles(options_.install_dir, files), "install");

  if (options_.stop_serve) options_.stop_serve();
  if (options_.restart) options_.restart(options_.install_dir + "/orvane-desktop");
  return {};
}

}  // namespace desktop::updater
