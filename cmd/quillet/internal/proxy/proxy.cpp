#include "cmd/quillet/internal/proxy/proxy.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/deviceauth/deviceauth.h"
#include "pkg/iputil/iputil.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/logging/logging.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/url/url.h"

namespace quillet::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace logging = orvane::logging;
using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::strfmt::Sprintf;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;
using orvane::timeutil::SleepFor;
using orvane::timeutil::WaitForStop;

namespace {

constexpr auto kOnDemandWindow = std::chrono::seconds(30);
constexpr size_t kMaxIdleUpstreams = 16;  // per serving loop
constexpr size_t kMaxReasonBytes = 4096;
constexpr std::string_view kFallbackReply =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Orvane could not authorize this request"}})";

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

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

// The hop-by-hop headers of HTTP/1.1, which never cross the proxy, plus
// every header that the message's own Connection header names.
bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection", "Proxy-Connection", "Keep-Alive",
                                                "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                                "Trailer", "Transfer-Encoding", "Upgrade"};
  for (auto n : kNames)
    if (EqualFold(n, name)) return true;
  return false;
}

template <class Fields>
std::vector<std::string> ConnectionNamed(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (!EqualFold(SV(f.name_string()), "Connection")) continue;
    std::string_view v(f.value().data(), f.value().size());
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

// Copies the fields of from into to, without the hop-by-hop ones and
// without those for which skip is true.
template <class From, class To, class Skip>
void CopyEndToEnd(const From& from, To& to, Skip skip) {
  auto named = ConnectionNamed(from);
  for (const auto& f : from) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    if (IsHopByHop(name) || skip(name)) continue;
    bool listed = false;
    for (const auto& n : named) listed = listed || EqualFold(n, name);
    if (listed) continue;
    to.insert(f.name_string(), f.value());
  }
}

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

// The query without the parameters that cannot be read: those holding a
// ";" or a malformed percent escape.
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

// A JSON document followed by a newline, as the local replies are written.
std::string LocalJSON(std::string_view error, std::string_view message) {
  orvane::json::Writer w(orvane::json::Style::kCompact);
  w.BeginObject();
  w.Member("error", error);
  w.Member("message", message);
  w.EndObject();
  auto doc = std::move(w).Finish();
  return (doc ? *doc : std::string("{}")) + "\n";
}

std::string RPCErrorReply(const std::string& message) {
  orvane::json::Writer w(orvane::json::Style::kCompact);
  w.BeginObject();
  w.Member("jsonrpc", "2.0");
  w.Key("id");
  w.Null();
  w.Key("error");
  w.BeginObject();
  w.Member("code", -32001);
  w.Member("message", message);
  w.EndObject();
  w.EndObject();
  auto doc = std::move(w).Finish();
  return doc ? *doc : std::string(kFallbackReply);
}

bool IsFatalRefresh(const Error& e) {
  if (e.Is(auth::kSignedOut)) return true;
  const auto& m = e.Message();
  return m.find("status 400") != std::string::npos || m.find("status 401") != std::string::npos ||
         m.find("status 403") != std::string::npos;
}

Error FromCode(std::string_view op, const error_code& ec) { return Error(std::string(op) + ": " + ec.message()); }

// Whether the gateway given a request of this method twice ends as if it
// had it once.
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

// A reply goes out in several writes (the header, then the body as it
// comes): without this, each small write after the first waits for the
// peer's delayed acknowledgement of the one before.
void NoDelay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

// A connection to the gateway, plain or over TLS (then verified for the
// gateway's host).
struct Upstream {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  std::chrono::steady_clock::time_point idle_since;
  tcp::socket& socket() { return plain ? plain->socket() : beast::get_lowest_layer(*tls).socket(); }
};

// A serving thread's event loop with the gateway connections that its
// sessions left open for the next request. Everything in it but io is
// touched only on the loop's thread.
struct Loop {
  asio::io_context io{1};
  std::vector<Upstream> idle;  // the most recently used last
  asio::steady_timer sweep{io};
  bool sweeping = false;
};

// One connection of a tool. Its socket, every operation on it and its
// gateway connections live on its loop.
struct Session {
  Session(tcp::socket socket, Loop& l) : tool(std::move(socket)), loop(l) {
    error_code ec;
    auto remote = tool.socket().remote_endpoint(ec);
    if (!ec) address = remote.address().to_string();
  }
  beast::tcp_stream tool;
  Loop& loop;
  std::string address;  // the tool's, for X-Forwarded-For; empty when unknown
  bool busy = false;                   // a request is being answered
  std::function<void()> close_upstream;  // set while a gateway exchange is open
};

