// The registry's records, as the registry sends them and as quillet prints
// them (camelCase keys, passed on unchanged).
#pragma once

#include <string>
#include <vector>

#include "pkg/jsonwriter/jsonwriter.h"

namespace quillet::api {

struct Tool {
  std::string name;
  std::string description;  // omitted when empty

  void WriteJSON(orvane::json::Writer& w) const {
    w.BeginObject();
    w.Member("name", name);
    if (!description.empty()) w.Member("description", description);
    w.EndObject();
  }
};

// One MCP server of the organisation.
struct Server {
  std::string id;
  std::string name;
  std::string display_name;
  std::string description;
  std::string server_type;
  std::string status;
  std::string endpoint;
  std::vector<Tool> tools;  // omitted when empty
  int64_t tool_count = 0;   // omitted when zero

  void WriteMembers(orvane::json::Writer& w) const {
    w.Member("id", id);
    w.Member("name", name);
    w.Member("displayName", display_name);
    w.Member("description", description);
    w.Member("serverType", server_type);
    w.Member("status", status);
    w.Member("endpoint", endpoint);
    if (!tools.empty()) {
      w.Key("tools");
      w.BeginArray();
      for (const auto& t : tools) t.WriteJSON(w);
      w.EndArray();
    }
    if (tool_count != 0) w.Member("toolCount", tool_count);
  }
  void WriteJSON(orvane::json::Writer& w) const {
    w.BeginObject();
    WriteMembers(w);
    w.EndObject();
  }
};

}  // namespace quillet::api
