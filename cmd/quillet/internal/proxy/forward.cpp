// Forwarding a tool's request to the gateway and its response back.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cmd/quillet/internal/proxy/rewrite.h"
#include "cmd/quillet/internal/proxy/server.h"
#include "pkg/logging/logging.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::proxy {

namespace logging = orvane::logging;
using boost::system::error_code;
using orvane::errors::Error;
using orvane::errors::Result;

namespace {

constexpr size_t kMaxReasonBytes = 4096;
constexpr std::string_view kProofHeader = orvane::deviceproof::kHeaderName;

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
  char peeked = 0;     // where the watch looks at the tool's next byte, which stays unread
};

// Closes the gateway exchange as soon as the tool's connection ends, so
// that a tool leaving a stream the gateway keeps quiet holds nothing open
// until the gateway's next event. Data the tool sends meanwhile (a
// pipelined request) ends the watch and stays for the next read. Runs on
// the session's loop; touches the session only while the exchange runs.
// A peeking read rather than a wait for readiness: the socket is already
// watched for reading, and a wait would have its registration changed at
// every request.
void WatchTool(Session& s, std::shared_ptr<ToolWatch> watch) {
  s.tool.socket().async_receive(asio::buffer(&watch->peeked, 1), tcp::socket::message_peek,
                                [&s, watch](error_code ec, size_t n) {
                                  if (!watch->active || ec == asio::error::operation_aborted) return;
                                  if (!ec && n > 0) return;
                                  watch->gone = true;
                                  if (s.close_upstream) s.close_upstream();
                                });
}

// Replaces a gateway 401 with a JSON-RPC error that says whether the
// session could be recovered.
asio::awaitable<bool> Unauthorized(Proxy::Impl& p, Session& s, const Request& in, const bhttp::fields& gateway_fields,
                                   const std::string& body, const std::string& sent_authorization) {
  auto reason = RejectionReason(body);
  auto st = p.stop.get_token();
  bool recovered = false;
  co_await p.offLoop([&] { recovered = p.tokens.Recover(st, sent_authorization); });
  auto res = Rejection(gateway_fields, reason, recovered, in.keep_alive());
  co_return co_await p.send(s, res, false);
}

