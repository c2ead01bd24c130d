// The proxy's server: the serving loops, reading the tools' requests,
// answering the local ones, and the shutdown.
#include "cmd/quillet/internal/proxy/server.h"

#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <thread>
#include <variant>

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

using Phase = Session::Phase;

// Discarding what a refused tool still sends, so that closing the
// connection does not reset it before the refusal is read: for at most
// this long, or this many bytes.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kMaxLingerBytes = 16 << 20;
// The most of a body read at once.
constexpr size_t kBodyRead = 64 << 10;
// Descriptors left for everything but the tools' and the gateway's
// connections: the listener, the loops, files, the platform's requests.
constexpr size_t kSpareDescriptors = 64;
// A connection is not closed to make room this soon after it was opened or
// answered, so that a tool whose first bytes are still on their way (a busy
// machine, a handshake the full queue delayed) is not taken for idle.
constexpr auto kSpareIdle = std::chrono::milliseconds(500);
// A connection asked to leave opens no gateway connection (its next
// request is answered 503), so until it closes it holds one of the two
// descriptors reckoned for it: two of them make room for a tool, and the
// first few one each, which the spare descriptors cover.
constexpr size_t kLeavingAllowance = kSpareDescriptors / 4;

// Whether text is prefix (letter case aside) followed by one of the
// proxy's own host:port forms.
bool NamesThisProxy(std::string_view text, uint16_t port, std::string_view prefix = {}) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  std::string_view p(digits, static_cast<size_t>(end - digits));
  for (std::string_view host : {std::string_view("127.0.0.1:"), std::string_view("localhost:")}) {
    size_t name = prefix.size() + host.size();
    if (text.size() == name + p.size() && EqualFold(text.substr(0, prefix.size()), prefix) &&
        EqualFold(text.substr(prefix.size(), host.size()), host) && text.substr(name) == p)
      return true;
  }
  return false;
}

// Whether an Origin, when sent, is the proxy's own.
bool OwnOrigin(const Request& head, uint16_t port) {
  auto origin = head[bhttp::field::origin];
  return origin.empty() || NamesThisProxy(SV(origin), port, "http://");
}

// The reply to a request that could not be read whole, or none when the
// tool went away, or took too long (its connection is closed at once).
std::optional<LocalReply> ReadFailure(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return Refusal(bhttp::status::request_header_fields_too_large, false);
  if (ec == bhttp::error::body_limit) return Refusal(bhttp::status::payload_too_large, false);
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_field).category())
    return Refusal(bhttp::status::bad_request, false);
  return std::nullopt;
}

// A body of at least this many bytes gives the memory it held back to the
// system when its request ends, rather than leave it to the allocator.
constexpr uint64_t kReturnedBody = 1 << 20;

// What one request's body holds of the bound on all bodies; given back,
// with the memory, when the request ends.
class BodyShare {
 public:
  BodyShare(std::atomic<uint64_t>& held, uint64_t bound) : held_(held), bound_(bound) {}
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  // After the body itself: what it freed can be returned.
  ~BodyShare() {
    held_ -= mine_;
    if (mine_ >= kReturnedBody) ::malloc_trim(0);
  }

  // Makes this request's share `bytes`, or leaves it as it was and returns
  // false when all bodies would then hold more than the bound.
  bool Cover(uint64_t bytes) {
    if (bytes <= mine_) return true;
    const uint64_t more = bytes - mine_;
    for (uint64_t now = held_.load(); ;) {
      if (now > bound_ || more > bound_ - now) return false;
      if (held_.compare_exchange_weak(now, now + more)) break;
    }
    mine_ = bytes;
    return true;
  }

 private:
  std::atomic<uint64_t>& held_;
  const uint64_t bound_;
  uint64_t mine_ = 0;
};

// The memory a body may hold once `incoming` more bytes are put into it: a
// string that must grow doubles its capacity.
uint64_t BodyAfter(const std::string& body, size_t incoming) {
  const uint64_t need = uint64_t{body.size()} + incoming;
  return need <= body.capacity() ? body.capacity() : std::max<uint64_t>(need, uint64_t{body.capacity()} * 2);
}

// The descriptors a serving loop holds of its own: its event queue, its
// wake-up and its timers.
constexpr size_t kLoopDescriptors = 3;

// How the descriptor limit is shared out.
struct Budget {
  size_t connections;    // tools' connections, each with a gateway connection of its own
  size_t idle_per_loop;  // idle gateway connections each loop keeps
};

