// A small HTTP/1.1 server for the test organisation: one listener on a
// loopback address, plain or TLS, keep-alive connections served by a few
// threads, every request answered by one handler (usually a Router).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"

namespace orvane::orgserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct Request {
  std::string method;
  std::string target;  // as sent: the path and any query
  std::string path;    // the target without its query
  Headers headers;     // in the order sent, names as sent
  std::string body;

  // The first header of that name (compared without case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The value of a query parameter, undecoded, or nullopt.
  std::optional<std::string> Query(std::string_view name) const;
  // The body as a JSON object whose named members are texts when present;
  // nullopt for anything else.
  std::optional<nlohmann::json> JsonObject(std::initializer_list<std::string_view> texts) const;
};

// The text of a JSON object's member; "" when there is no such text.
std::string JsonText(const nlohmann::json& object, std::string_view key);

// Percent-escapes resolved, and with plus_as_space a "+" read as a blank (the
// form of query values); an escape that is not two hex digits stays as sent.
std::string PercentDecode(std::string_view text, bool plus_as_space);

// Holds back the replies that carry it until Open; a server that stops drops
// them unsent. Thread-safe.
class ReplyGate {
 public:
  void Open();
  bool IsOpen() const;
  // Arranges for wake to run once, on the thread that opens the gate; false,
  // and wake never runs, when the gate is open already.
  bool OnOpen(std::function<void()> wake);

 private:
  mutable std::mutex mu_;
  bool open_ = false;
  std::vector<std::function<void()>> waiting_;
};

// A reply body sent as the chunks of a chunked body, each made just before
// it is written and flushed to the socket at once, so that a client sees
// every piece as soon as it is due. Its functions run on the serving thread.
struct BodyStream {
  int pieces = 0;
  // The wait before each piece but the first, which goes with the headers.
  std::chrono::milliseconds interval{0};
  // When >= 0, the connection is closed after that many pieces, the body
  // left unfinished.
  int drop_after = -1;
  // When set, piece i > 0 goes out, once its interval has passed, only when
  // the gate gate(i) returns is open.
  std::function<std::shared_ptr<ReplyGate>(int)> gate{};
  // Piece i, counting from 0.
  std::function<std::string(int)> piece;
  // on_begin runs before the headers go out; on_end once after that,
  // however the stream ended (finished, dropped, the client gone, the
  // server stopped).
  std::function<void()> on_begin{};
  std::function<void()> on_end{};
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // The reply goes out this long after the handler returned; the serving
  // thread is free meanwhile.
  std::chrono::milliseconds delay{0};
  // When set, the reply (after any delay) also waits for the gate to open.
  std::shared_ptr<ReplyGate> gate{};
  // When set, the body is this stream and `body` is not sent.
  std::shared_ptr<BodyStream> stream{};

  static Response Body(int status, std::string content_type, std::string body);
  // A reply whose body is the compact JSON text of body.
  static Response Json(int status, const nlohmann::json& body);
  // {"error":code}, with "error_description" when description is not empty.
  static Response Error(int status, std::string_view code, std::string_view description = {});
};

// 400 invalid_request "malformed request body", the answer to a body that
// JsonObject refuses.
Response BadBody();

inline constexpr std::string_view kAnyMethod = "*";

// Called on any serving thread, possibly on several at once.
using Handler = std::function<Response(const Request&)>;

// Method + exact path → handler, and method + path prefix → handler for the
// paths below a prefix that no exact path names (the longest prefix wins).
// The method kAnyMethod stands for every method that is not named itself.
// An unknown path answers 404, a known path with another method 405, both
// with a JSON error body. Fill it before the server serves; lookups are then
// read-only and thread-safe.
class Router {
 public:
  void Add(std::string method, std::string path, Handler handler);
  // Paths that begin with prefix and go on past it.
  void AddPrefix(std::string method, std::string prefix, Handler handler);
  Response operator()(const Request& request) const;

 private:
  using ByMethod = std::map<std::string, Handler>;
  std::map<std::string, ByMethod> routes_;    // path → method → handler
  std::map<std::string, ByMethod> prefixes_;  // prefix → method → handler
};

struct TlsIdentity {
  std::string cert_pem;  // the server certificate, then any intermediates
  std::string key_pem;
};

class HttpServer {
 public:
  // Binds host:port (0: any free port) and starts listening; nothing is
  // answered until Serve. With tls, every connection must begin with a TLS
  // handshake.
  static errors::Result<std::unique_ptr<HttpServer>> Listen(
      const std::string& host, uint16_t port, std::optional<TlsIdentity> tls);
  ~HttpServer();  // Stop
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const;
  bool Tls() const;
  // The connections accepted so far.
  uint64_t Accepted() const;

  // Starts the serving threads; call once. The handler must stay callable
  // until Stop returns.
  void Serve(Handler handler, int threads);
  // Closes the listener and every connection, drops replies still waiting
  // out a delay and joins the threads. Idempotent; not from a handler.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::orgserver
