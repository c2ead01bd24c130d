/*
 * Answers the page's framework calls by finding the name in one fixed table and running its
 * handler. The arguments are checked to be an object before the lookup; a handler then takes the
 * members it needs and rejects the reply when that fails. Most answers are given on the calling
 * thread, while opening an address and the updater's work run on detached threads that answer
 * later. Clipboard and exit requests pass through Host.
 */
#include "apps/desktop/shell/services/services.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <thread>

#include "apps/desktop/shell/bridge/args.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/platform/platform.h"

namespace desktop::services {

namespace args = bridge::args;
using framework::Reply;
using nlohmann::json;

namespace {

// Both callbacks keep a reference to host, so the host must outlive the updater built from these
// options. The install folder is that of the running executable.
updater::Options updaterOptions(const manifest::DesktopManifest& manifest, Host& host) {
  updater::Options o;
  o.endpoint = manifest.update_endpoint;
  o.pubkey = manifest.update_pubkey;
  o.current_version = manifest.version;
  o.install_dir = orvane::fsutil::Dir(orvane::platform::ExecutablePath());
  o.stop_serve = [&host] { host.StopServe(); };
  o.restart = [&host](const std::string& program) { host.RestartInto(program); };
  return o;
}

// The exit status of process:exit: 0 without one; a 32-bit integer, or the
// text of the refusal.
args::Arg<int> exitCode(const std::string& op, const json& a) {
  // process:restart shares the handler, but its code is 0 whatever its arguments hold. A `code` of
  // null counts as given and is refused below.
  if (op != "process:exit" || !a.contains("code")) return 0;
  const json& given = a["code"];
  if (!given.is_number_integer())
    return orvane::errors::Fail(args::Invalid(op, "code", "invalid type: " + args::Unexpected(given) + ", expected i32"));
  // An exit status is 32 bits: a larger number is refused, never cut.
  const bool in_range = given.is_number_unsigned()
                            ? given.get<uint64_t>() <= INT32_MAX
                            : given.get<int64_t>() >= INT32_MIN && given.get<int64_t>() <= INT32_MAX;
  // Unsigned numbers are compared apart because int64_t would wrap them: 18446744073709551615
  // would turn into -1 and pass. The accepted ends are -2147483648 and 2147483647.
  if (!in_range)
    return orvane::errors::Fail(args::Invalid(op, "code", "invalid value: " + args::Unexpected(given) + ", expected i32"));
  return static_cast<int>(given.get<int64_t>());
}

}  // namespace

// The handler is a plain function pointer, so it can capture nothing and gets the Services object
// as an argument; that lets one static table serve any object.
struct Services::Entry {
  std::string_view op;
  void (*call)(Services& s, const std::string& op, const json& a, const std::shared_ptr<Reply>& reply);
};

Services::Services(const manifest::DesktopManifest& manifest, Host& host)
    : manifest_(manifest), host_(host), updater_(updaterOptions(manifest, host)) {}

void Services::Call(const std::string& op, const json& a, const std::shared_ptr<Reply>& reply) {
  using R = const std::shared_ptr<Reply>&;
  // Ids start at 1 and rise by one per accepted call, whatever the event; a rejected call uses
  // none up. The counter has no lock and relies on Call staying on the main thread.
  auto listen = [](Services& s, const std::string& o, const json& x, R r) {
    auto event = args::Text(o, x, "event");
    if (!event) return r->Reject(event.error().Message());
    r->Resolve(std::to_string(s.next_listener_++));
  };
  auto unlisten = [](Services&, const std::string& o, const json& x, R r) {
    auto event = args::Text(o, x, "event");
    if (!event) return r->Reject(event.error().Message());
    r->Resolve("null");
  };
  auto no_program = [](Services&, const std::string& o, const json&, R r) { r->Reject(o + ": no program may be run"); };
  auto exit = [](Services& s, const std::string& o, const json& x, R r) {
    auto code = exitCode(o, x);
    if (!code) return r->Reject(code.error().Message());
    // Answered before the exit is asked for; the other way round, the program could end first.
    r->Resolve("null");
    s.host_.ExitSoon(*code, o == "process:restart");
  };
  // The size must equal the number of rows: a spare one would have an empty name and a null
  // `call`, which an empty op would match.
  static const std::array<Entry, 14> kTable = {{
      {"app:version", [](Services& s, const std::string&, const json&, R r) { r->Resolve(json(s.manifest_.version).dump()); }},
      {"app:name", [](Services& s, const std::string&, const json&, R r) { r->Resolve(json(s.manifest_.product_name).dump()); }},
      {"app:identifier",
       [](Services& s, const std::string&, const json&, R r) { r->Resolve(json(s.manifest_.identifier).dump()); }},
      {"event:listen", listen},
      {"event:unlisten", unlisten},
      {"shell:open",
       [](Services& s, const std::string& o, const json& x, R r) {
         auto url = args::Text(o, x, "url");
         if (!url) return r->Reject(url.error().Message());
         if (!s.manifest_.shell_open || !manifest::IsOpenableAddress(*url))
           return r->Reject("shell:open: the address is not allowed: " + *url);
         // The thread copies the reply pointer and the address, since o, x and r refer to the
         // caller's objects, which may be gone once Call returns.
         std::thread([reply = r, url = *url] {
           if (auto opened = orvane::platform::OpenURL(url); !opened) return reply->Reject(opened.error().Message());
           reply->Resolve("null");
         }).detach();
       }},
      {"shell:execute", no_program},
      {"shell:spawn", no_program},
      {"process:exit", exit},
      {"process:restart", exit},
      {"updater:check",
       [](Services& s, const std::string&, const json&, R r) {
         std::thread([&s, reply = r] {
           auto update = s.updater_.Check();
           if (!update) return reply->Reject("updater:check: " + update.error().Message());
           reply->Resolve(update->dump());
         }).detach();
       }},
      {"updater:download_and_install",
       [](Services& s, const std::string& o, const json& x, R r) {
         auto version = args::Text(o, x, "version");
         if (!version) return r->Reject(version.error().Message());
         std::thread([&s, reply = r, version = *version] {
           // On success the service has already asked for the restart: the
           // program may end before the page sees this reply.
           auto installed = s.updater_.DownloadAndInstall(version);
           if (!installed) return reply->Reject("updater:download_and_install: " + installed.error().Message());
           reply->Resolve("null");
         }).detach();
       }},
      {"clipboard:write_text",
       [](Services& s, const std::string& o, const json& x, R r) {
         auto text = args::Text(o, x, "text");
         if (!text) return r->Reject(text.error().Message());
         s.host_.WriteClipboard(*text);
         r->Resolve("null");
       }},
      {"clipboard:read_text", [](Services& s, const std::string&, const json&, R r) { s.host_.ReadClipboard(r); }},
  }};
  // Stands before the lookup, so an array or null gets this message even under a name the table
  // lacks.
  if (auto object = args::Object(op, a); !object) return reply->Reject(object.error().Message());
  for (const Entry& e : kTable)
    if (e.op == op) return e.call(*this, op, a, reply);
  // Granted, but not built here.
  reply->Reject("not supported: " + op);
}

}  // namespace desktop::services
