/*
 * Finds an update and installs it in two separate calls joined by found_: Check stores the release
 * that the server offers, and DownloadAndInstall takes a copy of it. The package passes through a
 * Download file that is written, verified and unpacked by way of one descriptor, so it is rewound
 * between the steps. mu_ is held briefly around shared fields and never during a request, while
 * install_mu_ is held for a whole install. Stop uses stop_ to cut a download short and install_mu_
 * to wait for the rest.
 */
#include "apps/desktop/shell/updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "apps/desktop/shell/manifest/manifest.h"
#include "apps/desktop/shell/updater/install.h"
#include "apps/desktop/shell/updater/minisign.h"
#include "apps/desktop/shell/updater/package.h"
#include "pkg/base64/base64.h"
#include "pkg/fsutil/fsutil.h"

namespace desktop::updater {
namespace {

using orvane::errors::Fail;
using orvane::errors::Result;

// The downloaded package: a temporary file in the install folder, gone
// when this is.
class Download {
 public:
  static Result<Download> Make(const std::string& dir) {
    std::string path = dir + "/" + std::string(kDownloadPrefix) + "XXXXXX";
    // mkostemp writes the name it chose over the X's in path, which is therefore the name to
    // remove later.
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return Fail(orvane::errors::FromErrno(errno, "create", path));
    return Download(std::move(path), fd);
  }
  // The source is left with -1, which its destructor takes as nothing to do; otherwise it would
  // close the descriptor and delete the file under the new owner.
  Download(Download&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  Download(const Download&) = delete;
  ~Download() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int Fd() const { return fd_; }
  Result<void> Write(std::string_view piece) { return orvane::fsutil::WriteAll(fd_, piece, path_); }
  // Reading and writing share the descriptor's one offset, which stands at the end after a
  // download.
  Result<void> Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail(orvane::errors::FromErrno(errno, "seek", path_));
    return {};
  }

 private:
  Download(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// A missing key, a value of another type and a record that is no object all give an empty string,
// so callers need a single test.
std::string text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Service::Service(Options options) : options_(std::move(options)) {}

// Takes mu_ itself, so it must not be called with mu_ held. The caller gets its own shared pointer
// and sends its request after the lock is gone.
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
    // Both must be there to count as given directly: a record with a url but no signature is
    // looked up under platforms as well.
    if (text(record, "url").empty() || text(record, "signature").empty()) {
      auto platforms = record.find("platforms");
      if (platforms == record.end() || !platforms->is_object() || !platforms->contains(PlatformKey()))
        return Fail("the release offers no package for " + PlatformKey());
      package = (*platforms)[PlatformKey()];
      if (!package.is_object()) return Fail("the release's package for " + PlatformKey() + " is no record");
    }
    Release r{update["version"].get<std::string>(), text(package, "url"), text(package, "signature")};
    if (r.url.empty() || r.signature.empty()) return Fail("the release names no package url and signature");
    // Decoded here, so that a malformed signature fails the check and the release found before
    // stays in place.
    auto signature = orvane::base64::Decode(r.signature);
    if (!signature) return Fail("the release's signature is not base64");
    r.signature = std::move(*signature);
    found = std::move(r);
  }
  // Every failure has returned by now, so found_ changes only for a check that succeeded, and an
  // empty found clears it. Of checks that overlap, the last to arrive here decides.
  std::lock_guard lock(mu_);
  found_ = std::move(found);
  return update;
}

Result<void> Service::DownloadAndInstall(std::string_view version) {
  std::lock_guard installing(install_mu_);
  // Asked after the lock is taken, so an install that waited behind another while Stop was called
  // does not begin.
  if (stop_.stop_requested()) return Fail("the desktop is closing");
  Release release;
  {
    std::lock_guard lock(mu_);
    if (!found_) return Fail("no update was found: check for updates first");
    if (found_->version != version)
      return Fail("version " + std::string(version) + " was not found by the last check (it found " + found_->version +
                  ")");
    // Works on a copy from here on: a check that finishes during the download may replace found_
    // without mixing two releases.
    release = *found_;
  }
  // Read before the download, so that an unusable key costs no transfer.
  const minisign::PublicKey key = TRY_CTX(minisign::ReadEncodedPublicKey(options_.pubkey), "the update public key");

  // The package goes to a file beside the programs, never whole into memory.
  Download file = TRY_CTX(Download::Make(options_.install_dir), "download");
  orvane::http::Request request;
  request.url = release.url;
  request.timeout = options_.download_timeout;
  request.max_body = options_.max_package;
  request.low_speed = orvane::http::Request::LowSpeed{options_.low_speed_bytes, options_.low_speed_time};
  request.stop = stop_.get_token();
  // The sink can only answer yes or no, so the reason for a failed write is kept here. It is
  // looked at before the response, so that a full disk is reported as such and not as a failed
  // transfer.
  std::optional<orvane::errors::Error> write_failed;
  request.body_sink = [&](std::string_view piece) {
    auto r = file.Write(piece);
    if (!r) write_failed = r.error();
    return r.has_value();
  };
  auto response = transport()->RoundTrip(request);
  if (write_failed) return Fail(orvane::errors::Wrap(*write_failed, "download"));
  if (!response) return Fail(orvane::errors::Wrap(response.error(), "download"));
  if (response->status < 200 || response->status > 299)
    return Fail("download: the server answered status " + std::to_string(response->status));

  TRY_CTX(file.Rewind(), "verify the package");
  const std::string comment = TRY_CTX(minisign::VerifyFile(key, release.signature, file.Fd()), "verify the package");
  // The signature vouches for the comment: it must name what was offered,
  // or an old package signed for another version could be passed off as
  // this one.
  const std::string want = minisign::ReleaseComment(release.version, PlatformKey());
  if (comment != want)
    return Fail("verify the package: it is signed as \"" + comment + "\", not as \"" + want +
                "\": refused, nothing installed");
  // Verifying has read through the file, and unpacking has to begin again at its first byte.
  TRY_CTX(file.Rewind(), "read the package");
  // Unpacked straight into the staging folder: a package that then proves
  // bad leaves the programs as they were.
  TRY_CTX(InstallPackageFile(options_.install_dir, file.Fd(), options_.max_unpacked), "install");

  // Reached only with the new programs in place; an empty callback is skipped. Both run with
  // install_mu_ still held, so neither may call Stop or wait for a thread that does.
  if (options_.stop_serve) options_.stop_serve();
  if (options_.restart) options_.restart(options_.install_dir + "/orvane-desktop");
  return {};
}

void Service::Stop() {
  // The request goes out before the lock is asked for: the other way round, Stop would sit out the
  // whole download. The lock then waits for an install that is past its download, and later ones
  // find the stop already requested.
  stop_.request_stop();
  std::lock_guard installing(install_mu_);
}

}  // namespace desktop::updater
