// A small HTTP/1.1 server for the test organisation: one listener on a
// loopback address, plain or TLS, keep-alive connections served by a few
// threads, every request answered by one handler (usually a Router).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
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
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // The reply goes out this long after the handler returned; the serving
  // thread is free meanwhile.
  std::chrono::milliseconds delay{0};

  static Response Body(int status, std::string content_type, std::string body);
  // A reply whose body is the compact JSON text of body.
  static Response Json(int status, const nlohmann::json& body);
};

// Called on any serving thread, possibly on several at once.
using Handler = std::function<Response(const Request&)>;

// Method + exact path → handler. An unknown path answers 404, a known path
// with another method 405, both with a JSON error body. Fill it before the
// server serves; lookups are then read-only and thread-safe.
class Router {
 public:
  void Add(std::string method, std::string path, Handler handler);
  Response operator()(const Request& request) const;

 private:
  std::map<std::string, std::map<std::string, Handler>> routes_;  // path → method → handler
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
