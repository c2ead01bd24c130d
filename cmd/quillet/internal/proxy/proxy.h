// The local gateway proxy: a plain-HTTP server on the loopback interface
// through which the AI tools reach the organisation's MCP gateway. Every
// forwarded request carries the signed-in user's bearer token, the
// organisation header and a device proof; the token is kept fresh here, and
// a gateway 401 becomes a JSON-RPC error that tells the tool whether a retry
// will help. Only requests addressed to the proxy itself (Host and any
// Origin naming 127.0.0.1 or localhost at its port) are served.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "pkg/errors/errors.h"

namespace quillet::proxy {

// The waits and bounds of the proxy; tests shorten them.
struct Timing {
  std::chrono::milliseconds credentials_poll{5000};  // looking for a first sign-in
  std::chrono::milliseconds reload_poll{3000};       // looking for new credentials after a refused refresh
  std::chrono::milliseconds idle{120000};            // a connection waits this long for a request's first byte
  std::chrono::milliseconds read_header{15000};      // a request's header must arrive within this of its first byte
  std::chrono::milliseconds read_body{30000};        // its body within this of the header's end
  std::chrono::milliseconds shutdown_grace{5000};    // open requests get this long to finish
  std::chrono::milliseconds upstream_idle{60000};    // an unused gateway connection is closed after this
  int threads = 0;                                   // serving threads, each with its own connections; 0: one per core
  uint64_t max_body = 64 << 20;                      // bytes of a request body; more is refused with 413
  // Bytes that the bodies of all requests being read or forwarded may hold
  // together (a body read in chunks as the memory it may grow into); a
  // request that would go past it is answered 503 with Retry-After.
  uint64_t max_bodies = uint64_t{256} << 20;
  uint32_t max_header = 64 << 10;                    // bytes of a request header; more is refused with 431
  // Tools' connections at once; beyond, the longest idle one is asked to
  // leave or no more are accepted until one closes. 0: as many as the
  // descriptor limit leaves room for, each with its gateway connection.
  size_t max_connections = 0;
  // At the bound, a connection asked to leave has this long for its next
  // request (its first or a later one), which is then answered 503; it is
  // closed when none came.
  std::chrono::milliseconds leave_grace{2000};
};

class Proxy {
 public:
  // An empty listen address means "127.0.0.1:7777", a zero refresh lead 60 s,
  // a zero minimum refresh 30 s. Fails with "parse gateway URL: ..." or
  // "gateway URL must include scheme and host: %q". Contacts nothing and
  // reads no file.
  static orvane::errors::Result<std::unique_ptr<Proxy>> New(
      const std::string& listen_addr, const std::string& gateway_url, const std::string& platform_url,
      std::chrono::milliseconds refresh_lead = {}, std::chrono::milliseconds min_refresh = {},
      Timing timing = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Waits for credentials, then serves until stop is requested, shuts down
  // gracefully and returns success. Logs that it listens once it does. Fails with "waiting for credentials: ..."
  // when stopped before credentials exist, and "proxy server: ..." when the
  // listen address cannot be bound. Call once.
  orvane::errors::Result<void> Run(std::stop_token stop);

  // The port being listened on; 0 until Run listens. Any thread.
  uint16_t Port() const { return port_.load(); }

  struct Impl;

 private:
  explicit Proxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<uint16_t> port_{0};
};

}  // namespace quillet::proxy
