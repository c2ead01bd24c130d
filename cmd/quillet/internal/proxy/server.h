// The proxy's insides, shared by its files: the serving loops, the tools'
// connections and Proxy::Impl. server.cpp reads requests and answers the
// local ones; forward.cpp takes the others to the gateway and back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cmd/quillet/internal/deviceauth/deviceauth.h"
#include "cmd/quillet/internal/proxy/proxy.h"
#include "cmd/quillet/internal/proxy/replies.h"
#include "cmd/quillet/internal/proxy/tokens.h"
#include "cmd/quillet/internal/proxy/upstream.h"
#include "pkg/url/url.h"

namespace quillet::proxy {

using Request = bhttp::request<bhttp::string_body>;

// Parses what buffer already holds, as the HTTP reads would before reading
// more, until done(parser), an error (in ec) or the end of what is there.
// Whether a read is still needed: a message that came whole costs no turn
// of the loop.
template <class Parser, class Done>
bool ParseBuffered(Parser& parser, beast::flat_buffer& buffer, Done done, boost::system::error_code& ec) {
  ec = {};
  while (!done(parser) && buffer.size() > 0) {
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return false;
    if (used == 0) break;
  }
  return !done(parser);
}

// A serving thread's event loop with the gateway connections that its
// sessions left open for the next request. Everything in it but io is
// touched only on the loop's thread.
struct Loop {
  Loop(std::chrono::milliseconds upstream_idle) : idle(io, upstream_idle) {}
  asio::io_context io{1};
  IdlePool idle;
};

// One connection of a tool. Its socket, every operation on it and its
// gateway connections live on its loop.
struct Session {
  enum class Phase {
    kIdle,     // waiting for a request's first byte
    kHeader,   // reading a request's header
    kRequest,  // reading its body, or answering it
  };
  Session(tcp::socket socket, Loop& l);
  beast::tcp_stream tool;
  Loop& loop;
  std::string address;                   // the tool's, for X-Forwarded-For; empty when unknown
  std::function<void()> close_upstream;  // set while a gateway exchange is open
  // Written on the loop; read by the listener when it makes room.
  std::atomic<Phase> phase{Phase::kIdle};
  std::atomic<std::chrono::steady_clock::rep> idle_since{0};
  bool asked_to_close = false;  // guarded by Proxy::Impl::sessions_mu
  bool leaving = false;         // asked and idle: counted in Proxy::Impl::leaving; guarded by sessions_mu
  // On the loop only: whether the next request read is to be answered 503
  // because the connection was asked to make room.
  bool shed = false;
};

// What a request addressed to the proxy asks for, and the Host it named.
struct Target {
  orvane::url::URL url;
  std::string host;
};
// A request's target, or the reply that refuses it.
using Routed = std::variant<Target, LocalReply>;

struct Proxy::Impl {
  Impl(std::string listen, orvane::url::URL gateway_url, std::string gateway_as_given, std::string platform,
       std::chrono::milliseconds refresh_lead, std::chrono::milliseconds min_refresh, Timing t);

  const std::string listen_addr;
  const orvane::url::URL gateway;
  const std::string gateway_text;
  const std::string gateway_scheme;  // lower-cased
  const std::string gateway_origin;  // scheme://host[:port], as the proofs name the gateway
  const Timing timing;

  Tokens tokens;
  deviceauth::Signer signer;
  std::atomic<bool> key_held{false};  // the signer has its key, which it keeps for good
  Connector connector;

  std::stop_source stop;  // requested when Run's token is
  std::atomic<uint16_t>* port = nullptr;

  std::vector<std::unique_ptr<Loop>> loops;  // one per serving thread; the listener is on the first
  size_t next_loop = 0;                      // the loop of the next accepted tool; the listener's strand only
  asio::thread_pool blocking{4};             // key store, credentials file and platform calls
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> room;  // the listener waits on it at the bound; cancelled when a tool leaves
  size_t max_connections = 0;

  std::mutex sessions_mu;
  std::condition_variable sessions_cv;
  std::map<Session*, std::shared_ptr<Session>> sessions;
  // Of the sessions, those asked to leave that will close within the grace
  // or after a 503; guarded by sessions_mu.
  size_t leaving = 0;
  // Whether no more tools are to be accepted now; under sessions_mu.
  bool full() const;
  std::atomic<bool> closing{false};
  std::atomic<uint64_t> bodies{0};  // bytes the requests' bodies hold, of timing.max_bodies

  // server.cpp
  orvane::errors::Result<void> listen();
  asio::awaitable<void> accept();
  // Asks the session idle the longest to close, once it has been idle a
  // while; returns how long to wait before looking again should none
  // close. On the listener's strand.
  std::chrono::steady_clock::duration makeRoom();
  asio::awaitable<void> serve(std::shared_ptr<Session> s);
  Routed route(bhttp::request_parser<bhttp::string_body>& parser);
  // Answers one request; false when the connection must close.
  asio::awaitable<bool> handle(Session& s, Request& req, const Target& to);
  // Writes a reply of the proxy's own; false when it could not be written
  // (logged at debug level for a JSON one).
  asio::awaitable<bool> send(Session& s, LocalReply& res, bool json);
  void shutdown();

  // forward.cpp
  asio::awaitable<bool> forward(Session& s, Request& in, const Target& to);
  asio::awaitable<bool> badGateway(Session& s, const Request& in, const orvane::errors::Error& e);
  // Runs f on a thread of the blocking pool and resumes the caller on its
  // own executor when f is done.
  asio::awaitable<void> offLoop(std::function<void()> f);
};

}  // namespace quillet::proxy
