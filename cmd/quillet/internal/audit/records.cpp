// The JSON form of the scan records, shared by quillet, the desktop and the
// page: keys in declaration order, empty lists and texts left out where the
// record says so.
#include "cmd/quillet/internal/audit/audit.h"

namespace quillet::audit {

using orvane::json::Writer;

void DiscoveredServer::WriteJSON(Writer& w) const {
  w.BeginObject();
  w.Member("name", name);
  w.Member("endpoint", endpoint);
  w.Member("transport", transport);
  w.Member("status", status);
  w.Member("orvane_managed", orvane_managed);
  w.EndObject();
}

void DiscoveredExtension::WriteJSON(Writer& w) const {
  w.BeginObject();
  w.Member("client", client);
  w.Member("type", type);
  w.Member("name", name);
  w.MemberIfSet("version", version);
  w.MemberIfSet("marketplace", marketplace);
  w.Member("enabled", enabled);
  w.MemberIfSet("detail", detail);
  w.MemberIfSet("installed_at", installed_at);
  w.EndObject();
}

void ClientScanResult::WriteJSON(Writer& w) const {
  w.BeginObject();
  w.Member("client", client);
  w.Member("config_path", config_path);
  w.Member("exists", exists);
  if (!servers.empty()) orvane::json::MemberList(w, "servers", servers);
  w.MemberIfSet("parse_error", parse_error);
  w.EndObject();
}

void ScanSummary::WriteJSON(Writer& w) const {
  w.BeginObject();
  w.Member("total_clients", total_clients);
  w.Member("configured_count", configured_count);
  w.Member("total_servers", total_servers);
  w.Member("approved_servers", approved_servers);
  w.Member("unknown_servers", unknown_servers);
  w.Member("total_plugins", total_plugins);
  w.Member("total_skills", total_skills);
  w.EndObject();
}

void ScanResult::WriteJSON(Writer& w) const {
  w.BeginObject();
  w.Key("timestamp");
  w.Time(timestamp);
  w.Member("hostname", hostname);
  orvane::json::MemberList(w, "clients", clients);
  if (!extensions.empty()) orvane::json::MemberList(w, "extensions", extensions);
  w.Key("summary");
  summary.WriteJSON(w);
  w.EndObject();
}

}  // namespace quillet::audit
