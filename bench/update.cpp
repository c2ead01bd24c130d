// bench_update: how much memory the desktop's self-update adds while it
// downloads, verifies and installs a release, over what the updater's
// process holds once its check has found the release.
//
//   bench_update [--runs N] [--desktop PATH] [--quillet PATH]
//
// The release is a real one: a package of the two programs at the paths
// (this build's by default), signed with a key made for the run and served
// by a local HTTPS update server whose certificate a test authority signed.
// Each run is a process of its own that runs the desktop's update service,
// as the desktop does: it checks, reads its resident memory (the idle
// figure), resets its peak, installs into a folder of stand-in programs,
// then reads its peak. The figure is the peak over the idle one.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/updater/minisign.h"
#include "apps/desktop/shell/updater/package_testing.h"
#include "apps/desktop/shell/updater/updater.h"
#include "bench/runs.h"
#include "pkg/base64/base64.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/platform/platform.h"
#include "tests/orgserver/http_server.h"
#include "tests/orgserver/orgserver.h"

namespace {

namespace org = orvane::orgserver;
namespace updater = desktop::updater;

constexpr double kTargetMib = 32;
constexpr const char* kVersion = "9.9.9";

int usage() {
  std::fprintf(stderr, "usage: bench_update [--runs N] [--desktop PATH] [--quillet PATH]\n");
  return 2;
}

long statusKb(const char* field) {
  auto status = orvane::fsutil::ReadFile("/proc/self/status");
  if (!status) return 0;
  auto at = status->find(field);
  return at == std::string::npos ? 0 : std::strtol(status->c_str() + at + std::string_view(field).size(), nullptr, 10);
}

// One run's process: bench_update --client URL PUBKEY DIR. Prints "IDLE PEAK"
// in KiB.
int client(const std::string& url, const std::string& pubkey, const std::string& dir) {
  updater::Options o;
  o.endpoint = url + "/check/{{target}}/{{arch}}/v{{current_version}}";
  o.pubkey = pubkey;
  o.current_version = "0.4.7";
  o.install_dir = dir;
  o.restart = [](const std::string&) {};
  updater::Service service(std::move(o));
  auto found = service.Check();
  if (!found || found->is_null()) {
    std::fprintf(stderr, "bench_update: the check found no release: %s\n",
                 found ? "none" : found.error().Message().c_str());
    return 1;
  }
  const long idle = statusKb("VmRSS:");
  orvane::bench::ResetPeakMemory();
  if (auto installed = service.DownloadAndInstall(kVersion); !installed) {
    std::fprintf(stderr, "bench_update: %s\n", installed.error().Message().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", idle, statusKb("VmHWM:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--client") return client(argv[2], argv[3], argv[4]);
  int runs = 5;
  std::string desktop_path = DESKTOP_PATH, quillet_path = QUILLET_PATH;
  if (!orvane::bench::ParseOptions(argc, argv, {orvane::bench::CountOption("--runs", runs),
                                                orvane::bench::TextOption("--desktop", desktop_path),
                                                orvane::bench::TextOption("--quillet", quillet_path)}))
    return usage();
  auto tree = orvane::bench::TempTree::Make("bench-update");
  if (!tree) {
    std::fprintf(stderr, "bench_update: %s\n", tree.error().Message().c_str());
    return 1;
  }
  auto desktop = orvane::fsutil::ReadFile(desktop_path);
  auto quillet = orvane::fsutil::ReadFile(quillet_path);
  if (!desktop || !quillet) {
    std::fprintf(stderr, "bench_update: cannot read %s or %s\n", desktop_path.c_str(), quillet_path.c_str());
    return 1;
  }
  const size_t programs = desktop->size() + quillet->size();
  std::string package = updater::testing::Package(*desktop, *quillet);
  desktop->clear();
  quillet->clear();
  const updater::minisign::KeyPair key = updater::minisign::GenerateKeyPair();
  const std::string signature =
      *updater::minisign::Sign(key.secret_key, package, updater::minisign::ReleaseComment(kVersion, "linux-x86_64"));

  auto ca = org::MakeTestCa(tree->Path());
  if (!ca) {
    std::fprintf(stderr, "bench_update: %s\n", ca.error().Message().c_str());
    return 1;
  }
  auto server = org::HttpServer::Listen("127.0.0.1", 0, ca->server);
  if (!server) {
    std::fprintf(stderr, "bench_update: %s\n", server.error().Message().c_str());
    return 1;
  }
  const std::string url = "https://127.0.0.1:" + std::to_string((*server)->Port());
  const std::string record =
      nlohmann::json{{"version", kVersion},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", url + "/orvane.tar.br"}, {"signature", orvane::base64::Encode(signature)}}}}}}
          .dump();
  (*server)->Serve(
      [&](const org::Request& r) {
        if (r.path.starts_with("/check/")) return org::Response::Body(200, "application/json", record);
        if (r.path == "/orvane.tar.br") return org::Response::Body(200, "application/octet-stream", package);
        return org::Response::Body(404, "text/plain", "no such file");
      },
      2);

  orvane::process::Options options;
  options.env = orvane::process::EnvWith({{"SSL_CERT_FILE", ca->ca_file}});
  const std::string pubkey = orvane::base64::Encode(updater::minisign::PublicKeyFile(key.public_key));
  orvane::bench::PrintLoadAverage();
  std::printf("a package of %.1f MiB holding %.1f MiB of programs, installed %d times\n",
              orvane::bench::Mib(static_cast<double>(package.size())), orvane::bench::Mib(static_cast<double>(programs)),
              runs);
  std::vector<long> idle, peak, over;
  for (int i = 0; i < runs; ++i) {
    const std::string dir = tree->Path() + "/install-" + std::to_string(i);
    ::mkdir(dir.c_str(), 0755);
    (void)orvane::fsutil::WriteFile(dir + "/orvane-desktop", "old desktop", 0755);
    (void)orvane::fsutil::WriteFile(dir + "/quillet", "old quillet", 0755);
    auto run = orvane::process::Run({orvane::platform::ExecutablePath(), "--client", url, pubkey, dir}, options);
    long a = 0, b = 0;
    if (!run || run->exit_code != 0 || std::sscanf(run->out.c_str(), "%ld %ld", &a, &b) != 2) {
      std::fprintf(stderr, "bench_update: run %d failed: %s\n", i, run ? run->err.c_str() : run.error().Message().c_str());
      return 1;
    }
    idle.push_back(a);
    peak.push_back(b);
    over.push_back(b - a);
  }
  (*server)->Stop();
  for (auto* v : {&idle, &peak, &over}) std::sort(v->begin(), v->end());
  auto median = [](const std::vector<long>& v) { return v[v.size() / 2] / 1024.0; };
  std::printf("resident memory once the check has found the release (idle), median: %.1f MiB\n", median(idle));
  std::printf("peak while it downloads, verifies and installs, median:           %.1f MiB\n", median(peak));
  std::printf("peak over idle, median: %.1f MiB (min %.1f, max %.1f)\n", median(over), over.front() / 1024.0,
              over.back() / 1024.0);
  orvane::bench::PrintLoadAverage("the end");
  orvane::bench::PrintTarget("update peak over idle (MiB)", median(over), "under 32", median(over) < kTargetMib);
  return 0;
}