// The spare descriptors and the loops' own come first; of the rest, idle
// gateway connections take at most a quarter (at least one a loop), so
// that with many loops and a low limit tools are still let in by the
// dozen, and the tools' connections the remainder.
Budget DescriptorBudget(size_t loops) {
  rlimit limit{};
  rlim_t n = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) n = limit.rlim_cur == RLIM_INFINITY ? (1 << 20) : limit.rlim_cur;
  const size_t fixed = kSpareDescriptors + loops * kLoopDescriptors;
  const size_t left = n > fixed ? static_cast<size_t>(n) - fixed : 0;
  const size_t idle = std::clamp<size_t>(left / 4 / loops, 1, kMaxIdleUpstreams);
  const size_t rest = left > idle * loops ? left - idle * loops : 0;
  return {std::max<size_t>(rest / 2, 1), idle};
}

}  // namespace

// Where a request read up to its body's start goes: the target it asks
// for, with the Host it was addressed to, when it is addressed to this
// proxy, else the reply that refuses it. The connection is kept only after
// a request not addressed here of which nothing is left to read.
Routed Proxy::Impl::route(bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& head = parser.get();
  bool keep = parser.is_done() && head.keep_alive();
  const uint16_t p = port->load();
  // A body coded otherwise than chunked has no end that can be found.
  if (head.count(bhttp::field::transfer_encoding) != 0 && !parser.chunked())
    return Refusal(bhttp::status::bad_request, false);
  // Of two Hosts or two Origins only one could be checked, and the other
  // would go on to the gateway.
  if (head.count(bhttp::field::host) > 1 || head.count(bhttp::field::origin) > 1)
    return Refusal(bhttp::status::bad_request, false);

  std::string_view target = SV(head.target());
  auto url = orvane::url::Parse(target);
  Target to;
  // Two slashes would begin an authority, and the gateway could read the
  // first segment as a host rather than as a part of the path.
  if (target.starts_with("//")) return Refusal(bhttp::status::bad_request, false);
  if (!target.empty() && target.front() == '/') {
    if (!NamesThisProxy(SV(head[bhttp::field::host]), p)) return NotAddressedHere(keep);
    if (!url) return Refusal(bhttp::status::bad_request, false);
    to.host = std::string(SV(head[bhttp::field::host]));
  } else if (url && !url->scheme.empty() && url->has_authority) {
    // The absolute form, which names the proxy in the target itself and
    // takes the place of any Host.
    auto authority = url->host + ":" + url->port;
    if (Lower(url->scheme) != "http" || !url->userinfo.empty() || url->port.empty() || !NamesThisProxy(authority, p))
      return NotAddressedHere(keep);
    if (url->raw_path.empty()) url->raw_path = url->path = "/";
    if (url->raw_path.starts_with("//")) return Refusal(bhttp::status::bad_request, false);
    to.host = Lower(authority);
  } else {
    return Refusal(bhttp::status::bad_request, false);
  }
  if (!OwnOrigin(head, p)) return NotAddressedHere(keep);
  // The path goes on as it came, so a "." or ".." segment (escaped or not)
  // would leave it to the gateway's resolution which of the user's
  // endpoints it reaches.
  if (orvane::url::HasDotSegment(url->path)) return Refusal(bhttp::status::bad_request, false);
  if (auto n = parser.content_length(); n && *n > timing.max_body)
    return Refusal(bhttp::status::payload_too_large, false);
  to.url = std::move(*url);
  return to;
}

Session::Session(tcp::socket socket, Loop& l)
    : tool(std::move(socket)), loop(l), idle_since(std::chrono::steady_clock::now().time_since_epoch().count()) {
  error_code ec;
  auto remote = tool.socket().remote_endpoint(ec);
  if (!ec) address = remote.address().to_string();
}

Proxy::Impl::Impl(std::string listen, orvane::url::URL gateway_url, std::string gateway_as_given,
                  std::string platform, milliseconds refresh_lead, milliseconds min_refresh, Timing t)
    : listen_addr(std::move(listen)),
      gateway(std::move(gateway_url)),
      gateway_text(std::move(gateway_as_given)),
      gateway_scheme(Lower(gateway.scheme)),
      gateway_origin(gateway_scheme + "://" + HostPort(gateway)),
      timing(t),
      tokens(std::move(platform), refresh_lead, min_refresh, t.reload_poll),
      connector(gateway) {
  // Signing a request takes most of a request's time: each core signs for
  // the tools of its own loop.
  int n = timing.threads > 0 ? timing.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(timing.upstream_idle));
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

