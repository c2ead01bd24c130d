// How a tool's request becomes the one the gateway gets: the hop-by-hop
// headers dropped, the gateway's address, the forwarding headers and the
// session's token and organisation put in. Pure functions; any thread.
#pragma once

#include <strings.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>

#include "pkg/url/url.h"

namespace quillet::proxy {

namespace bhttp = boost::beast::http;

inline std::string_view SV(boost::beast::string_view s) { return {s.data(), s.size()}; }

inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || ::strncasecmp(a.data(), b.data(), a.size()) == 0);
}

std::string Lower(std::string_view s);
// Without the blanks (spaces and tabs) at either end.
std::string_view Trim(std::string_view s);

// The hop-by-hop headers of HTTP/1.1, which never cross the proxy.
bool IsHopByHop(std::string_view name);

// The header names that the message's Connection headers list.
template <class Fields>
std::vector<std::string> ConnectionNamed(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (!EqualFold(SV(f.name_string()), "Connection")) continue;
    std::string_view v = SV(f.value());
    while (!v.empty()) {
      auto comma = v.find(',');
      auto item = Trim(v.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Copies the fields of from into to, without the hop-by-hop ones, those
// that from's Connection names, and those for which skip is true.
template <class From, class To, class Skip>
void CopyEndToEnd(const From& from, To& to, Skip skip) {
  auto named = ConnectionNamed(from);
  for (const auto& f : from) {
    std::string_view name = SV(f.name_string());
    if (IsHopByHop(name) || skip(name)) continue;
    bool listed = false;
    for (const auto& n : named) listed = listed || EqualFold(n, name);
    if (listed) continue;
    to.insert(f.name_string(), f.value());
  }
}

// The query without the parameters that cannot be read: those holding a
// ";" or a malformed percent escape.
std::string CleanQuery(std::string_view q);

// a and b joined with exactly one "/" between them.
std::string JoinPath(std::string_view a, std::string_view b);

// host[:port] of the URL, an IPv6 host in brackets.
std::string HostPort(const orvane::url::URL& u);

// Whether the gateway given a request of this method twice ends as if it
// had it once.
bool Idempotent(bhttp::verb method);

// What the tool's connection tells about the request beyond its bytes.
struct Incoming {
  std::string tool_address;  // for X-Forwarded-For; empty when unknown
  std::string host;          // the Host the request was addressed to
  std::string token;         // the session's access token; empty when none
  std::string org;           // the session's organisation; empty when none
};

// The request for the gateway: in's end-to-end headers and body (moved
// out of in), the gateway's address joined with target's path and query,
// and the forwarding, token and organisation headers. Its target is
// path_and_query.
bhttp::request<bhttp::string_body> Rewrite(bhttp::request<bhttp::string_body>& in, const orvane::url::URL& target,
                                           const orvane::url::URL& gateway, const Incoming& incoming,
                                           std::string& path_and_query);

// The start line and fields of a request of HTTP/1.1, and the blank line
// that ends them, as they go on the wire: what the serializer would write,
// in one piece made at once.
std::string RequestHead(const bhttp::request_header<>& head);
// The same for a response of HTTP/1.1: its status, its reason (the
// status's usual one when it has none) and its fields.
std::string ResponseHead(const bhttp::response_header<>& head);

}  // namespace quillet::proxy
