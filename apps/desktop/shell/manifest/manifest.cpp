/*
 * Settles what window "main" may ask of the shell, and handles the texts around links and updates.
 * Grants are expanded through the table of sets into one flat set of operation names, which
 * Capability::Check then searches for each request. For updates, GeneratedContext supplies the
 * address template, FillEndpoint fills it in, and ReadUpdateAnswer turns the server's status and
 * body into a release record, null when there is nothing newer, or an error. The code here does no
 * network or file access itself.
 */
#include "apps/desktop/shell/manifest/manifest.h"

#include <glib.h>

#include <array>
#include <cstdio>
#include <map>
#include <vector>

#include "apps/desktop/shell/settings/settings.h"

namespace desktop::manifest {
namespace {

// A grant names an operation ("service:operation") or a set ("set:...").
using Sets = std::map<std::string, std::vector<std::string>, std::less<>>;

// The framework's and its plug-ins' sets, by name.
const Sets& sets() {
  // A set may list other sets but must never lead back to itself: resolve does not remember where
  // it has been and would recurse without end.
  static const Sets kSets = {
      {"set:core-default",
       {"set:app-default", "set:event-default", "set:image-default", "set:menu-default", "set:path-default",
        "set:resources-default", "set:tray-default", "set:webview-default", "set:window-default"}},
      {"set:app-default",
       {"app:version", "app:name", "app:framework_version", "app:identifier", "app:bundle_type",
        "app:register_listener", "app:remove_listener"}},
      {"set:event-default", {"event:listen", "event:unlisten", "event:emit", "event:emit_to"}},
      {"set:image-default", {"image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size"}},
      {"set:menu-default",
       {"menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at", "menu:items",
        "menu:get", "menu:popup", "menu:create_default", "menu:set_as_app_menu", "menu:set_as_window_menu",
        "menu:set_as_windows_menu", "menu:set_as_help_menu", "menu:text", "menu:set_text", "menu:is_enabled",
        "menu:set_enabled", "menu:set_accelerator", "menu:is_checked", "menu:set_checked", "menu:set_icon"}},
      {"set:path-default",
       {"path:resolve_directory", "path:resolve", "path:normalize", "path:join", "path:dirname", "path:extname",
        "path:basename", "path:is_absolute"}},
      {"set:resources-default", {"resources:close"}},
      {"set:tray-default",
       {"tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_menu", "tray:set_tooltip",
        "tray:set_title", "tray:set_visible", "tray:set_temp_dir_path", "tray:set_icon_as_template",
        "tray:set_show_menu_on_left_click"}},
      {"set:webview-default",
       {"webview:get_all_webviews", "webview:position", "webview:size", "webview:toggle_devtools"}},
      {"set:window-default",
       {"window:get_all_windows", "window:scale_factor", "window:inner_position", "window:outer_position",
        "window:inner_size", "window:outer_size", "window:current_monitor", "window:primary_monitor",
        "window:monitor_from_point", "window:available_monitors", "window:cursor_position", "window:title",
        "window:theme", "window:is_fullscreen", "window:is_minimized", "window:is_maximized", "window:is_focused",
        "window:is_decorated", "window:is_resizable", "window:is_maximizable", "window:is_minimizable",
        "window:is_closable", "window:is_visible", "window:is_enabled", "window:is_always_on_top",
        "window:toggle_maximize"}},
      {"set:notification-default",
       {"notification:is_permission_granted", "notification:request_permission", "notification:notify",
        "notification:register_action_types", "notification:register_listener", "notification:cancel",
        "notification:get_pending", "notification:remove_active", "notification:get_active",
        "notification:check_permissions", "notification:show", "notification:batch",
        "notification:list_channels", "notification:delete_channel", "notification:create_channel",
        "notification:permission_state"}},
      {"set:process-default", {"process:exit", "process:restart"}},
      {"set:shell-default", {"shell:open"}},
      {"set:updater-default", {"updater:check", "updater:download", "updater:install", "updater:download_and_install"}},
      // The clipboard's own default set grants nothing.
      {"set:clipboard-default", {}},
  };
  return kSets;
}

// The grants of window "main", none with a scope of its own.
const std::vector<std::string>& mainGrants() {
  // Some operations are granted twice, such as "shell:open", which "set:shell-default" also holds.
  // Repeats do no harm, but withdrawing one means removing it from both places. "shell:execute"
  // and "shell:spawn" are in no set and rest on their lines here alone.
  static const std::vector<std::string> kGrants = {
      "set:core-default",
      "clipboard:read_text",
      "clipboard:write_text",
      "set:notification-default",
      "notification:show",
      "notification:request_permission",
      "notification:is_permission_granted",
      "set:process-default",
      "process:restart",
      "set:shell-default",
      "shell:open",
      "shell:execute",
      "shell:spawn",
      "set:updater-default",
  };
  return kGrants;
}

// Follows sets down to operations: "set:core-default" leads to "set:event-default" and that to
// "event:listen". A name that is not in the table is taken as an operation, whatever its prefix,
// and an empty set adds nothing.
void resolve(std::string_view grant, std::set<std::string, std::less<>>& out) {
  if (auto it = sets().find(grant); it != sets().end()) {
    for (const auto& member : it->second) resolve(member, out);
    return;
  }
  out.emplace(grant);
}

// Letters and digits of any script count, not just those of ASCII.
bool isWordChar(gunichar c) { return c == '_' || g_unichar_isalnum(c); }

// Turns "1.2.3" (with or without a leading "v") into its three numbers;
// nullopt for anything else.
std::optional<std::array<long, 3>> semver(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::array<long, 3> n{};
  // sscanf needs a terminating null, which a string_view does not promise.
  std::string text(v);
  int used = 0;
  // %n stores how far the reading got and is not counted in the result, so 3 means that all three
  // numbers were read.
  if (std::sscanf(text.c_str(), "%ld.%ld.%ld%n", &n[0], &n[1], &n[2], &used) != 3) return std::nullopt;
  if (static_cast<size_t>(used) != text.size() && text[used] != '-' && text[used] != '+') return std::nullopt;
  return n;
}

}  // namespace

orvane::errors::Result<void> Capability::Check(std::string_view window, bool own_page,
                                               std::string_view operation) const {
  // Comes first, so that a foreign page shown in window "main" gets none of the window's grants.
  if (!own_page) return orvane::errors::Fail(std::string(operation) + " not allowed: the page is not the program's own");
  // Names are compared whole, with no patterns; the sets were already expanded when the capability
  // was made.
  if (window != window_ || !allowed_.contains(operation))
    return orvane::errors::Fail(std::string(operation) + " not allowed on window " + std::string(window));
  return {};
}

Capability MainWindowCapability() {
  std::set<std::string, std::less<>> allowed;
  for (const auto& grant : mainGrants()) resolve(grant, allowed);
  return Capability("main", std::move(allowed));
}

DesktopManifest GeneratedContext(const pages::PageTable& pages) {
  DesktopManifest m;
  m.identifier = std::string(settings::kAppIdentifier);
  // Only the address is kept, so the page table must outlive the manifest.
  m.pages = &pages;
  // The "v" belongs to the template, so the version is filled in without one: "1.2.3" ends the
  // address as "v1.2.3".
  m.update_endpoint = "https://updates.orvane.dev/api/v1/updates/orvane/{{target}}/{{arch}}/v{{current_version}}";
  return m;
}

bool IsOpenableAddress(std::string_view address) {
  std::string_view rest;
  // The comparison is case-sensitive. An address with no listed prefix leaves `rest` empty and is
  // refused below.
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (address.starts_with(prefix)) {
      rest = address.substr(prefix.size());
      break;
    }
  }
  // Validated before the GLib calls below, whose results are undefined on malformed UTF-8.
  if (rest.empty() || !g_utf8_validate(rest.data(), static_cast<gssize>(rest.size()), nullptr)) return false;
  if (!isWordChar(g_utf8_get_char(rest.data()))) return false;
  const char* next = g_utf8_next_char(rest.data());
  // A second character is required, so "tel:5" is refused and "tel:55" accepted. The bound is
  // tested before the read, as the view may end there without a null.
  return next < rest.data() + rest.size() && *next != '\n' && *next != '\r';
}

