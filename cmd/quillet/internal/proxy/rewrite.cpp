#include "cmd/quillet/internal/proxy/rewrite.h"

#include <cctype>

#include "pkg/iputil/iputil.h"

namespace quillet::proxy {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection", "Proxy-Connection", "Keep-Alive",
                                                "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                                "Trailer", "Transfer-Encoding", "Upgrade"};
  for (auto n : kNames)
    if (EqualFold(n, name)) return true;
  return false;
}

namespace {

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::string CleanQuery(std::string_view q) {
  std::string out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    if (!part.empty() && part.find(';') == std::string_view::npos && ValidEscapes(part)) {
      if (!out.empty()) out += '&';
      out += part;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  bool a_slash = !a.empty() && a.back() == '/';
  bool b_slash = !b.empty() && b.front() == '/';
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::string HostPort(const orvane::url::URL& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.port.empty() ? host : host + ":" + u.port;
}

bool Idempotent(bhttp::verb method) {
  switch (method) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::options:
    case bhttp::verb::trace:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
      return true;
    default:
      return false;
  }
}

bhttp::request<bhttp::string_body> Rewrite(bhttp::request<bhttp::string_body>& in, const orvane::url::URL& target,
                                           const orvane::url::URL& gateway, const Incoming& incoming,
                                           std::string& path_and_query) {
  bhttp::request<bhttp::string_body> out;
  out.method_string(in.method_string());
  out.version(11);
  std::string query = gateway.raw_query;
  auto incoming_query = CleanQuery(target.raw_query);
  if (query.empty()) query = incoming_query;
  else if (!incoming_query.empty()) query += "&" + incoming_query;
  path_and_query = JoinPath(gateway.raw_path, target.raw_path);
  if (!query.empty()) path_and_query += "?" + query;
  out.target(path_and_query);

  CopyEndToEnd(in.base(), out.base(), [](std::string_view name) {
    return EqualFold(name, "Forwarded") || EqualFold(name, "X-Forwarded-For") ||
           EqualFold(name, "X-Forwarded-Host") || EqualFold(name, "X-Forwarded-Proto") || EqualFold(name, "Host") ||
           EqualFold(name, "Expect");
  });
  out.set(bhttp::field::host, HostPort(gateway));
  if (!incoming.tool_address.empty()) out.set("X-Forwarded-For", incoming.tool_address);
  out.set("X-Forwarded-Host", incoming.host);
  out.set("X-Forwarded-Proto", orvane::iputil::ForwardedScheme(SV(in["X-Forwarded-Proto"]), false));
  if (!incoming.token.empty()) out.set(bhttp::field::authorization, "Bearer " + incoming.token);
  if (!incoming.org.empty() && in["X-Organization-Id"].empty()) out.set("X-Organization-Id", incoming.org);
  out.body() = std::move(in.body());
  out.prepare_payload();
  return out;
}

}  // namespace quillet::proxy