struct Proxy::Impl {
  std::string listen_addr;
  orvane::url::URL gateway;
  std::string gateway_text;
  std::string platform;
  milliseconds refresh_lead;
  milliseconds min_refresh;
  Timing timing;

  std::shared_mutex creds_mu;
  auth::Credentials creds;
  bool have_creds = false;
  std::mutex refresh_mu;
  deviceauth::Signer signer;
  std::atomic<bool> key_held{false};  // the signer has its key, which it keeps for good
  std::mutex tls_mu;
  std::shared_ptr<ssl::context> tls;  // see tlsContext

  std::stop_source stop;  // requested when Run's token is
  std::atomic<uint16_t>* port = nullptr;

  std::vector<std::unique_ptr<Loop>> loops;  // one per serving thread; the listener is on the first
  size_t next_loop = 0;                      // the loop of the next accepted tool; the listener's strand only
  asio::thread_pool blocking{4};  // key store, credentials file and platform calls
  std::unique_ptr<tcp::acceptor> acceptor;

  std::mutex sessions_mu;
  std::condition_variable sessions_cv;
  std::map<Session*, std::shared_ptr<Session>> sessions;
  std::atomic<bool> closing{false};

  // --- credentials ---

  bool tokenExpiring() {
    std::shared_lock lock(creds_mu);
    if (!have_creds) return false;
    if (!creds.HasExpiry()) return true;
    auto left = creds.expires_at.unix_nanos - orvane::timeutil::NowUTC().unix_nanos;
    return left < std::chrono::nanoseconds(kOnDemandWindow).count();
  }

  std::pair<std::string, std::string> tokenAndOrg() {
    std::shared_lock lock(creds_mu);
    return {creds.access_token, creds.org_id};
  }

  Result<void> refreshOnce(std::stop_token st) {
    auth::Credentials held;
    {
      std::shared_lock lock(creds_mu);
      held = creds;
    }
    auto fresh = auth::RefreshShared(st, platform, held);
    if (!fresh) return Fail(fresh.error());
    auto expires = fresh->expires_at;
    {
      std::unique_lock lock(creds_mu);
      creds = std::move(*fresh);
      have_creds = true;
    }
    logging::Info("rotated access token", {{"expires_at", expires}});
    return {};
  }

  bool reloadFromDisk() {
    auto disk = auth::Load();
    if (!disk) return false;
    std::unique_lock lock(creds_mu);
    if (disk->access_token == creds.access_token) return false;
    if (have_creds && !(disk->expires_at.unix_nanos > creds.expires_at.unix_nanos)) {
      logging::Debug("ignoring credentials on disk: not newer than the ones in memory",
                 {{"on_disk_expires", disk->expires_at}, {"in_memory_expires", creds.expires_at}});
      return false;
    }
    auto user = disk->user_email;
    creds = std::move(*disk);
    have_creds = true;
    logging::Info("adopted refreshed credentials from disk", {{"user", user}});
    return true;
  }

  // True when new credentials were adopted, false when stopped first.
  bool waitForNewCredentials(std::stop_token st) {
    while (SleepFor(st, timing.reload_poll))
      if (reloadFromDisk()) return true;
    return false;
  }

