/*
 * Turns a request read from a tool into the one sent to the gateway, and writes message heads out
 * as wire text. Rewrite takes the path and query from JoinPath and CleanQuery, copies the fields
 * that may cross the proxy, then sets its own over them, so the copy has to come first. It moves
 * the body out of the incoming request but leaves that request's fields in place. RequestHead and
 * ResponseHead differ only in the start line they hand to WireHead.
 */
#include "cmd/quillet/internal/proxy/rewrite.h"

#include <cctype>
#include <initializer_list>

#include "pkg/iputil/iputil.h"

namespace quillet::proxy {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 would be where char is signed.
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

// Each "%" needs two hex digits after it: "%41" passes, while "%4" fails the bounds test because i
// + 2 reaches the size.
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

// Kept parameters stay byte for byte and in order, and empty ones vanish: "a=1&&b=%zz&c=3" becomes
// "a=1&c=3".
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

// At most one slash is dropped or added: "/v1/" and "/mcp" give "/v1/mcp", and "/v1" with an empty
// b gives "/v1/".
std::string JoinPath(std::string_view a, std::string_view b) {
  bool a_slash = !a.empty() && a.back() == '/';
  bool b_slash = !b.empty() && b.front() == '/';
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::string HostPort(const orvane::url::URL& u) {
  // A colon in the host marks IPv6, whose own colons would blur into the port's: "::1" with port
  // "8080" gives "[::1]:8080".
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
  // Copied as text, so a method that Beast has no verb for survives.
  out.method_string(in.method_string());
  out.version(11);
  // The gateway URL's own query goes first and is not filtered: "k=1" there and "a=2" from the
  // tool give "k=1&a=2".
  std::string query = gateway.raw_query;
  auto incoming_query = CleanQuery(target.raw_query);
  if (query.empty()) query = incoming_query;
  else if (!incoming_query.empty()) query += "&" + incoming_query;
  path_and_query = JoinPath(gateway.raw_path, target.raw_path);
  if (!query.empty()) path_and_query += "?" + query;
  out.target(path_and_query);

  // The tool's forwarding fields are left out so that only the values set below reach the gateway;
  // without a known tool address, no X-Forwarded-For is sent. Expect is dropped because the body
  // is already held whole.
  CopyEndToEnd(in.base(), out.base(), [](std::string_view name) {
    return EqualFold(name, "Forwarded") || EqualFold(name, "X-Forwarded-For") ||
           EqualFold(name, "X-Forwarded-Host") || EqualFold(name, "X-Forwarded-Proto") || EqualFold(name, "Host") ||
           EqualFold(name, "Expect");
  });
  out.set(bhttp::field::host, HostPort(gateway));
  if (!incoming.tool_address.empty()) out.set("X-Forwarded-For", incoming.tool_address);
  out.set("X-Forwarded-Host", incoming.host);
  // Read from in, since the copy above left this field out.
  out.set("X-Forwarded-Proto", orvane::iputil::ForwardedScheme(SV(in["X-Forwarded-Proto"]), false));
  // Replaces an Authorization copied from the tool; with no token, the tool's own stays.
  if (!incoming.token.empty()) out.set(bhttp::field::authorization, "Bearer " + incoming.token);
  // The session's organisation is used only when the tool sent none or an empty one.
  if (!incoming.org.empty() && in["X-Organization-Id"].empty()) out.set("X-Organization-Id", incoming.org);
  out.body() = std::move(in.body());
  // Has to follow the body: the length is computed from it, and a body that arrived chunked goes
  // out with a Content-Length, its Transfer-Encoding having been dropped.
  out.prepare_payload();
  return out;
}

namespace {

// start, CRLF, each field as "Name: value" and CRLF, and CRLF.
std::string WireHead(std::initializer_list<boost::beast::string_view> start, const bhttp::fields& fields) {
  // The 4 covers the CRLF after the start line and the final one; each field's 4 covers ": " and
  // its CRLF. "Host: a" thus counts 4 + 1 + 4 = 9 bytes, and the text is built in one allocation.
  size_t size = 4;
  for (auto part : start) size += part.size();
  for (const auto& f : fields) size += f.name_string().size() + f.value().size() + 4;
  std::string out;
  out.reserve(size);
  for (auto part : start) out.append(part.data(), part.size());
  out.append("\r\n");
  for (const auto& f : fields) {
    auto name = f.name_string();
    auto value = f.value();
    out.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace

std::string RequestHead(const bhttp::request_header<>& head) {
  return WireHead({head.method_string(), " ", head.target(), " HTTP/1.1"}, head);
}

std::string ResponseHead(const bhttp::response_header<>& head) {
  char code[4] = {0};
  // The remainder keeps the status to three digits, so each character below is a digit: 404 gives
  // '4', '0', '4'.
  unsigned status = head.result_int() % 1000;
  code[0] = static_cast<char>('0' + status / 100);
  code[1] = static_cast<char>('0' + status / 10 % 10);
  code[2] = static_cast<char>('0' + status % 10);
  auto reason = head.reason();
  if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(head.result_int()));
  return WireHead({"HTTP/1.1 ", boost::beast::string_view(code, 3), " ", reason}, head);
}

}  // namespace quillet::proxy
