// orgserver: the tests' local organisation as a program of its own, for
// trying quillet by hand; with --demo, the demo organisation, which signs
// people in by itself. Prints the URL it serves (quillet's gateway URL) on its
// first line and the platform URL on the second, then serves until SIGINT or
// SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <string_view>

#include "pkg/fsutil/fsutil.h"
#include "pkg/signals/signals.h"
#include "tests/orgserver/demo.h"
#include "tests/orgserver/orgserver.h"

namespace {

constexpr const char* kUsage = "usage: orgserver [--demo] [--port N] [--tls-cert FILE --tls-key FILE]\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "orgserver: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

int fail(const orvane::errors::Error& e) {
  std::fprintf(stderr, "orgserver: %s\n", e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  orgserver::Options options;
  std::string cert_file, key_file;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (flag == "--demo") {
      demo = true;
      continue;
    }
    if (flag != "--port" && flag != "--tls-cert" && flag != "--tls-key") return usage("unknown flag " + std::string(flag));
    if (i + 1 == argc) return usage(std::string(flag) + " needs a value");
    std::string value = argv[++i];
    if (flag == "--tls-cert") {
      cert_file = value;
    } else if (flag == "--tls-key") {
      key_file = value;
    } else {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage("bad port " + value);
      options.port = static_cast<uint16_t>(port);
    }
  }
  if (cert_file.empty() != key_file.empty()) return usage("--tls-cert and --tls-key go together");
  if (!cert_file.empty()) {
    auto cert = fsutil::ReadFile(cert_file);
    if (!cert) return fail(errors::Wrap(cert.error(), "read certificate"));
    auto key = fsutil::ReadFile(key_file);
    if (!key) return fail(errors::Wrap(key.error(), "read key"));
    options.tls = orgserver::TlsIdentity{*cert, *key};
  }

  // Before any thread starts, so that none of them takes the signals.
  auto stop = signals::StopOnSignals::Create();
  if (!stop) return fail(stop.error());
  // Nothing reads what it received, and a demo may run for days.
  if (demo) options.record = false;
  auto server = orgserver::OrgServer::Start(options);
  if (!server) return fail(server.error());
  if (demo) orgserver::SeedDemo(**server);
  std::printf("%s\nplatform: %s\n", (*server)->Url().c_str(), (*server)->PlatformUrl().c_str());
  std::fflush(stdout);

  pollfd pfd{(*stop)->Fd(), POLLIN, 0};
  while (::poll(&pfd, 1, -1) != 1) {
  }
  (*server)->Stop();
  return 0;
}
