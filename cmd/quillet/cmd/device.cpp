// The device group: enroll this machine's signing key with the platform,
// confirmed by a second factor, list the account's device keys and revoke
// one.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/api/api.h"
#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/deviceauth/deviceauth.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/settings/settings.h"
#include "pkg/platform/platform.h"

namespace quillet::cmd {
namespace {

using orvane::errors::Fail;
using orvane::errors::Result;

// The client of the platform's device and second-factor calls for the
// signed-in principal.
Result<api::Client> deviceClient() {
  auth::Credentials creds = TRY(auth::LoadValid({}, PlatformURL()));
  return api::Client(GatewayURL(), PlatformURL(), creds);
}

// One line of standard input, newline included, read byte by byte so that
// nothing after it is consumed. End of input before a newline is an error.
Result<std::string> readLine(int fd) {
  // Reading through stdio or a larger buffer would take input beyond the line, which a later
  // reader of the descriptor would then miss.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // A read interrupted by a signal has consumed nothing, so it is tried again and the part of
    // the line read so far is kept.
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(orvane::errors::FromErrno(errno, "read", "/dev/stdin"));
    }
    // What was read before the end is dropped: "123456" with no newline after it is an error, not
    // a code.
    if (n == 0) return Fail("EOF");
    line += c;
    if (c == '\n') return line;
  }
}

// Strips blanks at both ends and keeps those inside: " 123 456\r\n" gives "123 456". A string of
// blanks only returns early, because substr would throw on a start of npos.
std::string trimBlanks(const std::string& s) {
  constexpr const char* kBlanks = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string::npos) return "";
  // Both positions are indexes, hence the + 1: in " 12\n" the first is 1 and the last 2, a length
  // of 2.
  return s.substr(begin, s.find_last_not_of(kBlanks) - begin + 1);
}

// The two halves go to different calls: runEnroll opens the challenge with factor_id, then sends
// the code along with that challenge's id.
struct SecondFactor {
  std::string factor_id;
  std::string code;
};

// The factor and the code that confirm an enrolment: without a factor id a
// new authenticator factor is enrolled and its secret shown once; without a
// code, one is read from standard input. The secret is never kept.
Result<SecondFactor> resolveMFAChallenge(api::Client& client, std::string factor_id, std::string code) {
  // From here on the new factor's id stands in for the missing one, so the code asked for below is
  // the one the authenticator shows for the secret just printed.
  if (factor_id.empty()) {
    api::MFAFactor factor = TRY(client.EnrollMFA());
    output::Header("Set up your authenticator");
    output::Plain("");
    output::Plain("  Add this secret to your authenticator app:");
    output::Plain("");
    output::Plain("    \033[1m%s\033[0m", factor.secret);
    output::Plain("");
    output::Warning("This secret is shown once and is never stored on our servers.");
    output::Plain("");
    factor_id = factor.factor_id;
  }
  // A code given by flag is used as it stands, and standard input is not touched; trimming and the
  // test for an empty code apply to a typed one.
  if (!code.empty()) return SecondFactor{std::move(factor_id), std::move(code)};
  output::Plain("Enter the 6-digit code from your authenticator app:");
  std::string line = TRY_CTX(readLine(STDIN_FILENO), "could not read the authenticator code");
  code = trimBlanks(line);
  if (code.empty()) return Fail("an authenticator code is required to enroll a device");
  return SecondFactor{std::move(factor_id), std::move(code)};
}

