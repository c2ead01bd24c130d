// Connections to the gateway: opening them (plain, or TLS verified for the
// gateway's host) and keeping the ones that ended cleanly for the next
// request.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "pkg/errors/errors.h"
#include "pkg/url/url.h"

namespace quillet::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// No Nagle delay: a reply goes out in several writes (the header, then the
// body as it comes), and without this each small write after the first
// waits for the peer's delayed acknowledgement of the one before.
void NoDelay(tcp::socket& socket);

// Writes the buffers whole to a plain connection. What the socket takes at
// once leaves without a turn of the loop; the rest, if any, is written as
// the socket lets it. On the stream's loop.
asio::awaitable<void> Write(beast::tcp_stream& stream, std::span<const asio::const_buffer> buffers,
                            boost::system::error_code& ec);

// "op: " followed by the code's message.
orvane::errors::Error FromCode(std::string_view op, const boost::system::error_code& ec);

// How much the next read of a gateway reply asks for: little at first, so
// that a small reply or a quiet stream holds little memory, and twice as
// much after each read that filled what it asked, up to kMax, while a large
// body flows.
class ReplyReads {
 public:
  static constexpr size_t kFirst = 4096;
  static constexpr size_t kMax = 64 << 10;
  size_t Next() const { return next_; }
  void Got(size_t n) {
    if (n >= next_ && next_ < kMax) next_ *= 2;
  }

 private:
  size_t next_ = kFirst;
};

// A body that the parser hands on uncopied: each piece of it is noted as a
// view into the buffer the parser was given, valid until that buffer is
// next prepared or freed. Clear() before each parse.
struct ViewBody {
  struct value_type {
    std::vector<asio::const_buffer> pieces;
    size_t bytes = 0;
    void Clear() {
      pieces.clear();
      bytes = 0;
    }
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer b(*it);
        if (b.size() == 0) continue;
        body_.pieces.push_back(b);
        n += b.size();
      }
      body_.bytes += n;
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Parses what buffer already holds; whether anything of it was taken (or
// the parser failed), else a read is needed. need_more is no error.
template <class Parser>
bool TakeBuffered(Parser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return false;
  size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  bool taken = used > 0 || (ec && ec != beast::http::error::need_more);
  if (ec == beast::http::error::need_more) ec = {};
  return taken;
}

// One read of a gateway reply into buffer, of the size that reads asks,
// then as much of buffer parsed as the parser takes (need_more is no
// error). At the end of the connection the parser is told, which ends a
// body that the close frames and fails anything unfinished; with nothing
// read at all it is end_of_stream. On the stream's loop.
template <class Stream, class Parser>
asio::awaitable<void> ReadReply(Stream& up, beast::flat_buffer& buffer, Parser& parser, ReplyReads& reads,
                                boost::system::error_code& ec) {
  size_t n =
      co_await up.async_read_some(buffer.prepare(reads.Next()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) {
    ec = {};
    if (parser.got_some()) parser.put_eof(ec);
    else ec = beast::http::error::end_of_stream;
    co_return;
  }
  if (ec) co_return;
  buffer.commit(n);
  reads.Got(n);
  TakeBuffered(parser, buffer, ec);
}

// The most gateway connections one serving loop keeps idle, when the
// descriptor limit leaves room for them.
constexpr size_t kMaxIdleUpstreams = 16;

// A connection to the gateway, plain or over TLS.
struct Upstream {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  std::chrono::steady_clock::time_point idle_since;
  tcp::socket& socket() { return plain ? plain->socket() : beast::get_lowest_layer(*tls).socket(); }
};

// Opens connections to one gateway. Any thread.
class Connector {
 public:
  explicit Connector(orvane::url::URL gateway) : gateway_(std::move(gateway)) {}

  // A new connection on ex, through its TLS handshake for https (scheme
  // is the gateway's, lower-cased). Fails with the reason as the tool's
  // reply gives it.
  asio::awaitable<orvane::errors::Result<Upstream>> Connect(asio::any_io_executor ex, const std::string& scheme);

 private:
  orvane::errors::Result<std::shared_ptr<asio::ssl::context>> tlsContext();

  const orvane::url::URL gateway_;
  std::mutex tls_mu_;
  std::shared_ptr<asio::ssl::context> tls_;  // see tlsContext
};

// The gateway connections that one serving loop's exchanges left open,
// each closed once unused for too long. On the loop's thread only.
class IdlePool {
 public:
  IdlePool(asio::io_context& io, std::chrono::milliseconds unused_limit) : sweep_(io), limit_(unused_limit) {}

  // An idle connection that is still open, or none. A connection the
  // gateway closed, or on which it sent anything unasked, is dropped.
  std::optional<Upstream> Take();
  // Keeps a connection whose exchange ended cleanly; at the cap the oldest
  // one is closed.
  void Put(Upstream up);
  // Keeps at most n (at least one; kMaxIdleUpstreams until set). Before the
  // loop runs.
  void Cap(size_t n) { cap_ = std::max<size_t>(n, 1); }
  // Closes them all.
  void Clear();

 private:
  void scheduleSweep(std::chrono::steady_clock::duration after);

  std::vector<Upstream> idle_;  // the most recently used last
  asio::steady_timer sweep_;
  bool sweeping_ = false;
  const std::chrono::milliseconds limit_;
  size_t cap_ = kMaxIdleUpstreams;
};

}  // namespace quillet::proxy