asio::awaitable<bool> Proxy::Impl::handle(Session& s, Request& req, const Target& to) {
  bool keep = req.keep_alive();
  const auto& path = to.url.path;
  if (path == "/health") {
    auto res = Health(keep);
    co_return co_await send(s, res, false);
  }
  if (path.starts_with("/.well-known/") || path == "/register") {
    auto res = NoOAuthHere(keep);
    co_return co_await send(s, res, true);
  }
  co_return co_await forward(s, req, to);
}

asio::awaitable<void> Proxy::Impl::serve(std::shared_ptr<Session> s) {
  beast::flat_buffer buffer;
  bool linger = false;  // the tool may still be sending a request that was refused
  while (!closing.load()) {
    error_code ec;
    // Between requests the connection waits for the next one's first
    // byte; the header's time runs from there.
    if (buffer.size() == 0) {
      s->idle_since = std::chrono::steady_clock::now().time_since_epoch().count();
      s->phase = Phase::kIdle;
      s->tool.expires_after(timing.idle);
      auto n = co_await s->tool.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    s->phase = Phase::kHeader;
    // Before the parser, so that it outlives the body.
    BodyShare share(bodies, timing.max_bodies);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(timing.max_header);
    // Checked once the header is in, before any of the body is read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    s->tool.expires_after(timing.read_header);
    if (ParseBuffered(parser, buffer, [](auto& p) { return p.is_header_done(); }, ec))
      co_await bhttp::async_read_header(s->tool, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (auto refusal = ReadFailure(ec)) {
        linger = co_await send(*s, *refusal, false);
      }
      break;
    }
    s->phase = Phase::kRequest;
    auto routed = route(parser);
    if (auto* refusal = std::get_if<LocalReply>(&routed)) {
      bool keep = co_await send(*s, *refusal, (*refusal)[bhttp::field::content_type] == "application/json");
      if (keep && refusal->keep_alive()) continue;
      linger = keep;
      break;
    }
    if (!parser.is_done()) {
      parser.body_limit(timing.max_body);
      // A body of known length is held whole (its room is reserved at
      // once): one that does not fit now is refused before it is read.
      const uint64_t length = parser.content_length().value_or(0);
      if (!share.Cover(length)) {
        auto res = Overloaded();
        linger = co_await send(*s, res, false);
        break;
      }
      // A tool that waits for leave to send its body gets it at once: the
      // body is needed whole before anything goes to the gateway.
      if (EqualFold(SV(parser.get()[bhttp::field::expect]), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        s->tool.expires_after(timing.read_body);
        co_await asio::async_write(s->tool, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      s->tool.expires_after(timing.read_body);
      // Each read is parsed once the body's share covers what it may grow
      // to with it.
      bool over = false;
      for (;;) {
        if (!share.Cover(std::max(length, BodyAfter(parser.get().body(), buffer.size())))) {
          over = true;
          break;
        }
        if (!ParseBuffered(parser, buffer, [](auto& p) { return p.is_done(); }, ec)) break;
        auto n = co_await s->tool.async_read_some(buffer.prepare(kBodyRead),
                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          if (ec == asio::error::eof) ec = bhttp::error::partial_message;
          break;
        }
        buffer.commit(n);
      }
      if (over) {
        auto res = Overloaded();
        linger = co_await send(*s, res, false);
        break;
      }
      if (ec) {
        if (auto refusal = ReadFailure(ec)) linger = co_await send(*s, *refusal, false);
        break;
      }
    }
    s->tool.expires_never();
    if (s->shed) {
      auto res = Overloaded();
      linger = co_await send(*s, res, false);
      break;
    }
    auto req = parser.release();
    bool keep = co_await handle(*s, req, std::get<Target>(routed));
    if (!keep || !req.keep_alive()) break;
  }
  error_code ignored;
  s->tool.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (linger) {
    s->tool.expires_after(kLinger);
    char sink[16384];
    for (size_t drained = 0; drained < kMaxLingerBytes;) {
      error_code ec;
      drained += co_await s->tool.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  s->tool.socket().close(ignored);
  {
    std::lock_guard lock(sessions_mu);
    if (s->leaving) --leaving;
    s->leaving = false;
    sessions.erase(s.get());
    sessions_cv.notify_all();
  }
  // The listener may be waiting for room.
  asio::post(acceptor->get_executor(), [this] { room->cancel(); });
}

bool Proxy::Impl::full() const {
  return sessions.size() >= max_connections + std::max(std::min(leaving, kLeavingAllowance), leaving / 2);
}

std::chrono::steady_clock::duration Proxy::Impl::makeRoom() {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now().time_since_epoch().count();
  const auto young = std::chrono::duration_cast<Clock::duration>(kSpareIdle).count();
  std::shared_ptr<Session> oldest;
  {
    std::lock_guard lock(sessions_mu);
    for (auto& [raw, s] : sessions) {
      if (s->asked_to_close || s->phase.load() != Phase::kIdle) continue;
      if (!oldest || s->idle_since.load() < oldest->idle_since.load()) oldest = s;
    }
    if (!oldest) return std::chrono::seconds(1);
    if (auto idle = now - oldest->idle_since.load(); idle < young) return Clock::duration(young - idle);
    oldest->asked_to_close = true;
  }
  asio::post(oldest->tool.get_executor(), [this, oldest] {
    bool idle;
    {
      std::lock_guard lock(sessions_mu);
      if (!sessions.contains(oldest.get())) return;  // gone meanwhile, which made room
      idle = oldest->phase.load() == Phase::kIdle;
      // When a request began meanwhile, another one is asked.
      oldest->asked_to_close = oldest->leaving = idle;
      if (idle) ++leaving;
    }
    if (idle) {
      // Nothing read on an idle connection is lost by closing it, but a
      // tool's next request may be on its way already (it cannot know the
      // connection is to close): whatever request comes within the grace
      // is answered 503 with Retry-After, which it can act on, and the
      // connection is closed only when none came. Meanwhile the tool
      // waiting is let in.
      oldest->shed = true;
      auto grace = std::make_shared<asio::steady_timer>(oldest->tool.get_executor(), timing.leave_grace);
      grace->async_wait([grace, oldest](error_code ec) {
        if (ec || oldest->phase.load() != Phase::kIdle) return;
        int pending = 0;
        if (::ioctl(oldest->tool.socket().native_handle(), FIONREAD, &pending) == 0 && pending > 0) return;
        error_code ignored;
        oldest->tool.socket().close(ignored);
      });
    }
    asio::post(acceptor->get_executor(), [this] { room->cancel(); });
  });
  return std::chrono::seconds(1);
}

asio::awaitable<void> Proxy::Impl::accept() {
  bool starved = false;  // the last accept found no descriptor free
  for (;;) {
    if (closing.load()) co_return;
    bool at_bound;
    {
      std::lock_guard lock(sessions_mu);
      at_bound = full();
    }
    error_code ec;
    // At the bound no more are accepted until one closes or is asked to
    // leave; once a tool waits, the connection idle the longest is asked.
    // When none is idle, the listener looks again now and then.
    if (at_bound) {
      co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (closing.load() || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      {
        // One may have closed meanwhile. Any that closes from here on
        // wakes the wait below, which begins before its word can come.
        std::lock_guard lock(sessions_mu);
        if (!full()) continue;
      }
      room->expires_after(makeRoom());
      co_await room->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Tools are handed to the loops in turn.
    Loop& loop = *loops[next_loop];
    tcp::socket socket(loop.io);
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (closing.load() || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_memory || ec == asio::error::no_buffer_space ||
        ec.value() == ENFILE) {
      // Out of descriptors all the same (files, the platform's requests),
      // which accept reports also when no tool waits: the next try waits
      // for one, and when that fails too, room is made for it as at the
      // bound.
      if (!starved) {
        starved = true;
        co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      room->expires_after(std::min<std::chrono::steady_clock::duration>(makeRoom(), std::chrono::milliseconds(250)));
      co_await room->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) continue;
    starved = false;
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
  room = std::make_unique<asio::steady_timer>(a->get_executor());
  // Before the loops run.
  const Budget budget = DescriptorBudget(loops.size());
  for (auto& loop : loops) loop->idle.Cap(budget.idle_per_loop);
  max_connections = timing.max_connections > 0 ? timing.max_connections : budget.connections;
  acceptor = std::move(a);
  port->store(acceptor->local_endpoint().port());
  return {};
}

// Stops accepting, lets open requests finish within the grace period, then
// closes whatever is left.
void Proxy::Impl::shutdown() {
  closing = true;
  asio::post(acceptor->get_executor(), [this] {
    error_code ignored;
    acceptor->close(ignored);
    room->cancel();
  });
  auto close_sessions = [this](bool force) {
    std::lock_guard lock(sessions_mu);
    for (auto& [raw, s] : sessions)
      asio::post(s->tool.get_executor(), [s, force] {
        if (s->phase.load() == Phase::kRequest && !force) return;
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

  if (auto r = p.listen(); !r) {
    p.stop.request_stop();
    return Fail(Wrap(r.error(), "proxy server"));
  }
  logging::Info("quillet proxy listening", {{"addr", p.listen_addr}, {"gateway", p.gateway_text}});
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