// Each step can end the command, and the order matters: credentials, device id and key come before
// the second factor, so a failure in any of them is known before the user sets up an authenticator
// or types a code.
Result<void> runEnroll(cli::Command& cmd, const std::vector<std::string>&) {
  auth::Credentials creds = TRY(auth::LoadValid({}, PlatformURL()));
  std::string device_id = TRY(settings::EnsureDeviceID());
  deviceauth::Store store;
  deviceauth::PrivateKey key = TRY(store.LoadOrCreate());
  // Asked once LoadOrCreate has succeeded, so the warning concerns the very key being enrolled.
  // Enrolment goes on regardless.
  if (store.UsedFallback()) {
    output::Warning("No OS keyring available — the device key is stored in a file (0600).");
    output::Dimmed("  Anything running as your user can read it. A keyring-backed");
    output::Dimmed("  system protects it with the OS instead of file permissions.");
  }
  // Of the key pair, only this public part is passed to EnrollDevice.
  std::string jwk = TRY(deviceauth::PublicKeyJWK(key));
  api::Client client(GatewayURL(), PlatformURL(), creds);
  SecondFactor factor = TRY(resolveMFAChallenge(client, cmd.GetString("factor-id"), cmd.GetString("code")));
  // The challenge is opened only now, once the code is at hand.
  api::MFAChallenge challenge = TRY(client.ChallengeMFA(factor.factor_id));
  // An empty --name counts as none, since empty is also the flag's default.
  std::string name = cmd.GetString("name").empty() ? orvane::platform::Hostname() : cmd.GetString("name");
  // The challenge id and the code belong together: the challenge was opened for the factor that
  // the code comes from.
  api::DeviceKey enrolled = TRY(client.EnrollDevice(device_id, jwk, challenge.challenge_id, factor.code, name));
  if (output::IsJSON()) {
    output::JSON(enrolled);
    return {};
  }
  output::Success("Device enrolled: %s", enrolled.name);
  output::Plain("");
  output::Dimmed("  key fingerprint  %s", enrolled.jkt);
  output::Dimmed("  device id        %s", enrolled.device_id);
  output::Plain("");
  // The credentials loaded at the start are not replaced here, so a token bound to the device
  // takes a new sign-in.
  output::Info("Sign in again to pick up a device-bound token.");
  return {};
}

// The JSON branch comes before the test for an empty list, so scripts get the reply in either
// case.
Result<void> runList(cli::Command&, const std::vector<std::string>&) {
  api::Client client = TRY(deviceClient());
  api::DeviceList list = TRY(client.ListDevices());
  if (output::IsJSON()) {
    output::JSON(list);
    return {};
  }
  // An absent list is treated like an empty one, and the test for absence has to come first
  // because the second one dereferences it.
  if (!list.devices || list.devices->empty()) {
    output::Info("No devices registered. Run 'quillet device enroll' to add this one.");
    return {};
  }
  output::Header("Registered devices");
  output::Plain("");
  for (const api::DeviceKey& d : *list.devices) {
    // A device without a name is shown by its device_id, so that no heading is left blank.
    output::Plain("  \033[1m%s\033[0m  (%s)", d.name.empty() ? d.device_id : d.name, d.status);
    output::Dimmed("    id           %s", d.id);
    output::Dimmed("    fingerprint  %s", d.jkt);
    if (!d.last_used_at.empty()) output::Dimmed("    last used    %s", d.last_used_at);
  }
  return {};
}

Result<void> runRevoke(cli::Command&, const std::vector<std::string>& args) {
  api::Client client = TRY(deviceClient());
  // args[0] exists because the command takes exactly one argument. An error returns from here, so
  // the success line is printed only after the platform has accepted the call.
  TRY(client.RevokeDevice(args[0]));
  output::Success("Device revoked. Its sessions have been ended.");
  return {};
}

}  // namespace

void AddDeviceCommands(cli::Command& root) {
  cli::Command& device = root.Add("device", "Manage this device's signing key");
  device.Long(
      "Register this device so its requests carry a cryptographic proof.\n\n"
      "Until a device is enrolled, an access token is a bearer credential: anyone\n"
      "who intercepts it can use it. After enrolling, each request is signed by a\n"
      "private key that never leaves this machine, so a stolen token alone is not\n"
      "enough.");
  cli::Command& enroll = device.Add("enroll", "Register this device, verified by your authenticator app");
  enroll.Long(
      "Enrollment requires a code from your authenticator app.\n\n"
      "That is deliberate: authorizing this with your login alone would be\n"
      "circular, since anyone who stole your password could register their own\n"
      "device and be fully trusted. The second factor has to be something the\n"
      "password does not already unlock.");
  // For these three flags empty means not given, and the enrolment then fills the gap: the host
  // name for the label, a newly enrolled factor for the id, and a line of standard input for the
  // code.
  enroll.StringFlag("name", "", "Label for this device (defaults to hostname)");
  enroll.StringFlag("factor-id", "", "Existing authenticator factor ID (skips setup)");
  enroll.StringFlag("code", "", "Code from your authenticator app");
  enroll.Run(runEnroll);
  device.Add("list", "List devices registered to this account").Run(runList);
  device.Add("revoke <device-id>", "Revoke a registered device and end its sessions")
      .Args(cli::ArgRule::Exactly(1))
      .Run(runRevoke);
}

}  // namespace quillet::cmd
