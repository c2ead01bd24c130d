/*
 * Parses, routes and answers HTTP/1.1 requests with coroutines on one io_context. Listen binds the
 * port and loads any certificate; Serve starts the accept loop and the threads that run it. Each
 * accepted connection gets a coroutine on a strand of its own, which reads a request, calls the
 * handler, waits out the reply's delay and then its gate, and writes the body whole or in chunks.
 * The set of open connections and the stopping flag share one mutex, so that Stop reaches each
 * connection, ends its waits and can join the threads. The request, response and router helpers at
 * the top serve the handlers.
 */
#include "tests/orgserver/http_server.h"

#include <atomic>
#include <mutex>
#include <set>
#include <strings.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace orvane::orgserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  auto q = std::string_view(target);
  auto mark = q.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  q.remove_prefix(mark + 1);
  // Takes one pair per turn and returns the first match, its name compared as sent. For
  // "/p?a=1&b&a=2", "a" gives "1", and "b", which has no "=", gives "" rather than nullopt.
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<nlohmann::json> Request::JsonObject(std::initializer_list<std::string_view> texts) const {
  // With exceptions off, a body that does not parse yields a discarded value, which is not an
  // object and so ends as nullopt on the next line.
  nlohmann::json out = nlohmann::json::parse(body, nullptr, false);
  if (!out.is_object()) return std::nullopt;
  // An absent member passes, but one present as null or a number refuses the whole body.
  for (auto key : texts)
    if (auto it = out.find(key); it != out.end() && !it->is_string()) return std::nullopt;
  return out;
}

std::string JsonText(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

Response BadBody() { return Response::Error(400, "invalid_request", "malformed request body"); }

std::string PercentDecode(std::string_view text, bool plus_as_space) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // "%2F" becomes 2 * 16 + 15 = 47, a "/". The output is not scanned again, so "%2541" yields
    // "%41", and an escaped plus ("%2B") stays a plus even with plus_as_space.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_as_space && text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

void ReplyGate::Open() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    open_ = true;
    // The callbacks are taken out under the lock but run after it is released, so one that calls
    // back into this gate does not deadlock. The swap also leaves nothing for a second Open to run
    // again.
    wake.swap(waiting_);
  }
  for (auto& w : wake) w();
}

bool ReplyGate::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool ReplyGate::OnOpen(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // The test and the push happen under one lock, so an Open on another thread either comes first
  // and gives false here, or finds the callback in the list. No wake-up falls between the two.
  if (open_) return false;
  waiting_.push_back(std::move(wake));
  return true;
}

Response Response::Body(int status, std::string content_type, std::string body) {
  return Response{status, {{"Content-Type", std::move(content_type)}}, std::move(body), {}, {}, {}};
}

// dump throws on text that is not valid UTF-8; when that happens inside a handler, the connection
// answers 500.
Response Response::Json(int status, const nlohmann::json& body) { return Body(status, "application/json", body.dump()); }

Response Response::Error(int status, std::string_view code, std::string_view description) {
  nlohmann::json body = {{"error", code}};
  if (!description.empty()) body["error_description"] = description;
  return Json(status, body);
}

void Router::Add(std::string method, std::string path, Handler handler) {
  // Adding the same method and path again replaces the earlier handler.
  routes_[std::move(path)][std::move(method)] = std::move(handler);
}

void Router::AddPrefix(std::string method, std::string prefix, Handler handler) {
  prefixes_[std::move(prefix)][std::move(method)] = std::move(handler);
}

Response Router::operator()(const Request& request) const {
  const ByMethod* methods = nullptr;
  // An exact path settles the choice even when it lacks the method: the answer is then 405, and no
  // prefix is tried.
  if (auto exact = routes_.find(request.path); exact != routes_.end()) {
    methods = &exact->second;
  } else {
    size_t longest = 0;
    for (const auto& [prefix, by] : prefixes_)
      if (request.path.size() > prefix.size() && request.path.starts_with(prefix) && prefix.size() >= longest) {
        methods = &by;
        longest = prefix.size();
      }
  }
  if (methods == nullptr) return Response::Error(404, "not_found");
  auto by_method = methods->find(request.method);
  if (by_method == methods->end()) by_method = methods->find(std::string(kAnyMethod));
  if (by_method == methods->end()) return Response::Error(405, "method_not_allowed");
  return by_method->second(request);
}

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// What Stop needs to end one connection: its socket and its delay timer,
// both touched only on the connection's strand.
struct Connection {
  // One timer serves the delay, the stream interval and the gate wait, since the connection's
  // coroutine is in at most one of them at a time. A single cancel therefore ends whichever is
  // running.
  Connection(Strand s, tcp::socket sock) : strand(s), stream(std::move(sock)), timer(s) {}
  Strand strand;
  beast::tcp_stream stream;
  asio::steady_timer timer;
};

