// Which server entries are Orvane's.
#include <algorithm>
#include <cctype>

#include "cmd/quillet/internal/config/config.h"
#include "pkg/url/url.h"

namespace quillet::config {

// Decides whether a server entry points at Orvane. FieldsOf lifts the usable fields out of the
// JSON, EntryEndpoint reduces them to one endpoint and transport, and IsOurs tests that endpoint
// against the local proxy, the gateway and the address form generated for the entry's name. The
// functions keep no state between calls.
Endpoint EntryEndpoint(const EntryFields& e) {
  Endpoint out{"", "unknown"};
  // The first field present wins, even if it holds an empty string: url "" beside a command gives
  // an empty endpoint, not stdio.
  if (e.url) {
    out.endpoint = *e.url;
  } else if (e.server_url) {
    out.endpoint = *e.server_url;
  } else if (e.command) {
    out.transport = "stdio";
    // A command that is handed a URL is judged by that URL, so a bridge to a remote server can
    // still be recognised.
    out.endpoint = e.first_url_arg ? *e.first_url_arg : *e.command;
  }
  if (out.transport == "unknown") {
    if (e.type) out.transport = *e.type;
    else if (!out.endpoint.empty()) out.transport = "http";
  }
  return out;
}

EntryFields FieldsOf(const nlohmann::json& entry) {
  EntryFields f;
  if (!entry.is_object()) return f;
  // A value of another type counts as absent, since get would throw on it.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  f.url = text("url");
  f.server_url = text("serverUrl");
  f.command = text("command");
  f.type = text("type");
  if (auto args = entry.find("args"); args != entry.end() && args->is_array())
    for (const auto& a : *args)
      if (a.is_string()) {
        const std::string& s = a.get_ref<const std::string&>();
        if (IsURLArgument(s)) {
          f.first_url_arg = s;
          break;
        }
      }
  return f;
}

bool IsOrvaneSidecar(const std::string& endpoint, int proxy_port) {
  auto u = orvane::url::Parse(endpoint);
  if (!u) return false;
  std::string scheme = u->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http") return false;
  if (u->host != "127.0.0.1" && u->host != "localhost" && u->host != "::1") return false;
  if (u->port.empty() || u->port != std::to_string(proxy_port)) return false;
  return u->path.find("/mcp/") != std::string::npos || u->path.ends_with("/mcp");
}

// Plain text prefixes decide here, so case matters. The slash after the gateway stops a longer
// host name that merely begins with it from matching.
bool IsOrvaneEndpoint(const std::string& endpoint, const std::string& gateway, int proxy_port) {
  if (endpoint.empty()) return false;
  if (IsOrvaneSidecar(endpoint, proxy_port)) return true;
  if (gateway.empty()) return false;
  if (endpoint.starts_with(gateway + "/mcp/") || endpoint.starts_with(gateway + "/api/")) return true;
  return endpoint.starts_with(gateway + "/") && endpoint.ends_with("/mcp");
}

namespace {

// "http://127.0.0.1:<port>/<segment>/mcp" for some port: the entry quillet
// generated for the name, whatever the port was then, with the name as the
// segment as it is written now or as earlier versions wrote it.
bool isGeneratedForName(std::string_view endpoint, std::string_view name) {
  constexpr std::string_view kBase = "http://127.0.0.1:";
  if (!endpoint.starts_with(kBase)) return false;
  endpoint.remove_prefix(kBase.size());
  size_t digits = 0;
  while (digits < endpoint.size() && std::isdigit(static_cast<unsigned char>(endpoint[digits]))) ++digits;
  if (digits == 0 || digits > 5) return false;
  endpoint.remove_prefix(digits);
  auto names = [&](std::string_view segment) {
    // The 5 is the leading slash plus "/mcp": for "git" the rest must be "/git/mcp", 3 + 5 = 8
    // characters. Testing the size first also keeps substr in range.
    return endpoint.size() == segment.size() + 5 && endpoint.starts_with('/') &&
           endpoint.substr(1, segment.size()) == segment && endpoint.ends_with("/mcp");
  };
  return names(orvane::url::EscapePathSegment(name)) || names(name);
}

}  // namespace

bool IsOurs(std::string_view name, const nlohmann::json& entry, const std::string& gateway, int proxy_port) {
  if (!entry.is_object()) return false;
  const std::string endpoint = EntryEndpoint(FieldsOf(entry)).endpoint;
  // The second test catches entries whose port is no longer proxy_port, which the sidecar test
  // refuses.
  return IsOrvaneEndpoint(endpoint, gateway, proxy_port) || isGeneratedForName(endpoint, name);
}

}  // namespace quillet::config
