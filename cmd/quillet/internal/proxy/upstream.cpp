/*
 * Opens connections to the gateway, over plain TCP or TLS, keeps used ones for later requests and
 * writes to streams with as few waits as possible. Connector::Connect resolves, connects and, for
 * TLS, handshakes, and yields an Upstream with either plain or tls set. IdlePool stores such
 * connections in the order they were put back, which its expiry relies on, and a timer closes
 * those left unused. The pool takes no lock, so its calls and its timer must run on one thread.
 */
#include "cmd/quillet/internal/proxy/upstream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cmd/quillet/internal/proxy/rewrite.h"

namespace quillet::proxy {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;

Error FromCode(std::string_view op, const error_code& ec) { return Error(std::string(op) + ": " + ec.message()); }

// Small writes then leave at once instead of waiting to be merged. A failure is ignored because
// the connection works without the option.
void NoDelay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// Tries one direct send first and goes through the event loop only for what the socket did not
// take. The buffers' memory must stay valid until this completes, as rest only points into it.
asio::awaitable<void> Write(beast::tcp_stream& stream, std::span<const asio::const_buffer> buffers, error_code& ec) {
  ec = {};
  // As many pieces as a reply's chunks may bring in one read, up to a bound.
  constexpr size_t kMaxPieces = 64;
  iovec pieces[kMaxPieces];
  size_t count = 0;
  size_t total = 0;
  for (const auto& b : buffers) {
    if (b.size() == 0) continue;
    if (count < kMaxPieces) pieces[count++] = {const_cast<void*>(b.data()), b.size()};
    // Pieces past the bound count too. Of 70 pieces of 10 bytes, at most 640 of 700 bytes go out
    // here, and the rest takes the asynchronous way.
    total += b.size();
  }
  size_t sent = 0;
  if (count > 0) {
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = count;
    // MSG_DONTWAIT keeps a full socket from blocking the loop's thread; MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error instead of a signal that would end the process.
    ssize_t n = ::sendmsg(stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec = error_code(errno, asio::error::get_system_category());
      co_return;
    }
    if (n > 0) sent = static_cast<size_t>(n);
  }
  if (sent == total) co_return;
  std::vector<asio::const_buffer> rest;
  for (const auto& b : buffers) {
    // Finds where the send stopped: with buffers of 100 and 50 bytes and 120 sent, the first is
    // skipped and the second goes on from its byte 20.
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    rest.push_back(b + sent);
    sent = 0;
  }
  co_await asio::async_write(stream, rest, asio::redirect_error(asio::use_awaitable, ec));
}

// The certificates that a gateway over HTTPS must chain to, read at the
// first such request and shared by all that follow; a failure to read them
// is tried again at the next request.
Result<std::shared_ptr<ssl::context>> Connector::tlsContext() {
  std::lock_guard lock(tls_mu_);
  if (tls_) return tls_;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  error_code ec;
  // A bundle named in the environment is loaded in place of the default paths, not in addition to
  // them.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) ctx->load_verify_file(bundle, ec);
  else ctx->set_default_verify_paths(ec);
  if (ec) return Fail(FromCode("load certificates", ec));
  tls_ = ctx;
  return ctx;
}

// The scheme must come lower-cased: it is compared exactly, and whatever is not "http" is
// connected with TLS.
asio::awaitable<Result<Upstream>> Connector::Connect(asio::any_io_executor ex, const std::string& scheme) {
  auto port_text = gateway_.port.empty() ? (scheme == "https" ? "443" : "80") : gateway_.port;
  // A gateway named by its address needs no lookup, nor the resolver's
  // thread.
  std::vector<tcp::endpoint> endpoints;
  uint16_t port_number = 0;
  error_code ec;
  auto literal = asio::ip::make_address(gateway_.host, ec);
  auto [port_end, port_ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_number);
  // The port must be a number to its last character and fit 16 bits; otherwise, as with a service
  // name, the resolver decides.
  if (!ec && port_ec == std::errc() && port_end == port_text.data() + port_text.size()) {
    endpoints.emplace_back(literal, port_number);
  } else {
    tcp::resolver resolver(ex);
    auto found =
        co_await resolver.async_resolve(gateway_.host, port_text, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(FromCode("lookup " + gateway_.host, ec));
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }

  Upstream up;
  if (scheme == "http") {
    up.plain = std::make_unique<beast::tcp_stream>(ex);
    co_await up.plain->async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(FromCode("connect " + HostPort(gateway_), ec));
    NoDelay(up.plain->socket());
    co_return up;
  }
  auto trusted = tlsContext();
  if (!trusted) co_return Fail(trusted.error());
  up.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, **trusted);
  // Names the host in the handshake, so that a server with several certificates can pick the right
  // one; it has to be set before the handshake starts.
  SSL_set_tlsext_host_name(up.tls->native_handle(), gateway_.host.c_str());
  // The chain check alone would accept a valid certificate issued for some other host.
  up.tls->set_verify_callback(ssl::host_name_verification(gateway_.host));
  co_await beast::get_lowest_layer(*up.tls).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(FromCode("connect " + HostPort(gateway_), ec));
  NoDelay(up.socket());
  co_await up.tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(FromCode("tls handshake with " + HostPort(gateway_), ec));
  co_return up;
}

std::optional<Upstream> IdlePool::Take() {
  auto now = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    Upstream up = std::move(idle_.back());
    idle_.pop_back();
    // A connection passed over here or below is closed as up goes out of scope.
    if (now - up.idle_since >= limit_) continue;
    char byte;
    // Peeks without consuming. Only "nothing to read yet" marks a connection fit for reuse: 0
    // means the gateway closed it, and a waiting byte belongs to no request.
    auto n = ::recv(up.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return up;
  }
  return std::nullopt;
}

void IdlePool::Put(Upstream up) {
  // The front is the one unused the longest, so it makes way when the pool is full.
  if (idle_.size() >= cap_) idle_.erase(idle_.begin());
  up.idle_since = std::chrono::steady_clock::now();
  idle_.push_back(std::move(up));
  if (!sweeping_) scheduleSweep(limit_);
}

void IdlePool::Clear() {
  // The cancelled wait still runs its handler, which then only resets sweeping_; a later Put can
  // start the timer again.
  sweep_.cancel();
  idle_.clear();
}

// Closes the connections that stayed unused too long, then waits for the
// next one to expire.
void IdlePool::scheduleSweep(std::chrono::steady_clock::duration after) {
  sweeping_ = true;
  sweep_.expires_after(after);
  sweep_.async_wait([this](error_code ec) {
    sweeping_ = false;
    if (ec) return;
    auto now = std::chrono::steady_clock::now();
    std::erase_if(idle_, [&](const Upstream& up) { return now - up.idle_since >= limit_; });
    // With a limit of 60 s and the oldest connection idle for 45 s, the next sweep comes in 15 s.
    // An empty pool sets no timer.
    if (!idle_.empty()) scheduleSweep(idle_.front().idle_since + limit_ - now);
  });
}

}  // namespace quillet::proxy
