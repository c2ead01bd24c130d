// The proxy's server: the serving loops, reading the tools' requests,
// answering the local ones, and the shutdown.
#include "cmd/quillet/internal/proxy/server.h"

#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/proxy/rewrite.h"
#include "pkg/logging/logging.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/timeutil/timeutil.h"

namespace quillet::proxy {

namespace logging = orvane::logging;
using boost::system::error_code;
using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::strfmt::Sprintf;
using orvane::timeutil::SleepFor;
using orvane::timeutil::WaitForStop;
using std::chrono::milliseconds;

namespace {

// Whether a request is addressed to this proxy: its Host names the
// loopback address or localhost at the listening port, and an Origin, when
// sent, is the proxy's own. Pages of other sites that a browser was made
// to send here (DNS rebinding) fail one or the other.
bool AddressedHere(const Request& req, uint16_t port) {
  auto p = std::to_string(port);
  auto host = Lower(SV(req[bhttp::field::host]));
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
  auto origin = req[bhttp::field::origin];
  if (origin.empty()) return true;
  auto o = Lower(SV(origin));
  return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
}

}  // namespace

Session::Session(tcp::socket socket, Loop& l) : tool(std::move(socket)), loop(l) {
  error_code ec;
  auto remote = tool.socket().remote_endpoint(ec);
  if (!ec) address = remote.address().to_string();
}

Proxy::Impl::Impl(std::string listen, orvane::url::URL gateway_url, std::string gateway_as_given,
                  std::string platform, milliseconds refresh_lead, milliseconds min_refresh, Timing t)
    : listen_addr(std::move(listen)),
      gateway(std::move(gateway_url)),
      gateway_text(std::move(gateway_as_given)),
      timing(t),
      tokens(std::move(platform), refresh_lead, min_refresh, t.reload_poll),
      connector(gateway) {
  for (int i = 0; i < std::max(1, timing.threads); ++i) loops.push_back(std::make_unique<Loop>(timing.upstream_idle));
}

asio::awaitable<bool> Proxy::Impl::send(Session& s, LocalReply& res, bool json) {
  error_code ec;
  co_await bhttp::async_write(s.tool, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (json) logging::Debug("writing a local JSON reply", {FromCode("write", ec)});
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Proxy::Impl::handle(Session& s, Request& req) {
  bool keep = req.keep_alive();
  if (!AddressedHere(req, port->load())) {
    auto res = NotAddressedHere(keep);
    co_return co_await send(s, res, true);
  }
  std::string_view target = SV(req.target());
  auto parsed = orvane::url::Parse(target);
  if (!parsed || target.empty() || target.front() != '/') {
    auto res = Reply(bhttp::status::bad_request, "text/plain; charset=utf-8", "400 Bad Request", keep);
    co_return co_await send(s, res, false);
  }
  const auto& path = parsed->path;
  if (path == "/health") {
    auto res = Health(keep);
    co_return co_await send(s, res, false);
  }
  if (path.starts_with("/.well-known/") || path == "/register") {
    auto res = NoOAuthHere(keep);
    co_return co_await send(s, res, true);
  }
  co_return co_await forward(s, req, *parsed);
}

asio::awaitable<void> Proxy::Impl::serve(std::shared_ptr<Session> s) {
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

asio::awaitable<void> Proxy::Impl::accept() {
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

Result<void> Proxy::Impl::listen() {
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

// Stops accepting, lets open requests finish within the grace period, then
// closes whatever is left.
void Proxy::Impl::shutdown() {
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
  for (auto& loop : loops) asio::post(loop->io, [&l = *loop] { l.idle.Clear(); });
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
  auto impl = std::make_unique<Impl>(listen_addr.empty() ? "127.0.0.1:7777" : listen_addr, std::move(*parsed),
                                     gateway_url, platform_url,
                                     refresh_lead.count() == 0 ? milliseconds(60000) : refresh_lead,
                                     min_refresh.count() == 0 ? milliseconds(30000) : min_refresh, timing);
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
  p.tokens.Hold(std::move(*creds));

  if (auto key = p.signer.Key(); key)
    p.key_held = true;
  else
    logging::Warn("no device key available — requests will be unsigned and the gateway will reject them; run "
                  "`quillet device enroll`",
                  {key.error()});
  if (p.signer.UsedFallback())
    logging::Warn("device key stored in a file (no OS keyring available) — anything running as this user can read it");

  std::jthread refresher([&p](std::stop_token) { p.tokens.RefreshLoop(p.stop.get_token()); });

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