std::string FillEndpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                         std::string_view version) {
  std::string out(endpoint);
  auto replace = [&out](std::string_view what, std::string_view with) {
    // The search resumes after the inserted text, so a value that itself contains the placeholder
    // cannot make the loop endless.
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + with.size()))
      out.replace(at, what.size(), with);
  };
  replace("{{target}}", target);
  replace("{{arch}}", arch);
  replace("{{current_version}}", version);
  return out;
}

orvane::errors::Result<nlohmann::json> ReadUpdateAnswer(int status, std::string_view body, std::string_view current) {
  // No content means that there is no update, reported by the same null as an offer that is not
  // newer.
  if (status == 204) return nlohmann::json(nullptr);
  if (status < 200 || status > 299) return orvane::errors::Fail("update server answered status " + std::to_string(status));
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next test.
  nlohmann::json record = nlohmann::json::parse(body, nullptr, false);
  if (!record.is_object() || !record.contains("version") || !record["version"].is_string())
    return orvane::errors::Fail("the update server's answer is no release record");
  // A record either carries its own url and signature or lists platforms; what the platforms
  // object contains is not examined here.
  const bool direct = record.contains("url") && record["url"].is_string() && record.contains("signature") &&
                      record["signature"].is_string();
  const bool per_platform = record.contains("platforms") && record["platforms"].is_object();
  if (!direct && !per_platform) return orvane::errors::Fail("the update server's answer is no release record");
  std::string version = record["version"].get<std::string>();
  auto offered = semver(version), running = semver(current);
  if (!offered) return orvane::errors::Fail("the update server's answer is no release record");
  // The numbers are compared in order, so 1.10.0 is newer than 1.9.9, which a comparison of texts
  // would get wrong. If the running version cannot be read, any well-formed offer counts as newer.
  if (running && *offered <= *running) return nlohmann::json(nullptr);
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  auto text = [&record](const char* key) {
    // A field that is missing or not a string becomes null, so the result has the same keys either
    // way.
    return record.contains(key) && record[key].is_string() ? record[key] : nlohmann::json(nullptr);
  };
  return nlohmann::json{{"version", version}, {"currentVersion", current}, {"date", text("pub_date")},
                        {"body", text("notes")}};
}

}  // namespace desktop::manifest
