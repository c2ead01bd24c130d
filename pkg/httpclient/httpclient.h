// HTTPS requests: certificates verified against the system's store (or the
// bundle named by SSL_CERT_FILE / CURL_CA_BUNDLE), proxies from the
// environment (http_proxy, https_proxy, all_proxy, no_proxy; the upper-case
// forms too, except HTTP_PROXY), requests that a replaceable transport
// carries, so that a holder can sign every request that passes through it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent as given, in order. Nothing else is added but what HTTP needs (Host,
  // Content-Length): no Accept, Content-Type or Accept-Encoding of the
  // transport's own, so a reply comes uncompressed unless asked otherwise.
  std::vector<Header> headers{};
  std::string body{};
  // The whole exchange (connection, redirects, reading the reply) must end
  // within this; no limit when unset.
  std::optional<std::chrono::milliseconds> timeout{};
  // Ends the exchange early when stop is requested.
  std::stop_token stop{};
  // A reply body longer than this many bytes ends the exchange with an error
  // of kind kTooLarge; no limit when unset.
  std::optional<size_t> max_body{};
  // When set, the body of a reply of status 200..299 is handed to it piece
  // by piece, as it comes, and Response::body stays empty; returning false
  // ends the exchange with an error. Of another reply's body only the first
  // kOtherBodyLimit bytes are read, and kept in Response::body. Called on
  // the calling thread.
  std::function<bool(std::string_view piece)> body_sink{};
  // When set, a transfer that brings fewer than bytes_per_second * time
  // bytes of body within any span of `time` (the first span beginning with
  // the request) fails with an error of kind kTimedOut that says so.
  struct LowSpeed {
    size_t bytes_per_second;
    std::chrono::seconds time;
  };
  std::optional<LowSpeed> low_speed{};
  // Names of further headers that, like Authorization and Cookie, go only
  // to the origin they were set for: a redirect to another origin drops them.
  std::vector<std::string> origin_bound{};

  // Replaces every header of that name (compared without case).
  void SetHeader(std::string_view name, std::string value);
  // The first header of that name, or nullopt.
  std::optional<std::string> GetHeader(std::string_view name) const;
};

struct Response {
  int status = 0;
  // The final response's headers, as they came; those of redirects are not
  // kept.
  std::vector<Header> headers{};
  std::string body{};
  std::optional<std::string> GetHeader(std::string_view name) const;
};

// How much of a body that is not wanted whole is read: that of a redirect
// which is followed (never kept), and that of a reply other than 2xx when
// the request has a body sink.
inline constexpr size_t kOtherBodyLimit = size_t{64} << 10;

// The kinds of a round trip that ended early: the request's timeout passed,
// or its stop was requested.
extern const errors::Kind kTimedOut;
extern const errors::Kind kStopped;
// The kind of a round trip whose reply body passed the request's max_body.
extern const errors::Kind kTooLarge;

// Carries one request to its server and brings back the whole reply. Fails
// only when no reply came; the message names the method and URL (never a
// header or the body) and says why: refused, timed out, a certificate that
// does not verify, stopped. Redirects are followed, up to 10, their bodies
// dropped: 307 and 308 with the same method and body, 301, 302 and 303 as a
// GET without a body; Authorization, Cookie and the request's origin_bound
// headers go only to the origin they were set for. Any thread may call it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual errors::Result<Response> RoundTrip(Request& request) = 0;
};

// The process-wide transport over libcurl. The CA bundle and the proxies are
// read from the environment at each request.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace orvane::http
