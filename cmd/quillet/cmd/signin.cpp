// The sign-in family: login, auth start/poll/exchange-link, agent login,
// logout and whoami. The desktop reads auth start, auth poll, auth
// exchange-link and whoami --json, so their documents are contracts.
#include <cstdlib>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/auth/identity.h"
#include "cmd/quillet/internal/deviceauth/deviceauth.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/settings/settings.h"
#include "pkg/contract/documents.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/jsonread/jsonread.h"
#include "pkg/platform/platform.h"

namespace quillet::cmd {
namespace {

using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::json::Writer;
using orvane::strfmt::Sprintf;
using orvane::timeutil::Time;

// The product runExchangeLink asks for when --product is empty; the flag's own default is empty,
// so leaving it out ends up here.
constexpr const char* kProduct = "orvane";

using orvane::contract::DeviceFlowPoll;
using orvane::contract::ExchangeLink;

using orvane::contract::WhoamiDocument;

// What the device flow tells the platform about this machine; what cannot
// be had is left out.
struct SignInDevice {
  // An empty string stands for a value that could not be had.
  std::string id, jwk, name;
};

// Has no way to report failure, so a missing device detail does not stop a sign-in. Without a
// device id all three fields stay empty and no key is loaded or created; if only the key fails,
// the id and name are still filled and jwk alone stays empty.
SignInDevice signInDevice() {
  SignInDevice d;
  auto id = settings::EnsureDeviceID();
  if (!id) return d;
  d.id = *id;
  d.name = orvane::platform::Hostname();
  deviceauth::Store store;
  if (auto key = store.LoadOrCreate()) {
    if (auto jwk = deviceauth::PublicKeyJWK(*key)) d.jwk = *jwk;
  }
  return d;
}

// One poll, sent only once its answer can be saved: the answer that brings
// the tokens uses the device code up.
Result<auth::Credentials> pollAndSave(const std::string& device_code, const SignInDevice& device) {
  // The poll is handed over as a callback instead of being made first, which lets SaveObtained
  // prepare for the save before the device code is spent. TRY passes a failed poll on without
  // added context; runAuthPoll tells pending, slow-down, expired and denied apart by the kind of
  // error it gets back.
  return auth::SaveObtained([&]() -> Result<auth::Credentials> {
    auto token = TRY(auth::PollOnce(PlatformURL(), device_code, device.id, device.jwk, device.name));
    // The clock is read after the answer has arrived, so the credentials are dated from the
    // receipt of the token and not from the start of the poll.
    return auth::FromTokenResponse(token, orvane::timeutil::NowLocal());
  });
}

// Runs the whole device flow in one process: it gets a code, shows it, opens the verification page
// and polls until the credentials are saved or polling gives up. The programmatic `auth start` and
// `auth poll` split the same steps over separate processes.
Result<void> runLogin(cli::Command&, const std::vector<std::string>&) {
  // Where the sign-in could not be kept, it does not begin.
  TRY_CTX(auth::CheckCredentialsStore(), "failed to start login");
  output::Info("Requesting device code...");
  auto code = auth::RequestDeviceCode(PlatformURL());
  if (!code) return Fail(Wrap(code.error(), "failed to start login"));
  output::Plain("");
  output::Plain("  Your code: \033[1m%s\033[0m", code->user_code);
  output::Plain("");
  output::Info("Opening browser for authentication...");
  // A browser that does not open is no reason to stop: the address is printed instead, and the
  // polling below works the same whichever way the user reaches the page.
  if (!OpenBrowser(code->verification_uri)) {
    output::Warning("Could not open browser automatically");
    output::Plain("  Open this URL: \033[1;36m%s\033[0m", code->verification_uri);
  }
  output::Dimmed("Waiting for authentication...");
  output::Plain("");
  // Gathered once before the loop, so that each poll of this sign-in presents the same id, key and
  // name.
  SignInDevice device = signInDevice();
  // The polling interval comes from the platform's answer to the code request. Each attempt goes
  // through pollAndSave, so by the time creds holds a value nothing is left to store.
  auto creds = auth::PollUntilDone(code->interval, [&] { return pollAndSave(code->device_code, device); });
  if (!creds) return Fail(Wrap(creds.error(), "authentication failed"));
  output::Success("Authenticated as %s", creds->user_email);
  output::Dimmed("Credentials stored in ~/.quillet/credentials");
  output::Plain("");
  output::Dimmed("Next: run 'quillet config claude-code' to generate your MCP config");
  return {};
}

// Keeps nothing between calls: the device code goes out in the JSON, and the caller must hand it
// back through `auth poll --device-code`. The credentials store is checked here, although this
// step writes nothing to it, because a later poll has to save there.
Result<void> runAuthStart(cli::Command&, const std::vector<std::string>&) {
  TRY_CTX(auth::CheckCredentialsStore(), "start device flow");
  auto code = auth::RequestDeviceCode(PlatformURL());
  if (!code) return Fail(Wrap(code.error(), "start device flow"));
  output::JSON(orvane::contract::DeviceFlowInit{code->device_code, code->user_code, code->verification_uri,
                                                code->expires_in, code->interval});
  return {};
}

// Makes a single poll and puts its outcome in the document's status field. A pending, expired,
// denied or failed poll therefore still returns success from the command, and callers must read
// status, not the exit code. Only a missing --device-code is a command error, and that prints no
// document.
Result<void> runAuthPoll(cli::Command& cmd, const std::vector<std::string>&) {
  const std::string& device_code = cmd.GetString("device-code");
  if (device_code.empty()) return Fail("--device-code is required");
  SignInDevice device = signInDevice();
  auto creds = pollAndSave(device_code, device);
  DeviceFlowPoll r;
  if (!creds) {
    const auto& e = creds.error();
    // Pending and slow_down are normal steps of the flow, so they carry no message; the caller is
    // expected to poll again.
    if (e.Is(auth::kAuthorizationPending)) r.status = "pending";
    else if (e.Is(auth::kSlowDown)) r.status = "slow_down";
    else {
      // Any error that is neither expiry nor denial becomes "error", a failure to save the
      // credentials included, and the message tells which it was.
      r.status = e.Is(auth::kDeviceCodeExpired) ? "expired" : e.Is(auth::kAccessDenied) ? "denied" : "error";
      r.message = e.Message();
    }
  } else {
    // The values are positional: status, message, email, user id, org id, org name. Reordering the
    // fields of DeviceFlowPoll would put them under the wrong names without a compile error, as
    // they are strings alike.
    r = {"complete", "", creds->user_email, creds->user_id, creds->org_id, creds->org_name};
  }
  output::JSON(r);
  return {};
}

// Trades the stored access token for a link: it loads valid credentials, posts the product as JSON
// with the token as bearer, and prints the three fields read from the answer. Nothing is printed
// to the output unless the request and the parsing both succeed.
Result<void> runExchangeLink(cli::Command& cmd, const std::vector<std::string>&) {
  auto creds = auth::LoadValid({}, PlatformURL());
  if (!creds) return Fail(Wrap(creds.error(), "not signed in"));
  std::string product = cmd.GetString("product").empty() ? kProduct : cmd.GetString("product");
  Writer body(orvane::json::Style::kCompact);
  body.BeginObject();
  body.Member("product", product);
  body.EndObject();
  orvane::http::Request req = auth::ServiceRequest("POST", PlatformURL() + "/v1/identity/session-exchange");
  req.body = TRY_CTX(std::move(body).Finish(), "marshal exchange request");
  req.SetHeader("Authorization", "Bearer " + creds->access_token);
  req.SetHeader("Content-Type", "application/json");
  auto resp = TRY_CTX(orvane::http::DefaultTransport()->RoundTrip(req), "request exchange code");
  // RoundTrip yields a response for HTTP error statuses too, so they have to be turned into a
  // failure here; the platform's body is quoted to give the reason.
  if (resp.status < 200 || resp.status > 299)
    return Fail(Sprintf("exchange request failed (status %d): %s", resp.status, resp.body));
  // Called on the spot so that each TRY inside returns into link rather than out of the command;
  // the single TRY_CTX below then gives all parse failures the same context.
  auto link = [&]() -> Result<ExchangeLink> {
    auto o = TRY(orvane::jsonread::Object(resp.body));
    ExchangeLink l;
    TRY(orvane::jsonread::Text(o, "code", l.code));
    TRY(orvane::jsonread::Text(o, "redeem_url", l.redeem_url));
    TRY(orvane::jsonread::Text(o, "expires_at", l.expires_at));
    return l;
  }();
  output::JSON(TRY_CTX(std::move(link), "parse exchange response"));
  return {};
}

// The environment variable wins when both flags are given. Once --client-secret-env is named, an
// empty or unset variable is an error and --client-secret is not used in its place, so a
// misconfigured job fails visibly instead of signing in with another secret. The error names the
// variable, never a value.
Result<std::string> resolveAgentSecret(const cli::Command& cmd) {
  const std::string& env_name = cmd.GetString("client-secret-env");
  if (!env_name.empty()) {
    const char* v = std::getenv(env_name.c_str());
    if (v == nullptr || *v == '\0') return Fail("--client-secret-env names " + env_name + ", which is empty or unset");
    return std::string(v);
  }
  if (!cmd.GetString("client-secret").empty()) return cmd.GetString("client-secret");
  return Fail("provide the secret with --client-secret-env (preferred) or --client-secret");
}

// Checks everything local before contacting the platform: the secret, the client id, then the
// credentials store. After the exchange the secret goes to the keychain under the client id and
// the token to the credentials store, since renewing the token later needs the secret.
Result<void> runAgentLogin(cli::Command& cmd, const std::vector<std::string>&) {
  std::string secret = TRY(resolveAgentSecret(cmd));
  const std::string& client_id = cmd.GetString("client-id");
  if (client_id.empty()) return Fail("--client-id is required");
  TRY_CTX(auth::CheckCredentialsStore(), "could not save agent credentials");
  output::Info("Exchanging agent credentials...");
  auth::Credentials creds = TRY(auth::ExchangeAgentCredentials({}, PlatformURL(), client_id, secret));
  if (auto stored = auth::AgentSecretSet(client_id, secret); !stored) {
    // The token itself is good until it expires: keep it.
    (void)auth::Save(creds);
    // Still a failure although the token was kept, so that unattended callers learn now that this
    // login cannot be renewed.
    return Fail("authenticated, but the client secret could not be stored in the keychain: " +
                stored.error().Message() + " — this token will work until it expires and then cannot be renewed");
  }
  if (auto saved = auth::Save(creds); !saved)
    return Fail("could not save agent credentials: " + saved.error().Message());
  output::Success("Authenticated as agent %s", creds.agent_id);
  // Cuts the time of day out of the RFC 3339 text: the date and the T fill the first 11
  // characters, and the next 8 are hours, minutes and seconds, such as 14:05:09. It is local time,
  // shown without its date or offset.
  output::Dimmed("Token expires %s",
                 orvane::timeutil::FormatRFC3339(orvane::timeutil::InLocal(creds.expires_at.unix_nanos)).substr(11, 8));
  return {};
}

Result<void> runLogout(cli::Command&, const std::vector<std::string>&) {
  // A failed removal returns here, so the message below is never printed while Clear reports an
  // error.
  TRY(auth::Clear());
  output::Success("Logged out — credentials removed");
  return {};
}

// Reports its own outcome with status 0, except that credentials kept where
// they may not be (another user's, or not a file) are refused as an error;
// with --json the record still says "not signed in".
Result<void> runWhoami(cli::Command&, const std::vector<std::string>&) {
  if (auto usable = auth::CheckCredentialsStore(); !usable) {
    // A default document goes out before the error, so a caller reading JSON gets a record even
    // when the command fails.
    if (output::IsJSON()) output::JSON(WhoamiDocument{});
    return Fail(usable.error());
  }
  auto creds = auth::Load();
  // Whatever the reason Load gives, the answer is "not signed in" with status 0.
  if (!creds) {
    if (output::IsJSON()) output::JSON(WhoamiDocument{});
    else output::Dimmed("Not logged in. Run: quillet login");
    return {};
  }
  // Read once, so that validity and expiry are judged at the same instant and cannot contradict
  // each other when the token runs out between two clock reads.
  const Time now = orvane::timeutil::NowLocal();
  WhoamiDocument r;
  r.user.authenticated = creds->IsValid(now);
  r.user.email = creds->user_email;
  r.user.user_id = creds->user_id;
  r.user.org_id = creds->org_id;
  r.user.org_name = creds->org_name;
  // Credentials without an expiry leave expires_at at its default instead of showing a made-up
  // time.
  if (creds->HasExpiry()) r.user.expires_at = orvane::timeutil::FormatRFC3339(creds->expires_at);
  r.user.expired = creds->IsExpired(now);
  r.agent_id = creds->agent_id;
  r.client_id = creds->client_id;
  // JSON callers get the full record for an invalid session as well, with authenticated false, and
  // must look at that field; the branches below only choose wording for people.
  if (output::IsJSON()) {
    output::JSON(r);
    return {};
  }
  if (!r.user.authenticated) {
    // The advice differs because an agent's token can be renewed from its stored secret, while a
    // person has to go through the browser again.
    if (creds->IsAgent()) {
      output::Warning("Agent token expired for %s", creds->agent_id);
      output::Dimmed("The next command renews it from the stored client secret.");
    } else {
      output::Warning("Session expired for %s", creds->user_email);
      output::Dimmed("Run: quillet login");
    }
    return {};
  }
  if (creds->IsAgent()) {
    output::Success("Authenticated as agent %s", creds->agent_id);
    output::Dimmed("  Client:   %s", creds->client_id);
  } else {
    output::Success("Authenticated as %s", creds->user_email);
    output::Dimmed("  User ID:  %s", creds->user_id);
  }
  if (!creds->org_name.empty()) output::Dimmed("  Org:      %s (%s)", creds->org_name, creds->org_id);
  else output::Dimmed("  Org ID:   %s", creds->org_id);
  output::Dimmed("  Expires:  %s", r.user.expires_at);
  return {};
}

}  // namespace

// Adds context to the platform's error and leaves the fallback to the caller; runLogin prints the
// address itself.
Result<void> OpenBrowser(const std::string& url) {
  if (auto opened = orvane::platform::OpenURL(url); !opened) return Fail(Wrap(opened.error(), "open browser"));
  return {};
}

// The command name has to match the word BuildTree lists beside this function, since with now
// false the root knows the family by that word alone. The same goes for the other Add functions
// here.
void AddAgentCommands(cli::Command& root) {
  cli::Command& agent = root.Add("agent", "Act as an agent rather than as a person");
  agent.Long(
      "Authenticate this machine as an agent — a non-human principal with its own\n"
      "grants and its own credential. Intended for CI and unattended automation,\n"
      "where there is no person to complete a browser sign-in and no device to enroll.");
  cli::Command& login = agent.Add("login", "Authenticate as an agent using its client credentials");
  login.Long(
      "Exchange an agent's client id and secret for a short-lived platform token.\n\n"
      "The secret is stored in this machine's keychain, not in the credentials file:\n"
      "it is valid until revoked, unlike the tokens beside it, so it must not end up\n"
      "in a dotfile that backups and directory sync will copy.\n\n"
      "Prefer --client-secret-env in CI so the secret never appears in a process\n"
      "listing or a shell history file.");
  // These flags default to empty and are not marked as required here; runAgentLogin and
  // resolveAgentSecret reject the missing ones with their own messages.
  login.StringFlag("client-id", "", "The agent credential's client id");
  login.StringFlag("client-secret", "",
                   "The client secret. Prefer --client-secret-env; a value here is visible in the process list.");
  login.StringFlag("client-secret-env", "", "Name of an environment variable holding the client secret");
  login.Run(runAgentLogin);
}

void AddAuthCommands(cli::Command& root) {
  cli::Command& group = root.Add("auth", "Programmatic auth primitives (start / poll)");
  group.Long(
      "Programmatic device-flow primitives for non-interactive callers\n"
      "like the desktop app. Always emits JSON.\n\n"
      "  quillet auth start                Initiate the device flow\n"
      "  quillet auth poll --device-code   Poll once for completion");
  group.Add("start", "Initiate the OAuth device flow").Run(runAuthStart);
  cli::Command& poll = group.Add("poll", "Poll once for device flow completion");
  // An empty value means the flag was not given, which runAuthPoll refuses before it polls.
  poll.StringFlag("device-code", "", "Device code from `quillet auth start`");
  poll.Run(runAuthPoll);
  cli::Command& link = group.Add("exchange-link", "Mint a single-use link to sign into the web dashboard");
  link.Long(
      "Calls the platform to mint a short-lived (60 s), single-use session\n"
      "exchange code from the locally stored access token. Prints a JSON object\n"
      "with the redeem_url that the desktop app opens in the user's browser.\n\n"
      "Requires a valid login (run 'quillet login' first).");
  // Empty by default, which makes runExchangeLink fall back to kProduct.
  link.StringFlag("product", "", "Product id to mint a redeem URL for (default: build-time setting)");
  link.Run(runExchangeLink);
}

void AddLoginCommand(cli::Command& root) {
  root.Add("login", "Authenticate with the MCP Gateway")
      .Long("Start an OAuth device flow to authenticate with the gateway. Opens your browser to complete sign-in.")
      .Run(runLogin);
}

void AddLogoutCommand(cli::Command& root) {
  root.Add("logout", "Clear stored credentials")
      .Long("Remove stored authentication credentials from ~/.quillet/credentials.")
      .Run(runLogout);
}

void AddWhoamiCommand(cli::Command& root) {
  root.Add("whoami", "Show current authentication status")
      .Long("Display the currently authenticated user, or indicate if not logged in.\n\n"
            "Examples:\n"
            "  quillet whoami              Show current user\n"
            "  quillet whoami --json       JSON output for the desktop app")
      .Run(runWhoami);
}

}  // namespace quillet::cmd