Request fromBeast(const bhttp::request<bhttp::string_body>& in) {
  Request out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  // The path keeps its percent-escapes, so routes match it as sent and an escaped slash does not
  // split a segment before a handler decodes it.
  out.path = out.target.substr(0, out.target.find('?'));
  for (const auto& field : in) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = in.body();
  return out;
}

bhttp::response<bhttp::string_body> toBeast(Response&& in, bool keep_alive) {
  bhttp::response<bhttp::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(in.status));
  // insert, unlike set, keeps several headers of the same name.
  for (auto& [k, v] : in.headers) out.insert(k, v);
  out.body() = std::move(in.body);
  out.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it must come after the body is in place.
  out.prepare_payload();
  return out;
}

}  // namespace

struct HttpServer::Impl {
  // Declared first because the acceptor is built from it; it is thus also destroyed last, after
  // the sockets that the open connections hold.
  asio::io_context io;
  tcp::acceptor acceptor{asio::make_strand(io)};
  std::optional<asio::ssl::context> tls;
  Handler handler;
  std::vector<std::thread> threads;

  std::mutex mu;
  bool stopping = false;
  std::set<std::shared_ptr<Connection>> open;
  std::atomic<uint64_t> accepted{0};

  asio::awaitable<void> accept() {
    for (;;) {
      error_code ec;
      // A strand per connection keeps its steps from overlapping while different connections run
      // in parallel on the threads.
      auto strand = asio::make_strand(io);
      tcp::socket sock = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // closed by Stop
      // Counted before any TLS handshake, so a connection whose handshake fails is included.
      ++accepted;
      // Without this, small chunks of a stream could be held back to be merged with later ones.
      sock.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Connection>(strand, std::move(sock));
      {
        std::lock_guard lock(mu);
        // Stop sets the flag and copies the set under the same lock, so a new connection is either
        // in that copy or sees the flag here and is closed as conn goes away.
        if (stopping) co_return;
        open.insert(conn);
      }
      asio::co_spawn(strand, serve(conn), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> conn) {
    if (tls) {
      // The TLS layer refers to the connection's own stream, so closing that socket in Stop ends a
      // TLS exchange as well.
      beast::ssl_stream<beast::tcp_stream&> stream(conn->stream, *tls);
      error_code ec;
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await exchange(stream, conn);
    } else {
      co_await exchange(conn->stream, conn);
    }
    error_code ignored;
    conn->stream.socket().close(ignored);
    std::lock_guard lock(mu);
    open.erase(conn);
  }

  // A handler that throws has a fault of its own: say so in a 500.
  Response answer(const Request& request) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return Response::Json(500, {{"error", "server_error"}, {"error_description", e.what()}});
    }
  }

