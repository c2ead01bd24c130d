/*
 * Fills an organisation server with fixed demo data: MCP servers with their tools, usage figures
 * in four groupings, and a person whose sign-ins approve themselves. The tables hold compact
 * literals; SeedDemo walks them once, turning argument texts into JSON Schemas and folding the
 * tools' counts into rows by server, tool and status. The environment rows are written by hand, so
 * their counts have to be kept equal to the sums over the tools. Everything is gathered in local
 * lists first and handed to the registry at the end.
 */
#include "tests/orgserver/demo.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::orgserver {

namespace {

// A tool, what the gateway counted of its calls, and its arguments: items
// "name:type:description" separated by "|", a name ending in "?" optional.
struct DemoTool {
  const char* name;
  const char* description;
  // In each row calls is ok + denied + failed, as in run_query: 147 = 127 + 9 + 11. The totals by
  // server and by status agree only while this holds.
  int64_t calls, ok, denied, failed;
  double avg_latency_ms;
  const char* arguments;
};

// The JSON Schema of a tool's arguments.
nlohmann::json argumentSchema(std::string_view arguments) {
  nlohmann::json properties = nlohmann::json::object(), required = nlohmann::json::array();
  while (!arguments.empty()) {
    // The last item has no separator: find gives npos, substr takes the whole rest, and the min
    // below keeps remove_prefix from running past the end.
    std::string_view item = arguments.substr(0, arguments.find('|'));
    arguments.remove_prefix(std::min(arguments.size(), item.size() + 1));
    std::string_view name = item.substr(0, item.find(':'));
    // An item needs both of its colons, since the + 1 here and below steps over one. Only the
    // first two split, so a description may hold colons but no vertical bar.
    item.remove_prefix(name.size() + 1);
    std::string_view type = item.substr(0, item.find(':'));
    std::string_view description = item.substr(type.size() + 1);
    bool optional = name.ends_with('?');
    // The mark is cut only after name.size() has served to split the item. The name "repository?"
    // becomes the property repository and stays out of required.
    if (optional) name.remove_suffix(1);
    properties[std::string(name)] = {{"type", type}, {"description", description}};
    if (!optional) required.push_back(name);
  }
  return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

struct DemoServer {
  const char* name;
  const char* display_name;
  const char* description;
  // Copied into the registry's entry; the gateway answers 403 for a server where it is false.
  bool access;
  std::vector<DemoTool> tools;
};

// The organisation's servers in the registry's order. Payroll is closed to
// the demo person, so their calls to it were denied.
const std::vector<DemoServer>& demoServers() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<DemoServer> servers = {
      {"github", "GitHub", "Repositories, issues and pull requests of the engineering teams", true,
       {{"search_code", "Search code across the organisation's repositories", 248, 244, 0, 4, 231.0,
         "query:string:Words or a regular expression to look for|repository?:string:Limit the search to one repository"},
        {"get_issue", "Read an issue with its comments", 197, 196, 0, 1, 88.5,
         "repository:string:The repository, as owner/name|number:integer:The issue number"},
        {"list_commits", "List the recent commits of a branch", 126, 121, 0, 5, 140.2,
         "repository:string:The repository, as owner/name|branch?:string:The branch; the default branch when left out"},
        {"create_pull_request", "Open a pull request from a pushed branch", 41, 37, 0, 4, 402.9,
         "repository:string:The repository, as owner/name|head:string:The pushed branch|title:string:The title"}}},
      {"linear", "Linear", "Product backlog and sprint planning", true,
       {{"list_issues", "List the issues of a team, filtered by state or assignee", 164, 163, 0, 1, 79.4,
         "team:string:The team key|state?:string:Only issues in this state|assignee?:string:Only issues assigned to this person"},
        {"create_issue", "File a new issue in a team's backlog", 58, 56, 0, 2, 131.8,
         "team:string:The team key|title:string:The title|description?:string:The description, as Markdown"},
        {"update_issue", "Change an issue's state, assignee or estimate", 65, 64, 0, 1, 104.6,
         "id:string:The issue id|state?:string:The new state|assignee?:string:The new assignee|estimate?:integer:The new estimate"}}},
      {"warehouse", "Analytics Warehouse", "Read-only SQL over the nightly analytics replica", true,
       {{"run_query", "Run a read-only SQL query (at most 10,000 rows)", 147, 127, 9, 11, 1104.3,
         "sql:string:One read-only SQL statement"},
        {"list_tables", "List the tables of a schema", 31, 31, 0, 0, 52.7,
         "schema:string:The schema"},
        {"describe_table", "Show a table's columns and their types", 25, 23, 0, 2, 61.9,
         "table:string:The table, as schema.table"}}},
      {"handbook", "Team Handbook", "Search and read the engineering handbook and runbooks", true,
       {{"search_pages", "Full-text search over the handbook", 102, 102, 0, 0, 71.2,
         "query:string:Words to look for"},
        {"get_page", "Read one page as Markdown", 39, 39, 0, 0, 45.6,
         "path:string:The page path"}}},
      {"incidents", "Incidents", "On-call incidents and their timelines", true,
       {{"list_incidents", "List open and recent incidents", 18, 17, 0, 1, 188.0,
         "status?:string:open or resolved"},
        {"get_incident", "Read an incident's timeline and responders", 11, 10, 0, 1, 249.3,
         "id:string:The incident id"}}},
      {"payroll", "Payroll", "Salaries and payslips; Finance team only", false,
       {{"get_payslip", "Fetch an employee's payslip for a month", 12, 0, 12, 0, 8.2,
         "employee:string:The employee id|month:string:The month, as YYYY-MM"},
        {"list_employees", "List employees with their cost centre", 0, 0, 0, 0, 0,
         "cost_centre?:string:Only employees of this cost centre"}}},
  };
  return servers;
}

// The same calls by the environment they came from.
const std::vector<UsageRow>& demoEnvironments() {
  // These add up to 1284 calls, 1230 ok, 21 denied and 33 failed, the same as the tools above. A
  // change to a tool's counts needs a matching change here.
  static const std::vector<UsageRow> rows = {
      {"production", "env-production", 803, 771, 12, 20, 221.4},
      {"staging", "env-staging", 322, 309, 5, 8, 268.9},
      {"development", "env-development", 159, 150, 4, 5, 301.7},
  };
  return rows;
}

// Adds a tool's calls to a row, keeping its average latency weighted by calls.
void add(UsageRow& row, int64_t calls, int64_t ok, int64_t denied, int64_t failed, double latency_ms) {
  // Without this, a tool with no calls added to an empty row would divide zero by zero and leave
  // NaN as the average.
  if (calls == 0) return;
  // The old count is the weight of the old average, so this must run before invocations grows. For
  // GitHub, 248 calls at 231.0 ms and then 197 at 88.5 ms give 74722.5 / 445, about 167.9 ms.
  row.avg_latency_ms = (row.avg_latency_ms * static_cast<double>(row.invocations) +
                        latency_ms * static_cast<double>(calls)) /
                       static_cast<double>(row.invocations + calls);
  row.invocations += calls;
  row.success_count += ok;
  row.denied_count += denied;
  row.error_count += failed;
}

}  // namespace

