#include "apps/desktop/shell/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <utility>
#include <system_error>

#include "apps/desktop/shell/updater/program.h"
#include "pkg/fsutil/fsutil.h"

namespace desktop::updater {
namespace {

using orvane::errors::Fail;
using orvane::errors::FromErrno;
using orvane::errors::Result;

// Present while the renames run: its staging folder then holds the kept
// links to the old programs, and a new program not yet renamed.
constexpr std::string_view kSwapMark = "swapping";
// The install order: orvane-desktop, the program that is started, last.
constexpr std::array<std::string_view, 2> kSwapOrder = {"quillet", "orvane-desktop"};

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }
std::string kept(std::string_view name) { return std::string(name) + ".old"; }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(FromErrno(errno, "rename " + from + " to", to));
  return {};
}

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail("remove " + path + ": " + ec.message());
  return {};
}

// Settles a cut-off swap (RecoverInstall without the downloads).
Result<void> settleSwap(const std::string& dir);

// The programs written into the staging folder as they are unpacked, each
// created new, 0755, and flushed to disk once whole.
class StagingOutput final : public PackageOutput {
 public:
  explicit StagingOutput(std::string staging) : staging_(std::move(staging)) {}
  ~StagingOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> Begin(const std::string& name, uint64_t) override {
    path_ = join(staging_, name);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd_ < 0) return Fail(FromErrno(errno, "create", path_));
    if (::fchmod(fd_, 0755) != 0) return Fail(FromErrno(errno, "chmod", path_));
    return {};
  }
  Result<void> Write(std::string_view piece) override { return orvane::fsutil::WriteAll(fd_, piece, path_); }
  Result<void> End() override {
    const int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(FromErrno(err, "sync", path_));
    }
    if (::close(fd) != 0) return Fail(FromErrno(errno, "close", path_));
    return {};
  }

 private:
  std::string staging_;
  std::string path_;
  int fd_ = -1;
};

// Puts in place the programs that `unpack` writes into the staging folder.
Result<void> install(const std::string& dir, const std::function<Result<void>(const std::string&)>& unpack) {
  TRY(settleSwap(dir));
  const std::string staging = join(dir, kStagingFolder);
  if (::mkdir(staging.c_str(), 0700) != 0) return Fail(FromErrno(errno, "mkdir", staging));
  auto prepare = [&]() -> Result<void> {
    TRY(unpack(staging));
    // Each program the swap would put in place is one this machine can
    // start; a package that holds anything else installs nothing.
    for (std::string_view name : kSwapOrder)
      if (exists(join(staging, name))) TRY(CheckProgram(join(staging, name)));
    for (std::string_view name : kSwapOrder) {
      const std::string installed = join(dir, name);
      if (exists(join(staging, name)) && exists(installed) &&
          ::link(installed.c_str(), join(staging, kept(name)).c_str()) != 0)
        return Fail(FromErrno(errno, "link " + installed + " to", join(staging, kept(name))));
    }
    TRY(orvane::fsutil::WriteFile(join(staging, kSwapMark), "", 0600));
    TRY(orvane::fsutil::SyncDir(staging));
    return {};
  };
  if (auto r = prepare(); !r) {
    (void)removeAll(staging);  // the old programs are untouched; a leftover goes at the next install or start
    return Fail(orvane::errors::Wrap(r.error(), "unpack"));
  }
  for (std::string_view name : kSwapOrder) {
    if (!exists(join(staging, name))) continue;
    if (auto r = rename(join(staging, name), join(dir, name)); !r) {
      (void)settleSwap(dir);  // puts back what was renamed; its own failure leaves the folder for the next start
      return Fail(orvane::errors::Wrap(r.error(), "swap"));
    }
  }
  TRY_CTX(orvane::fsutil::SyncDir(dir), "swap");
  // Installed: what remains is clean-up, which the next start finishes when
  // it fails here.
  (void)orvane::fsutil::Remove(join(staging, kSwapMark));
  (void)removeAll(staging);
  return {};
}

}  // namespace

Result<void> InstallFiles(const std::string& dir, const std::vector<ReleaseFile>& files) {
  return install(dir, [&](const std::string& staging) -> Result<void> {
    for (const auto& f : files) TRY(orvane::fsutil::WriteFile(join(staging, f.name), f.content, 0755));
    return {};
  });
}

Result<void> InstallPackageFile(const std::string& dir, int fd, size_t max_unpacked) {
  return install(dir, [&](const std::string& staging) {
    StagingOutput out(staging);
    return ReadPackageFile(fd, max_unpacked, out);
  });
}

Result<void> RecoverInstall(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(kDownloadPrefix)) (void)orvane::fsutil::Remove(entry.path().string());
  return settleSwap(dir);
}

namespace {

Result<void> settleSwap(const std::string& dir) {
  const std::string staging = join(dir, kStagingFolder);
  if (!exists(staging)) return {};
  if (exists(join(staging, kSwapMark))) {
    const bool unfinished = std::ranges::any_of(kSwapOrder, [&](std::string_view n) { return exists(join(staging, n)); });
    if (unfinished) {
      for (std::string_view name : kSwapOrder)
        if (exists(join(staging, kept(name))))
          TRY_CTX(rename(join(staging, kept(name)), join(dir, name)), "undo a cut-off install");
      TRY_CTX(orvane::fsutil::SyncDir(dir), "undo a cut-off install");
    }
    TRY_CTX(orvane::fsutil::Remove(join(staging, kSwapMark)), "undo a cut-off install");
  }
  return removeAll(staging);
}

}  // namespace

}  // namespace desktop::updater