  // Reads requests and writes their replies until either side closes.
  // Waits on the connection's strand until the gate opens; false when the
  // server stopped first.
  static asio::awaitable<bool> awaitGate(ReplyGate& gate, const std::shared_ptr<Connection>& conn) {
    // Stop closes the socket and cancels the timer in one step on this
    // strand: either it has happened already, or it ends the wait below.
    if (!conn->stream.socket().is_open()) co_return false;
    // The timer is set never to expire and serves purely as something to cancel: by the gate's
    // callback or by Stop. IsOpen afterwards tells the two apart.
    conn->timer.expires_at(asio::steady_timer::time_point::max());
    // A weak pointer, so that a gate nobody opens does not keep a finished connection alive.
    std::weak_ptr<Connection> weak = conn;
    // The cancel is posted to this strand, so it cannot run before the wait
    // below has begun.
    bool waiting = gate.OnOpen([weak] {
      if (auto c = weak.lock()) asio::post(c->strand, [c] { c->timer.cancel(); });
    });
    if (waiting) {
      error_code ec;
      co_await conn->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return gate.IsOpen();
  }

  // Writes the headers and the stream's pieces as they fall due; true when
  // the body was finished and the connection may serve on.
  template <class Stream>
  static asio::awaitable<bool> writeStream(Stream& stream, const std::shared_ptr<Connection>& conn_ptr, Response reply,
                                           bool keep_alive) {
    Connection& conn = *conn_ptr;
    std::shared_ptr<BodyStream> body = std::move(reply.stream);
    bhttp::response<bhttp::empty_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(reply.status));
    for (auto& [k, v] : reply.headers) head.insert(k, v);
    head.keep_alive(keep_alive);
    head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    if (body->on_begin) body->on_begin();
    // Its destructor runs on_end at whichever co_return leaves the function, which keeps it paired
    // with on_begin.
    struct Ended {
      BodyStream& s;
      ~Ended() {
        if (s.on_end) s.on_end();
      }
    } ended{*body};
    error_code ec;
    co_await bhttp::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    for (int i = 0; i < body->pieces; ++i) {
      // With 3 pieces and drop_after 1, piece 0 goes out and the stream ends here at i = 1, before
      // the interval. With 0 only the headers go out; a negative value never matches.
      if (i == body->drop_after) co_return false;
      if (i > 0 && body->interval.count() > 0) {
        conn.timer.expires_after(body->interval);
        co_await conn.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      // The gate pointer returned here lives until the whole condition is evaluated, so the
      // reference awaitGate holds stays valid across the wait.
      if (i > 0 && body->gate && !co_await awaitGate(*body->gate(i), conn_ptr)) co_return false;
      // Made after the waits, so a time written into it is that of sending. It must not be empty,
      // as a chunk of size zero ends a chunked body.
      std::string piece = body->piece(i);
      co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(piece)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    // The loop never reaches i == pieces, so a drop after the last piece is handled here, by
    // leaving out the closing chunk.
    if (body->pieces == body->drop_after) co_return false;
    co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream, std::shared_ptr<Connection> conn_ptr) {
    Connection& conn = *conn_ptr;
    // Kept across requests, because a read may take in bytes of the next request that the
    // following turn needs.
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      // Bodies as large as a tool may send (the parser's own limit is 1 MB).
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Reached when the client closes, and also when a request is malformed or over the limit;
      // the connection then ends without a reply.
      if (ec) co_return;
      auto req = parser.release();
      // The handler runs to its end on this serving thread; the waits that follow release the
      // thread.
      Response reply = answer(fromBeast(req));
      if (reply.delay.count() > 0) {
        conn.timer.expires_after(reply.delay);
        co_await conn.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (reply.gate && !co_await awaitGate(*reply.gate, conn_ptr)) co_return;
      bool keep_alive = req.keep_alive();
      if (reply.stream) {
        if (!co_await writeStream(stream, conn_ptr, std::move(reply), keep_alive) || !keep_alive) co_return;
        continue;
      }
      auto res = toBeast(std::move(reply), keep_alive);
      co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) co_return;
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

errors::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, uint16_t port,
                                                               std::optional<TlsIdentity> tls) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return errors::Fail("listen: bad address " + host + ": " + ec.message());
  tcp::endpoint endpoint(address, port);
  // Captures ec by reference, so the message carries the error of the step that just failed.
  auto fail = [&](std::string_view what) {
    return errors::Fail("listen on " + host + ":" + std::to_string(port) + ": " + std::string(what) + ": " + ec.message());
  };
  if (impl->acceptor.open(endpoint.protocol(), ec); ec) return fail("open");
  // Must precede bind to have an effect on it.
  if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("reuse address");
  if (impl->acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  if (tls) {
    auto& ctx = impl->tls.emplace(asio::ssl::context::tls_server);
    // Leaves TLS 1.2 and later.
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    if (ctx.use_certificate_chain(asio::buffer(tls->cert_pem), ec); ec) return fail("load certificate");
    if (ctx.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem, ec); ec) return fail("load key");
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::Port() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  // Gives the port the system chose when 0 was asked for, and 0 once the acceptor is closed.
  return ec ? 0 : endpoint.port();
}

bool HttpServer::Tls() const { return impl_->tls.has_value(); }

uint64_t HttpServer::Accepted() const { return impl_->accepted.load(); }

void HttpServer::Serve(Handler handler, int threads) {
  impl_->handler = std::move(handler);
  // Spawned before the threads start, since run returns at once when the io_context has no work.
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept(), asio::detached);
  for (int i = 0; i < std::max(threads, 1); ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

void HttpServer::Stop() {
  std::set<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    open = impl_->open;
  }
  // Sockets are not safe for concurrent use, so the acceptor and each connection are closed on
  // their own strands. The raw pointer stays valid because the threads that run this are joined
  // before impl_ goes.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  for (const auto& conn : open)
    asio::post(conn->strand, [conn] {
      error_code ignored;
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      conn->stream.socket().close(ignored);
      conn->timer.cancel();
    });
  // Each run returns by itself once the accept loop and the connection coroutines have finished
  // and no work is left.
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

}  // namespace orvane::orgserver