Person DemoPerson() {
  return Person{.user_email = "jordan.lee@harbor-labs.example",
                .user_id = "user-jordan",
                .org_id = "org-harbor-labs",
                .org_name = "Harbor Labs",
                .role = "member"};
}

void SeedDemo(OrgServer& server) {
  std::vector<McpServer> servers;
  std::vector<UsageRow> by_server, by_tool;
  UsageRow success{"success", "status-success"}, denied{"denied", "status-denied"}, failed{"error", "status-error"};
  for (const auto& s : demoServers()) {
    McpServer entry{.id = std::string("srv-") + s.name,
                    .name = s.name,
                    .display_name = s.display_name,
                    .description = s.description,
                    .endpoint = server.McpUrl(s.name),
                    .access = s.access};
    UsageRow row{s.display_name, entry.id};
    for (const auto& t : s.tools) {
      entry.tools.push_back({t.name, t.description, argumentSchema(t.arguments)});
      add(row, t.calls, t.ok, t.denied, t.failed, t.avg_latency_ms);
      // The table has no latency by outcome, so each status row takes the tool's overall average,
      // weighted by that outcome's count: run_query adds 127 calls to success, 9 to denied and 11
      // to error, at 1104.3 ms each.
      add(success, t.ok, t.ok, 0, 0, t.avg_latency_ms);
      add(denied, t.denied, 0, t.denied, 0, t.avg_latency_ms);
      add(failed, t.failed, 0, 0, t.failed, t.avg_latency_ms);
      // A tool without calls, such as list_employees, stays in its server's tool list but gets no
      // usage row.
      if (t.calls == 0) continue;
      UsageRow tool{t.name, entry.id + "/" + t.name};
      add(tool, t.calls, t.ok, t.denied, t.failed, t.avg_latency_ms);
      by_tool.push_back(tool);
    }
    // Moved only now, because the tool rows above still read entry.id.
    servers.push_back(std::move(entry));
    // Denied calls count as invocations, so Payroll has a row although none of its calls
    // succeeded.
    if (row.invocations > 0) by_server.push_back(row);
  }

  RegistryService& registry = server.Registry();
  registry.SetServers(std::move(servers));
  registry.SetUsage("server", std::move(by_server));
  registry.SetUsage("tool", std::move(by_tool));
  registry.SetUsage("environment", demoEnvironments());
  registry.SetUsage("status", {success, denied, failed});

  // Nobody is there to approve a sign-in in a browser.
  server.Identity().SetDeviceTiming(900, 1);
  server.Identity().SetSelfApproval(DemoPerson());
}

}  // namespace orvane::orgserver
