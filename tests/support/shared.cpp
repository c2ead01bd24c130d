/*
 * Supplies tests and benchmarks with a bounded wait, a port to listen on, a comparison of two
 * texts and bulk JSON. FreePort builds on two local helpers: ephemeralRange tells it which ports
 * to avoid, and bindable probes each candidate. It alone keeps state between calls, a set of ports
 * and a random generator shared by all threads of the process. The two JSON builders depend only
 * on their argument, so equal arguments give equal bytes.
 */
#include "tests/support/shared.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvane::testutil {

bool WaitUntil(const std::function<bool()>& done) {
  // The steady clock keeps the limit right when the system time is changed during a wait.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // Short pauses first, for what comes at once; then a look every 20 ms.
  auto pause = std::chrono::milliseconds(1);
  // The condition is asked before the deadline is looked at, so something that came true during
  // the last pause still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

// The range the kernel hands out for outgoing connections and for bind to
// port 0; whatever else runs beside the tests takes its ports from there.
std::pair<int, int> ephemeralRange() {
  // These values stand when the file cannot be opened, as on a system without /proc.
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A partial read may already have overwritten low, so both values are put back together.
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  return {low, high};
}

// The answer holds only for the moment of the probe, as the socket is closed again. It never
// listens, so nobody can connect to it.
bool bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Matches from the front, then from the back, and accepts when the two parts cover all of `was`.
// For "ac" and "abc" both parts are 1 long, and the byte between them, "b", is returned. For "abc"
// and "axc" they cover 2 of 3 bytes, so there is no answer.
std::optional<std::string> Insertion(std::string_view was, std::string_view now) {
  // Also keeps the indexes into `now` in range and the size difference below from wrapping round.
  if (now.size() < was.size()) return std::nullopt;
  size_t prefix = 0;
  while (prefix < was.size() && was[prefix] == now[prefix]) ++prefix;
  // Limited to what the prefix left over, so no byte counts twice: "aa" and "aaa" give prefix 2,
  // suffix 0 and the insertion "a".
  size_t suffix = 0;
  while (suffix < was.size() - prefix && was[was.size() - 1 - suffix] == now[now.size() - 1 - suffix]) ++suffix;
  if (prefix + suffix != was.size()) return std::nullopt;
  return std::string(now.substr(prefix, now.size() - was.size()));
}

// A port that a test's server binds only after this returns must not be
// taken meanwhile by another test's client connection or listener, so it
// comes from outside the kernel's ephemeral range, and never twice from one
// process. Test processes running side by side start their search at
// different places.
uint16_t FreePort() {
  static std::mutex mu;
  static std::set<uint16_t> given;
  // Process id and clock together give processes started at the same moment different seeds.
  static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  auto [low, high] = ephemeralRange();
  // With the default range this is 10000 to 32767. If fewer than about a thousand ports lie below
  // the range, those above it are used, such as 61000 to 65535.
  int first = 10000, last = low - 1;
  if (last - first < 1000) first = high + 1, last = 65535;
  // Held from the random pick to the insert, so two threads cannot be given the same port.
  std::lock_guard lock(mu);
  int span = last - first + 1;
  int start = static_cast<int>(pick() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    // Wraps from the last port to the first, so each port in the range is tried once wherever the
    // search starts.
    auto port = static_cast<uint16_t>(first + (start + i) % span);
    if (!given.contains(port) && bindable(port)) {
      given.insert(port);
      return port;
    }
  }
  throw std::system_error(EADDRINUSE, std::generic_category(),
                          "no free loopback port in " + std::to_string(first) + ".." + std::to_string(last));
}

std::string LargeScan(int servers) {
  const char* names[] = {"claude-code", "claude-desktop", "cursor", "windsurf", "vscode",
                         "cline",       "continue",       "zed",    "amazon-q"};
  nlohmann::json clients = nlohmann::json::array();
  int managed = 0;
  for (const char* name : names) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < servers; ++i) {
      // Indexes 0, 3, 6 and so on are ours. For 1,000 servers that is 334 per client, 3,006
      // approved and 5,994 unknown in all.
      const bool ours = i % 3 == 0;
      managed += ours;
      const std::string id = std::string(name) + "-server-" + std::to_string(i);
      list.push_back({{"name", id},
                      {"endpoint", "http://127.0.0.1:7777/" + id + "/mcp?team=platform"},
                      {"transport", "streamableHttp"},
                      {"status", ours ? "approved" : "unknown"},
                      {"orvane_managed", ours}});
    }
    clients.push_back({{"client", name},
                       {"config_path", std::string("/home/u/.") + name + "/mcp.json"},
                       {"exists", true},
                       {"servers", std::move(list)}});
  }
  // The 9 must match the length of `names`, as must the two client counts in the summary.
  const int total = servers * 9;
  nlohmann::json scan = {{"timestamp", "2026-12-16T10:00:00Z"},
                         {"hostname", "box"},
                         {"clients", std::move(clients)},
                         {"summary",
                          {{"total_clients", 9},
                           {"configured_count", 9},
                           {"total_servers", total},
                           {"approved_servers", managed},
                           {"unknown_servers", total - managed}}}};
  return scan.dump() + "\n";
}

std::string LargeServers(size_t bytes) {
  std::string out = "[\n";
  // The size is checked before each whole server, so the text overshoots rather than cutting one
  // short. A request of 2 bytes or fewer gives an empty list.
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ",\n";
    const std::string id = std::to_string(i);
    out += "  {\n    \"id\": \"srv-" + id + "\",\n    \"name\": \"server-" + id + "\",\n    \"displayName\": \"Server " +
           id + "\",\n    \"description\": \"Tools of team " + id +
           " \xe2\x80\x94 issues, reviews and builds\",\n    \"serverType\": \"remote\",\n    \"status\": \"active\",\n"
           "    \"endpoint\": \"https://gateway.example/" + id + "/mcp\",\n    \"tools\": [";
    for (int t = 0; t < 20; ++t)
      out += std::string(t ? "," : "") + "\n      {\n        \"name\": \"tool_" + std::to_string(t) +
             "\",\n        \"description\": \"Runs step " + std::to_string(t) + " of the team's work\"\n      }";
    // Every fourth server, starting with the first, is one the user has no access to.
    out += "\n    ],\n    \"toolCount\": 20,\n    \"access\": " + std::string(i % 4 ? "true" : "false") + "\n  }";
  }
  return out + "\n]\n";
}

}  // namespace orvane::testutil