// Sends the request to the gateway and streams its response back to the
// tool, each piece written as soon as it is read; after tells what may
// become of the connection; a failure that may be retried (reused, and
// the request not written, or idempotent and nothing of the response
// came) is not answered.
template <class Stream>
asio::awaitable<bool> Exchange(Proxy::Impl& p, Session& s, const Request& in, Request& out, Stream& up, bool head,
                               bool reused, After& after) {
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
  WatchTool(s, watch);

  error_code ec;
  // The header and the body leave in one write.
  const std::string request_head = RequestHead(out.base());
  const std::array<asio::const_buffer, 2> wire = {asio::buffer(request_head), asio::buffer(out.body())};
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
    co_await Write(up, wire, ec);
  else
    co_await asio::async_write(up, wire, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && watch->gone) co_return false;
  // Not the whole request got through, so the gateway cannot have run it.
  if (ec && reused) {
    after = After::kRetry;
    co_return true;
  }
  if (ec) co_return co_await p.badGateway(s, in, FromCode("send to gateway", ec));
  beast::flat_buffer buffer;
  ReplyReads reads;
  // The body's bytes go to the tool from the buffer they were read into.
  bhttp::response_parser<ViewBody> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (head) parser.skip(true);
  while (!ec && !parser.is_header_done()) co_await ReadReply(up, buffer, parser, reads, ec);
  if (ec && watch->gone) co_return false;
  // The gateway may have run it: only an idempotent request goes again.
  if (ec && reused && Idempotent(in.method()) && !parser.got_some() && buffer.size() == 0) {
    after = After::kRetry;
    co_return true;
  }
  if (ec) co_return co_await p.badGateway(s, in, FromCode("read gateway response", ec));

  auto& res = parser.get();
  if (res.result_int() == 401) {
    std::string body;
    while (!parser.is_done() && body.size() < kMaxReasonBytes) {
      res.body().Clear();
      if (!TakeBuffered(parser, buffer, ec)) co_await ReadReply(up, buffer, parser, reads, ec);
      for (const auto& piece : res.body().pieces)
        body.append(static_cast<const char*>(piece.data()), std::min(piece.size(), kMaxReasonBytes - body.size()));
      if (ec) break;
    }
    co_return co_await Unauthorized(p, s, in, res.base(), body, std::string(out[bhttp::field::authorization]));
  }

  bhttp::response<bhttp::empty_body> back;
  back.result(res.result_int());
  back.reason(res.reason());
  back.version(11);
  CopyEndToEnd(res.base(), back.base(), [](std::string_view name) { return EqualFold(name, "Content-Length"); });
  back.keep_alive(in.keep_alive());
  int status = res.result_int();
  bool bodiless = head || status / 100 == 1 || status == 204 || status == 304;
  if (bodiless) {
    if (auto n = res[bhttp::field::content_length]; !n.empty()) back.set(bhttp::field::content_length, n);
    co_await bhttp::async_write(s.tool, back, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  // A tool of HTTP/1.0 knows no chunks: a body of unknown length goes to
  // it as it is, and the closed connection ends it.
  bool unframed = false;
  if (auto n = parser.content_length()) {
    back.content_length(*n);
  } else if (in.version() >= 11) {
    back.chunked(true);
  } else {
    unframed = true;
    back.keep_alive(false);
  }

  // The body goes to the tool as it comes, each piece in one write, after a
  // header written out once: as it came when framed by its length or
  // unframed, else each piece a chunk.
  const bool chunks = back.chunked();
  const std::string reply_head = ResponseHead(back.base());
  bool head_sent = false;
  // Body bytes that came with the header leave with it, in one write; a
  // header that came alone is passed on at once, and one that came with
  // framing alone after the first read.
  if (buffer.size() == 0) {
    co_await Write(s.tool, std::array<asio::const_buffer, 1>{asio::buffer(reply_head)}, ec);
    if (ec) co_return false;
    head_sent = true;
  }
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  // Each piece of the body is all that one read brought (the parser takes
  // every chunk in it), written from the read's own buffer, so that a large
  // body goes on in as few writes as it came in reads and is not copied on
  // the way.
  parser.eager(true);
  std::vector<asio::const_buffer> piece;
  bool ended = !chunks;  // whether the tool has the end of the body's framing
  while (!parser.is_done()) {
    res.body().Clear();
    // What came with the header, or with the last read, is taken first.
    if (!TakeBuffered(parser, buffer, ec)) co_await ReadReply(up, buffer, parser, reads, ec);
    if (ec) {
      if (!watch->gone) logging::Warn("upstream request failed", {FromCode("read gateway response", ec)});
      co_return false;  // the tool's reply cannot be completed
    }
    const size_t got = res.body().bytes;
    if (got == 0 && !parser.is_done() && head_sent) continue;
    char size_line[sizeof(size_t) * 2 + kCrlf.size()];
    size_t size_length = 0;
    if (chunks && got > 0) {
      auto [end, _] = std::to_chars(size_line, size_line + sizeof size_line, got, 16);
      end = std::copy(kCrlf.begin(), kCrlf.end(), end);
      size_length = static_cast<size_t>(end - size_line);
    }
    const bool last = chunks && parser.is_done();
    // The views stay valid until the buffer is next prepared, after this
    // write.
    piece.clear();
    if (!head_sent) piece.push_back(asio::buffer(reply_head));
    if (size_length > 0) piece.push_back(asio::buffer(size_line, size_length));
    piece.insert(piece.end(), res.body().pieces.begin(), res.body().pieces.end());
    if (size_length > 0) piece.push_back(asio::buffer(kCrlf.data(), kCrlf.size()));
    if (last) piece.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
    co_await Write(s.tool, piece, ec);
    if (ec) co_return false;  // the tool went away: the gateway exchange ends with it
    head_sent = true;
    ended = ended || last;
  }
  if (!head_sent || !ended) {
    const std::array<asio::const_buffer, 2> rest = {head_sent ? asio::const_buffer() : asio::buffer(reply_head),
                                                    asio::buffer(kLastChunk.data(), ended ? 0 : kLastChunk.size())};
    co_await Write(s.tool, rest, ec);
    if (ec) co_return false;
  }
  // A reply that ended, an event stream as well as any other, leaves the
  // connection for the next request; a stream the tool left is closed on
  // the way (above). Not kept: a connection on which the gateway sent more
  // than it was asked.
  bool framed = parser.chunked() || parser.content_length().has_value();
  if (parser.is_done() && framed && buffer.size() == 0 && res.version() == 11 && res.keep_alive() && !watch->gone)
    after = After::kKeep;
  co_return !unframed;
}

}  // namespace

asio::awaitable<void> Proxy::Impl::offLoop(std::function<void()> f) {
  co_await asio::co_spawn(
      blocking.get_executor(),
      [&f]() -> asio::awaitable<void> {
        f();
        co_return;
      },
      asio::use_awaitable);
}

asio::awaitable<bool> Proxy::Impl::badGateway(Session& s, const Request& in, const Error& e) {
  logging::Warn("upstream request failed", {e});
  auto res = BadGateway(e, in.keep_alive());
  co_return co_await send(s, res, false);
}

asio::awaitable<bool> Proxy::Impl::forward(Session& s, Request& in, const Target& to) {
  auto st = stop.get_token();
  // Only a refresh needs the blocking pool; the test alone does not.
  if (tokens.Expiring()) co_await offLoop([&] { tokens.RefreshOnDemand(st); });

  auto session = tokens.Current();
  std::string path_and_query;
  Request out = Rewrite(in, to.url, gateway, {s.address, to.host, session.token, session.org}, path_and_query);
  const std::string proof_url = gateway_origin + path_and_query;

  // A kept connection that the gateway closed meanwhile goes once more on a
  // new one: when the request could not be written to it, or when it is
  // idempotent and nothing of the response came.
  for (bool first = true;; first = false) {
    // The proof covers the method, the full URL and the body. The gateway
    // takes each proof once: a request sent again carries a new one.
    Result<std::string> proof;
    auto sign = [&] { proof = signer.Proof(SV(out.method_string()), proof_url, out.body()); };
    // Once the key is held, signing touches no store and runs here.
    if (key_held.load()) sign();
    else co_await offLoop(sign);
    if (!proof) co_return co_await badGateway(s, in, proof.error());
    key_held = true;
    out.set(boost::beast::string_view(kProofHeader.data(), kProofHeader.size()), *proof);

    const auto& scheme = gateway_scheme;
    if (scheme != "http" && scheme != "https")
      co_return co_await badGateway(
          s, in, Error(orvane::strfmt::Sprintf("unsupported protocol scheme %q", gateway.scheme)));
    bool head = in.method() == bhttp::verb::head;
    auto kept = first ? s.loop.idle.Take() : std::nullopt;
    bool reused = kept.has_value();
    Upstream up;
    if (reused) {
      up = std::move(*kept);
    } else {
      auto fresh = co_await connector.Connect(s.tool.get_executor(), scheme);
      if (!fresh) co_return co_await badGateway(s, in, fresh.error());
      up = std::move(*fresh);
    }
    After after = After::kClose;
    bool keep = up.plain ? co_await Exchange(*this, s, in, out, *up.plain, head, reused, after)
                         : co_await Exchange(*this, s, in, out, *up.tls, head, reused, after);
    if (after == After::kRetry) continue;
    if (after == After::kKeep && !closing.load()) s.loop.idle.Put(std::move(up));
    co_return keep;
  }
}

}  // namespace quillet::proxy