  void refreshLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      milliseconds wait;
      {
        std::shared_lock lock(creds_mu);
        if (creds.HasExpiry()) {
          auto left = std::chrono::nanoseconds(creds.expires_at.unix_nanos - orvane::timeutil::NowUTC().unix_nanos);
          wait = std::chrono::duration_cast<milliseconds>(left - refresh_lead);
        } else {
          wait = milliseconds::min();
        }
      }
      if (wait < min_refresh) wait = min_refresh;
      logging::Debug("scheduling next token refresh", {{"wait", wait}});
      if (!SleepFor(st, wait)) return;
      auto r = refreshOnce(st);
      if (r) continue;
      if (IsFatalRefresh(r.error())) {
        logging::Error("refresh token rejected — run `quillet login`; the proxy will pick up the new credentials "
                   "automatically",
                   {r.error()});
        if (!waitForNewCredentials(st)) return;
      } else {
        logging::Warn("refresh failed (transient) — will retry", {r.error()});
      }
    }
  }

  void refreshOnDemand(std::stop_token st) {
    if (!tokenExpiring()) return;
    std::lock_guard lock(refresh_mu);
    if (!tokenExpiring()) return;
    if (auto r = refreshOnce(st); !r) logging::Warn("token expired and an on-demand refresh failed", {r.error()});
  }

  // Whether the session was recovered after a gateway 401 to a request
  // that carried sent_authorization.
  bool recoverSession(std::stop_token st, const std::string& sent_authorization) {
    if (reloadFromDisk()) {
      logging::Info("gateway rejected the token; adopted newer credentials from disk");
      return true;
    }
    std::lock_guard lock(refresh_mu);
    // The request left before another one's refresh ended: that refresh
    // serves it too. Refreshing again would retire the token that the
    // requests sent since then carry, and each of their 401s would refresh
    // once more.
    if (auto token = tokenAndOrg().first; !token.empty() && "Bearer " + token != sent_authorization) {
      logging::Info("gateway rejected the token; refreshed the session");
      return true;
    }
    if (auto r = refreshOnce(st); !r) {
      logging::Warn("gateway rejected the token and refreshing failed — sign in again", {r.error()});
      return false;
    }
    logging::Info("gateway rejected the token; refreshed the session");
    return true;
  }

  // --- serving ---

  // Runs f on a thread of the blocking pool and resumes the caller on its
  // own executor when f is done.
  asio::awaitable<void> offLoop(std::function<void()> f) {
    co_await asio::co_spawn(
        blocking.get_executor(), [&f]() -> asio::awaitable<void> {
          f();
          co_return;
        },
        asio::use_awaitable);
  }

  // Whether a request is addressed to this proxy: its Host names the
  // loopback address or localhost at the listening port, and an Origin, when
  // sent, is the proxy's own. Pages of other sites that a browser was made
  // to send here (DNS rebinding) fail one or the other.
  bool addressedHere(const bhttp::request<bhttp::string_body>& req) const {
    auto p = std::to_string(port->load());
    auto host = Lower(std::string_view(req[bhttp::field::host].data(), req[bhttp::field::host].size()));
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    auto origin = req[bhttp::field::origin];
    if (origin.empty()) return true;
    auto o = Lower(std::string_view(origin.data(), origin.size()));
    return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
  }

  template <class Body>
  asio::awaitable<bool> send(Session& s, bhttp::response<Body>& res, bool json) {
    res.prepare_payload();
    error_code ec;
    co_await bhttp::async_write(s.tool, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (json) logging::Debug("writing a local JSON reply", {FromCode("write", ec)});
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> simple(Session& s, const bhttp::request<bhttp::string_body>& req, bhttp::status status,
                               std::string content_type, std::string body, bool json) {
    bhttp::response<bhttp::string_body> res{status, 11};
    res.set(bhttp::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    co_return co_await send(s, res, json);
  }

  asio::awaitable<bool> badGateway(Session& s, const bhttp::request<bhttp::string_body>& req, const Error& e) {
    logging::Warn("upstream request failed", {e});
    co_return co_await simple(s, req, bhttp::status::bad_gateway, "text/plain; charset=utf-8",
                              "upstream gateway unreachable: " + e.Message() + "\n", false);
  }

  // Answers one request; false when the connection must close.
  asio::awaitable<bool> handle(Session& s, bhttp::request<bhttp::string_body>& req) {
    if (!addressedHere(req))
      co_return co_await simple(s, req, bhttp::status::forbidden, "application/json",
                                LocalJSON("forbidden", "requests must be addressed to the Orvane proxy itself"),
                                true);
    std::string_view target(req.target().data(), req.target().size());
    auto parsed = orvane::url::Parse(target);
    if (!parsed || target.empty() || target.front() != '/')
      co_return co_await simple(s, req, bhttp::status::bad_request, "text/plain; charset=utf-8",
                                "400 Bad Request", false);
    const auto& path = parsed->path;
    if (path == "/health")
      co_return co_await simple(s, req, bhttp::status::ok, "text/plain; charset=utf-8", "ok", false);
    if (path.starts_with("/.well-known/") || path == "/register")
      co_return co_await simple(
          s, req, bhttp::status::not_found, "application/json",
          LocalJSON("not_found", "the Orvane proxy handles authentication; no OAuth is needed here"), true);
    co_return co_await forward(s, req, *parsed);
  }

  asio::awaitable<bool> forward(Session& s, bhttp::request<bhttp::string_body>& in, const orvane::url::URL& target) {
    auto st = stop.get_token();
    // Only a refresh needs the blocking pool; the test alone does not.
    if (tokenExpiring()) co_await offLoop([&] { refreshOnDemand(st); });

    bhttp::request<bhttp::string_body> out;
    out.method_string(in.method_string());
    out.version(11);
    std::string query = gateway.raw_query;
    auto incoming_query = CleanQuery(target.raw_query);
    if (query.empty()) query = incoming_query;
    else if (!incoming_query.empty()) query += "&" + incoming_query;
    std::string path_and_query = JoinPath(gateway.raw_path, target.raw_path);
    if (!query.empty()) path_and_query += "?" + query;
    out.target(path_and_query);

    CopyEndToEnd(in.base(), out.base(), [](std::string_view name) {
      return EqualFold(name, "Forwarded") || EqualFold(name, "X-Forwarded-For") ||
             EqualFold(name, "X-Forwarded-Host") || EqualFold(name, "X-Forwarded-Proto") || EqualFold(name, "Host") ||
             EqualFold(name, "Expect");
    });
    out.set(bhttp::field::host, HostPort(gateway));
    if (!s.address.empty()) out.set("X-Forwarded-For", s.address);
    out.set("X-Forwarded-Host", in[bhttp::field::host]);
    auto proto = in["X-Forwarded-Proto"];
    out.set("X-Forwarded-Proto", orvane::iputil::ForwardedScheme(std::string_view(proto.data(), proto.size()), false));
    auto [token, org] = tokenAndOrg();
    if (!token.empty()) out.set(bhttp::field::authorization, "Bearer " + token);
    if (!org.empty() && in["X-Organization-Id"].empty()) out.set("X-Organization-Id", org);
    out.body() = std::move(in.body());
    out.prepare_payload();

    // A kept connection that the gateway closed meanwhile goes once more
    // on a new one: when the request could not be written to it, or when
    // it is idempotent and nothing of the response came.
    for (bool first = true;; first = false) {
      // The proof covers the method, the full URL and the body. The gateway
      // takes each proof once: a request sent again carries a new one.
      orvane::http::Request proof;
      proof.method = std::string(out.method_string());
      proof.url = Lower(gateway.scheme) + "://" + HostPort(gateway) + path_and_query;
      proof.body = out.body();
      Result<void> signed_ok;
      // Once the key is held, signing touches no store and runs here.
      if (key_held.load()) signed_ok = signer.Sign(proof);
      else co_await offLoop([&] { signed_ok = signer.Sign(proof); });
      if (!signed_ok) co_return co_await badGateway(s, in, signed_ok.error());
      key_held = true;
      for (const auto& h : proof.headers) out.set(h.name, h.value);

      auto scheme = Lower(gateway.scheme);
      if (scheme != "http" && scheme != "https")
        co_return co_await badGateway(s, in, Error(Sprintf("unsupported protocol scheme %q", gateway.scheme)));
      bool head = in.method() == bhttp::verb::head;
      auto kept = first ? takeIdle(s.loop) : std::nullopt;
      bool reused = kept.has_value();
      Upstream up;
      if (reused) {
        up = std::move(*kept);
      } else {
        auto fresh = co_await connectUpstream(s, scheme);
        if (!fresh) co_return co_await badGateway(s, in, fresh.error());
        up = std::move(*fresh);
      }
      After after = After::kClose;
      bool keep = up.plain ? co_await exchange(s, in, out, *up.plain, head, reused, after)
                           : co_await exchange(s, in, out, *up.tls, head, reused, after);
      if (after == After::kRetry) continue;
      if (after == After::kKeep) putIdle(s.loop, std::move(up));
      co_return keep;
    }
  }

  // The certificates that a gateway over HTTPS must chain to, read at the
  // first such request and shared by all that follow; a failure to read
  // them is tried again at the next request. Any thread.
  Result<std::shared_ptr<ssl::context>> tlsContext() {
    std::lock_guard lock(tls_mu);
    if (tls) return tls;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_peer);
    error_code ec;
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) ctx->load_verify_file(bundle, ec);
    else ctx->set_default_verify_paths(ec);
    if (ec) return Fail(FromCode("load certificates", ec));
    tls = ctx;
    return ctx;
  }

  // --- gateway connections ---

  // An idle connection of the loop that is still open, or none. A
  // connection the gateway closed, or on which it sent anything unasked,
  // is dropped.
  std::optional<Upstream> takeIdle(Loop& loop) {
    auto now = std::chrono::steady_clock::now();
    while (!loop.idle.empty()) {
      Upstream up = std::move(loop.idle.back());
      loop.idle.pop_back();
      if (now - up.idle_since >= timing.upstream_idle) continue;
      char byte;
      auto n = ::recv(up.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return up;
    }
    return std::nullopt;
  }

  // Keeps a connection whose exchange ended cleanly for the loop's next
  // request; at the cap the oldest one is closed.
  void putIdle(Loop& loop, Upstream up) {
    if (closing.load()) return;
    if (loop.idle.size() >= kMaxIdleUpstreams) loop.idle.erase(loop.idle.begin());
    up.idle_since = std::chrono::steady_clock::now();
    loop.idle.push_back(std::move(up));
    if (!loop.sweeping) scheduleSweep(loop, timing.upstream_idle);
  }

  // Closes the connections that stayed unused too long, then waits for the
  // next one to expire. On the loop's thread.
  void scheduleSweep(Loop& loop, std::chrono::steady_clock::duration after) {
    loop.sweeping = true;
    loop.sweep.expires_after(after);
    loop.sweep.async_wait([this, &loop](error_code ec) {
      loop.sweeping = false;
      if (ec) return;
      auto now = std::chrono::steady_clock::now();
      std::erase_if(loop.idle, [&](const Upstream& up) { return now - up.idle_since >= timing.upstream_idle; });
      if (!loop.idle.empty()) scheduleSweep(loop, loop.idle.front().idle_since + timing.upstream_idle - now);
    });
  }

  // A new connection to the gateway, through its TLS handshake for https.
  // Fails with the reply's reason.
  asio::awaitable<Result<Upstream>> connectUpstream(Session& s, const std::string& scheme) {
    auto port_text = gateway.port.empty() ? (scheme == "https" ? "443" : "80") : gateway.port;
    // A gateway named by its address needs no lookup, nor the resolver's
    // thread.
    std::vector<tcp::endpoint> endpoints;
    uint16_t port_number = 0;
    error_code ec;
    auto literal = asio::ip::make_address(gateway.host, ec);
    auto [port_end, port_ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_number);
    if (!ec && port_ec == std::errc() && port_end == port_text.data() + port_text.size()) {
      endpoints.emplace_back(literal, port_number);
    } else {
      tcp::resolver resolver(s.tool.get_executor());
      auto found = co_await resolver.async_resolve(gateway.host, port_text,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Fail(FromCode("lookup " + gateway.host, ec));
      for (const auto& e : found) endpoints.push_back(e.endpoint());
    }

    Upstream up;
    if (scheme == "http") {
      up.plain = std::make_unique<beast::tcp_stream>(s.tool.get_executor());
      co_await up.plain->async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Fail(FromCode("connect " + HostPort(gateway), ec));
      NoDelay(up.plain->socket());
      co_return up;
    }
    auto trusted = tlsContext();
    if (!trusted) co_return Fail(trusted.error());
    up.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(s.tool.get_executor(), **trusted);
    SSL_set_tlsext_host_name(up.tls->native_handle(), gateway.host.c_str());
    up.tls->set_verify_callback(ssl::host_name_verification(gateway.host));
    co_await beast::get_lowest_layer(*up.tls).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(FromCode("connect " + HostPort(gateway), ec));
    NoDelay(up.socket());
    co_await up.tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(FromCode("tls handshake with " + HostPort(gateway), ec));
    co_return up;
  }

  // What becomes of a gateway connection after an exchange.
  enum class After {
    kClose,
    kKeep,   // the whole response was read and neither side asked to close
    kRetry,  // a kept connection failed, and the request may go again on a new one
  };

  // Whether the tool is still there while its reply is on the way.
  struct ToolWatch {
    bool active = true;  // the exchange it watches for is still running
    bool gone = false;   // the tool's connection ended, and the gateway's was closed
  };

  // Closes the gateway exchange as soon as the tool's connection ends, so
  // that a tool leaving a stream the gateway keeps quiet holds nothing open
  // until the gateway's next event. Data the tool sends meanwhile (a
  // pipelined request) ends the watch and stays for the next read. Runs on
  // the session's strand; touches the session only while the exchange runs.
  void watchTool(Session& s, std::shared_ptr<ToolWatch> watch) {
    s.tool.socket().async_wait(tcp::socket::wait_read, [this, &s, watch](error_code ec) {
      if (!watch->active || ec == asio::error::operation_aborted) return;
      char byte;
      auto n = ::recv(s.tool.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (!ec && n > 0) return;
      if (!ec && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        watchTool(s, watch);
        return;
      }
      watch->gone = true;
      if (s.close_upstream) s.close_upstream();
    });
  }

  // Sends the request to the gateway and streams its response back to the
  // tool, each piece written as soon as it is read;
  // after tells what may become of the connection; a failure that may be
  // retried (reused, and the request not written, or idempotent and nothing
  // of the response came) is not answered.
  template <class Stream>
  asio::awaitable<bool> exchange(Session& s, const bhttp::request<bhttp::string_body>& in,
                                 bhttp::request<bhttp::string_body>& out, Stream& up, bool head, bool reused,
                                 After& after) {
    s.close_upstream = [&up] {
      error_code ignored;
      beast::get_lowest_layer(up).socket().close(ignored);
    };
    auto watch = std::make_shared<ToolWatch>();
    struct Reset {
      Session& s;
      ToolWatch& watch;
      ~Reset() {
        s.close_upstream = nullptr;
        watch.active = false;
        error_code ignored;
        s.tool.socket().cancel(ignored);
      }
    } reset{s, *watch};
    watchTool(s, watch);

    error_code ec;
    co_await bhttp::async_write(up, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && watch->gone) co_return false;
    // Not the whole request got through, so the gateway cannot have run it.
    if (ec && reused) {
      after = After::kRetry;
      co_return true;
    }
    if (ec) co_return co_await badGateway(s, in, FromCode("send to gateway", ec));
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head) parser.skip(true);
    co_await bhttp::async_read_header(up, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && watch->gone) co_return false;
    // The gateway may have run it: only an idempotent request goes again.
    if (ec && reused && Idempotent(in.method()) && !parser.got_some() && buffer.size() == 0) {
      after = After::kRetry;
      co_return true;
    }
    if (ec) co_return co_await badGateway(s, in, FromCode("read gateway response", ec));

    auto& res = parser.get();
    char chunk[16384];
    if (res.result_int() == 401) {
      std::string body;
      while (!parser.is_done() && body.size() < kMaxReasonBytes) {
        res.body().data = chunk;
        res.body().size = std::min(sizeof chunk, kMaxReasonBytes - body.size());
        auto want = res.body().size;
        co_await bhttp::async_read_some(up, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::need_buffer) ec = {};
        body.append(chunk, want - res.body().size);
        if (ec) break;
      }
      co_return co_await unauthorized(s, in, res.base(), body, std::string(out[bhttp::field::authorization]));
    }

    bhttp::response<bhttp::buffer_body> back;
    back.result(res.result_int());
    back.reason(res.reason());
    back.version(11);
    CopyEndToEnd(res.base(), back.base(), [](std::string_view name) { return EqualFold(name, "Content-Length"); });
    back.keep_alive(in.keep_alive());
    int status = res.result_int();
    bool bodiless = head || status / 100 == 1 || status == 204 || status == 304;
    if (bodiless) {
      if (auto n = res[bhttp::field::content_length]; !n.empty()) back.set(bhttp::field::content_length, n);
      bhttp::response<bhttp::empty_body> header_only(back.base());
      co_await bhttp::async_write(s.tool, header_only, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }
    if (auto n = parser.content_length()) back.content_length(*n);
    else back.chunked(true);

    back.body().data = nullptr;
    back.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> sr(back);
    // Body bytes that came with the header leave with it, in one write; a
    // header that came alone is passed on at once, and one that came with
    // framing alone after the first read.
    if (buffer.size() == 0) {
      co_await bhttp::async_write_header(s.tool, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    while (!parser.is_done()) {
      res.body().data = chunk;
      res.body().size = sizeof chunk;
      co_await bhttp::async_read_some(up, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (!watch->gone) logging::Warn("upstream request failed", {FromCode("read gateway response", ec)});
        co_return false;  // the tool's reply cannot be completed
      }
      size_t got = sizeof chunk - res.body().size;
      if (got == 0 && !parser.is_done() && sr.is_header_done()) continue;
      back.body().data = got ? chunk : nullptr;
      back.body().size = got;
      back.body().more = !parser.is_done();
      co_await bhttp::async_write(s.tool, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;  // the tool went away: the gateway exchange ends with it
    }
    if (!sr.is_done()) {
      back.body().data = nullptr;
      back.body().size = 0;
      back.body().more = false;
      co_await bhttp::async_write(s.tool, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;
    }
    // Streams are not kept: a tool may hold the next one open for hours.
    // Nor is a connection on which the gateway sent more than it was asked.
    bool framed = parser.chunked() || parser.content_length().has_value();
    auto type = SV(res[bhttp::field::content_type]);
    bool stream = EqualFold(Trim(type.substr(0, type.find(';'))), "text/event-stream");
    if (parser.is_done() && framed && !stream && buffer.size() == 0 && res.version() == 11 && res.keep_alive() &&
        !watch->gone)
      after = After::kKeep;
    co_return true;
  }

  // Replaces a gateway 401 with a JSON-RPC error that says whether the
  // session could be recovered.
  asio::awaitable<bool> unauthorized(Session& s, const bhttp::request<bhttp::string_body>& in,
                                     const bhttp::fields& gateway_fields, const std::string& body,
                                     const std::string& sent_authorization) {
    std::string reason = "unauthorized";
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object())
      if (auto it = parsed.find("message"); it != parsed.end() && it->is_string() && !it->get<std::string>().empty())
        reason = it->get<std::string>();
    auto st = stop.get_token();
    bool recovered = false;
    co_await offLoop([&] { recovered = recoverSession(st, sent_authorization); });
    std::string message = "Orvane could not authorize this request (" + reason + "). " +
                          (recovered ? "Orvane has refreshed the session; retry." : "Sign out of Orvane and sign in again.");

    bhttp::response<bhttp::string_body> res{bhttp::status::service_unavailable, 11};
    CopyEndToEnd(gateway_fields, res.base(), [](std::string_view name) {
      return EqualFold(name, "WWW-Authenticate") || EqualFold(name, "Content-Encoding") ||
             EqualFold(name, "Content-Length") || EqualFold(name, "Content-Type");
    });
    res.set(bhttp::field::content_type, "application/json");
    res.keep_alive(in.keep_alive());
    res.body() = RPCErrorReply(message);
    co_return co_await send(s, res, false);
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    beast::flat_buffer buffer;
    while (!closing.load()) {
      s->busy = false;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      error_code ec;
      s->tool.expires_after(timing.read_header);
      co_await bhttp::async_read_header(s->tool, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      s->busy = true;
      s->tool.expires_never();
      if (!parser.is_done()) {
        // A tool that waits for leave to send its body gets it at once: the
        // body is needed whole before anything goes to the gateway.
        if (EqualFold(SV(parser.get()[bhttp::field::expect]), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(s->tool, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        co_await bhttp::async_read(s->tool, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      auto req = parser.release();
      bool keep = co_await handle(*s, req);
      if (!keep || !req.keep_alive()) break;
    }
    error_code ignored;
    s->tool.socket().shutdown(tcp::socket::shutdown_send, ignored);
    s->tool.socket().close(ignored);
    std::lock_guard lock(sessions_mu);
    sessions.erase(s.get());
    sessions_cv.notify_all();
  }

  asio::awaitable<void> accept() {
    for (;;) {
      // Tools are handed to the loops in turn.
      Loop& loop = *loops[next_loop];
      tcp::socket socket(loop.io);
      error_code ec;
      co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (closing.load() || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      next_loop = (next_loop + 1) % loops.size();
      NoDelay(socket);
      auto s = std::make_shared<Session>(std::move(socket), loop);
      {
        std::lock_guard lock(sessions_mu);
        sessions[s.get()] = s;
      }
      auto ex = s->tool.get_executor();
      asio::co_spawn(ex, serve(s), asio::detached);
    }
  }

  Result<void> listen() {
    auto colon = listen_addr.rfind(':');
    if (colon == std::string::npos) return Fail(Sprintf("listen tcp %s: missing port in address", listen_addr));
    auto host = listen_addr.substr(0, colon);
    auto port_text = listen_addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    error_code ec;
    tcp::resolver resolver(loops.front()->io);
    auto endpoints = resolver.resolve(host, port_text, ec);
    if (ec || endpoints.empty()) return Fail(Sprintf("listen tcp %s: %s", listen_addr, ec.message()));
    auto a = std::make_unique<tcp::acceptor>(asio::make_strand(loops.front()->io));
    auto endpoint = endpoints.begin()->endpoint();
    if (a->open(endpoint.protocol(), ec); !ec) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(endpoint, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Sprintf("listen tcp %s: %s", listen_addr, ec.message()));
    port->store(a->local_endpoint().port());
    acceptor = std::move(a);
    return {};
  }

  // Stops accepting, lets open requests finish within the grace period,
  // then closes whatever is left.
  void shutdown() {
    closing = true;
    asio::post(acceptor->get_executor(), [this] {
      error_code ignored;
      acceptor->close(ignored);
    });
    auto close_sessions = [this](bool force) {
      std::lock_guard lock(sessions_mu);
      for (auto& [raw, s] : sessions)
        asio::post(s->tool.get_executor(), [s, force] {
          if (s->busy && !force) return;
          error_code ignored;
          s->tool.socket().close(ignored);
          if (s->close_upstream) s->close_upstream();
        });
    };
    // Requests that finish from now on keep no gateway connection.
    for (auto& loop : loops)
      asio::post(loop->io, [&l = *loop] {
        l.sweep.cancel();
        l.idle.clear();
      });
    close_sessions(false);
    std::unique_lock lock(sessions_mu);
    if (!sessions_cv.wait_for(lock, timing.shutdown_grace, [this] { return sessions.empty(); })) {
      lock.unlock();
      logging::Warn("proxy shutdown error", {Error("context deadline exceeded")});
      close_sessions(true);
      lock.lock();
      sessions_cv.wait_for(lock, std::chrono::seconds(1), [this] { return sessions.empty(); });
    }
  }
};

Proxy::Proxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->port = &port_; }

Proxy::~Proxy() {
  impl_->stop.request_stop();
  impl_->blocking.join();
}

Result<std::unique_ptr<Proxy>> Proxy::New(const std::string& listen_addr, const std::string& gateway_url,
                                          const std::string& platform_url, milliseconds refresh_lead,
                                          milliseconds min_refresh, Timing timing) {
  auto parsed = orvane::url::Parse(gateway_url);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse gateway URL"));
  if (parsed->scheme.empty() || parsed->host.empty())
    return Fail(Sprintf("gateway URL must include scheme and host: %q", gateway_url));
  auto impl = std::make_unique<Impl>();
  impl->listen_addr = listen_addr.empty() ? "127.0.0.1:7777" : listen_addr;
  impl->gateway = std::move(*parsed);
  impl->gateway_text = gateway_url;
  impl->platform = platform_url;
  impl->refresh_lead = refresh_lead.count() == 0 ? milliseconds(60000) : refresh_lead;
  impl->min_refresh = min_refresh.count() == 0 ? milliseconds(30000) : min_refresh;
  impl->timing = timing;
  for (int i = 0; i < std::max(1, timing.threads); ++i) impl->loops.push_back(std::make_unique<Loop>());
  return std::unique_ptr<Proxy>(new Proxy(std::move(impl)));
}

Result<void> Proxy::Run(std::stop_token stop) {
  auto& p = *impl_;
  std::stop_callback forward_stop(stop, [&p] { p.stop.request_stop(); });
  auto st = p.stop.get_token();

  auto creds = auth::Load();
  bool told = false;
  while (!creds) {
    if (!told) {
      logging::Info("waiting for credentials — run `quillet login` from your terminal or sign in via the desktop app");
      told = true;
    }
    if (!SleepFor(st, p.timing.credentials_poll))
      return Fail(Wrap(Error("context canceled"), "waiting for credentials"));
    creds = auth::Load();
  }
  p.creds = std::move(*creds);
  p.have_creds = true;

  if (auto key = p.signer.Key(); key)
    p.key_held = true;
  else
    logging::Warn("no device key available — requests will be unsigned and the gateway will reject them; run `quillet "
              "device enroll`",
              {key.error()});
  if (p.signer.UsedFallback())
    logging::Warn("device key stored in a file (no OS keyring available) — anything running as this user can read it");

  std::jthread refresher([&p](std::stop_token) { p.refreshLoop(p.stop.get_token()); });

  logging::Info("quillet proxy listening", {{"addr", p.listen_addr}, {"gateway", p.gateway_text}});
  if (auto r = p.listen(); !r) {
    p.stop.request_stop();
    return Fail(Wrap(r.error(), "proxy server"));
  }
  asio::co_spawn(p.acceptor->get_executor(), p.accept(), asio::detached);
  std::vector<std::jthread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : p.loops) {
    guards.push_back(asio::make_work_guard(loop->io));
    threads.emplace_back([&io = loop->io] { io.run(); });
  }

  WaitForStop(st);
  p.shutdown();
  guards.clear();
  for (auto& loop : p.loops) loop->io.stop();
  threads.clear();
  return {};
}

}  // namespace quillet::proxy
