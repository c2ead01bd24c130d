#include "pkg/httpclient/httpclient.h"

// libcurl is loaded when the first request is made, not at start-up: most
// commands never make one. Its functions are reached through a table; the
// names below resolve to the table's entries.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "pkg/dynlib/dynlib.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace orvane::http {

const errors::Kind kTimedOut{"timed out"};
const errors::Kind kStopped{"stopped"};
const errors::Kind kTooLarge{"too large"};

namespace {

#define CURL_FUNCTIONS(X) \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset) \
  X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_easy_nextheader) X(curl_easy_header) \
  X(curl_slist_append) X(curl_slist_free_all) X(curl_free) X(curl_url) X(curl_url_set) \
  X(curl_url_get) X(curl_url_cleanup) X(curl_multi_init) X(curl_multi_cleanup) \
  X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform) \
  X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read) X(curl_multi_strerror)

struct CurlApi {
  CURL_FUNCTIONS(ORVANE_DYNLIB_POINTER)
};

errors::Result<CurlApi> bindCurl(const dynlib::Library& lib) {
  CurlApi table;
  CURL_FUNCTIONS(ORVANE_DYNLIB_BIND)
  return table;
}

// The loaded library, or why it could not be loaded.
const errors::Result<CurlApi>& curlApi() {
  static const errors::Result<CurlApi> api = [] {
    static const dynlib::Library lib("libcurl.so.4");
    auto bound = bindCurl(lib);
    if (bound) bound->curl_global_init(CURL_GLOBAL_DEFAULT);
    return bound;
  }();
  return api;
}

#undef curl_easy_setopt
#undef curl_easy_getinfo
#define curl_global_init (curlApi()->curl_global_init)
#define curl_easy_init (curlApi()->curl_easy_init)
#define curl_easy_cleanup (curlApi()->curl_easy_cleanup)
#define curl_easy_reset (curlApi()->curl_easy_reset)
#define curl_easy_setopt (curlApi()->curl_easy_setopt)
#define curl_easy_getinfo (curlApi()->curl_easy_getinfo)
#define curl_easy_strerror (curlApi()->curl_easy_strerror)
#define curl_easy_nextheader (curlApi()->curl_easy_nextheader)
#define curl_easy_header (curlApi()->curl_easy_header)
#define curl_slist_append (curlApi()->curl_slist_append)
#define curl_slist_free_all (curlApi()->curl_slist_free_all)
#define curl_free (curlApi()->curl_free)
#define curl_url (curlApi()->curl_url)
#define curl_url_set (curlApi()->curl_url_set)
#define curl_url_get (curlApi()->curl_url_get)
#define curl_url_cleanup (curlApi()->curl_url_cleanup)
#define curl_multi_init (curlApi()->curl_multi_init)
#define curl_multi_cleanup (curlApi()->curl_multi_cleanup)
#define curl_multi_add_handle (curlApi()->curl_multi_add_handle)
#define curl_multi_remove_handle (curlApi()->curl_multi_remove_handle)
#define curl_multi_perform (curlApi()->curl_multi_perform)
#define curl_multi_poll (curlApi()->curl_multi_poll)
#define curl_multi_wakeup (curlApi()->curl_multi_wakeup)
#define curl_multi_info_read (curlApi()->curl_multi_info_read)
#define curl_multi_strerror (curlApi()->curl_multi_strerror)

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::optional<std::string> Find(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return std::nullopt;
}

void Remove(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
}

// RFC 9110 token characters: what a method and a header name are made of.
bool IsToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// "POST" -> "Post", the way an error names the operation.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i)
    op[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(op[i]))
                                     : std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// The URL with the password of its user information, if any, masked.
std::string Redacted(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

std::string DurationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// scheme://host:port in lower case, the port filled in; "" when the URL does
// not parse.
std::string Origin(const std::string& url) {
  CURLU* u = curl_url();
  std::string origin;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = std::string(scheme) + "://" + host + ":" + port;
    std::ranges::transform(origin, origin.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return origin;
}

// One request on the wire: what changes from one redirect to the next.
struct Hop {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::string body;

  errors::Error Fail(std::string_view reason, const errors::Kind* kind = nullptr) const {
    std::string text = OpName(method) + " \"" + Redacted(url) + "\": " + std::string(reason);
    return kind != nullptr ? errors::Error(*kind, std::move(text)) : errors::Error(std::move(text));
  }
};

// A multi handle driving one easy handle; kept between requests so that
// their connections are reused.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~HeaderList() { curl_slist_free_all(list); }
};

// The body bytes of the last `window`, in slots of a thirtieth of it, so
// that a transfer whose bursts come further apart than the window allows is
// judged by what came in the window as a whole.
class SpeedWindow {
 public:
  SpeedWindow(Clock::time_point start, Request::LowSpeed low)
      : start_(start), window_(low.time), slot_(std::max<Clock::duration>(window_ / 30, std::chrono::milliseconds(1))),
        need_(low.bytes_per_second * static_cast<size_t>(low.time.count())) {}

  void Add(Clock::time_point now, size_t n) {
    if (slots_.empty() || now - slots_.back().first >= slot_) slots_.push_back({now, 0});
    slots_.back().first = now;
    slots_.back().second += n;
    held_ += n;
  }
  // True once a whole window has passed with fewer bytes in it than the limit asks.
  bool Slow(Clock::time_point now) {
    if (now - start_ < window_) return false;
    while (!slots_.empty() && slots_.front().first <= now - window_) {
      held_ -= slots_.front().second;
      slots_.pop_front();
    }
    return held_ < need_;
  }
  // When Slow first holds if nothing more comes.
  Clock::time_point NextCheck() const {
    Clock::time_point at = start_ + window_;
    size_t left = held_;
    for (const auto& [when, n] : slots_) {
      if (left < need_) break;
      left -= n;
      at = std::max(at, when + window_);
    }
    return at;
  }

 private:
  Clock::time_point start_;
  Clock::duration window_, slot_;
  size_t need_;
  std::deque<std::pair<Clock::time_point, size_t>> slots_;
  size_t held_ = 0;
};

// Where a reply's body goes, and how much of it may come.
struct Sink {
  std::string* body;
  std::optional<size_t> limit;
  CURL* easy = nullptr;
  const std::function<bool(std::string_view)>* stream = nullptr;  // for a 2xx reply's body
  SpeedWindow* speed = nullptr;
  const std::string* url = nullptr;  // the request's
  // Decided at the body's first bytes: kept whole (within the limit), handed
  // to the stream, kept up to kOtherBodyLimit, or read up to that bound and
  // dropped (the body of a redirect that is followed).
  enum class Fate { kUndecided, kKeep, kStream, kKeepStart, kDrop } fate = Fate::kUndecided;
  size_t taken = 0;
  bool over = false;
  bool refused = false;  // the stream took no more
  bool cut = false;      // the rest of a body not worth reading was left
};

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of a reply that redirects, resolved against the request's URL;
// "" for none. libcurl knows it from the headers on, but says so only once
// the transfer has ended.
std::string RedirectTarget(CURL* easy, const std::string& url) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_header* h = nullptr;
  if (!IsRedirect(status) || curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &h) != CURLHE_OK ||
      h->value == nullptr || *h->value == '\0')
    return "";
  CURLU* u = curl_url();
  std::string target;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, h->value, CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
    target = full;
  curl_free(full);
  curl_url_cleanup(u);
  return target;
}

Sink::Fate Decide(const Sink& sink) {
  long status = 0;
  curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &status);
  if (!RedirectTarget(sink.easy, *sink.url).empty()) return Sink::Fate::kDrop;
  const bool streaming = sink.stream != nullptr && *sink.stream;
  if (!streaming) return Sink::Fate::kKeep;
  return status >= 200 && status <= 299 ? Sink::Fate::kStream : Sink::Fate::kKeepStart;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const size_t len = size * n;
  if (sink->speed != nullptr) sink->speed->Add(Clock::now(), len);
  if (sink->fate == Sink::Fate::kUndecided) sink->fate = Decide(*sink);
  if (sink->fate == Sink::Fate::kDrop) {
    if (len > kOtherBodyLimit - sink->taken) {
      sink->cut = true;
      return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    sink->taken += len;
    return len;
  }
  if (sink->limit && len > *sink->limit - sink->taken) {
    sink->over = true;
    return 0;
  }
  if (sink->fate == Sink::Fate::kKeepStart) {
    const size_t keep = std::min(len, kOtherBodyLimit - sink->taken);
    sink->body->append(data, keep);
    sink->taken += keep;
    if (keep == len) return len;
    sink->cut = true;
    return 0;
  }
  sink->taken += len;
  if (sink->fate == Sink::Fate::kStream) {
    if (!(*sink->stream)(std::string_view(data, len))) {
      sink->refused = true;
      return 0;
    }
    return len;
  }
  sink->body->append(data, len);
  return len;
}

class CurlTransport final : public Transport {
 public:
  errors::Result<Response> RoundTrip(Request& request) override {
    Hop hop{request.method, request.url, request.headers, request.body};
    if (!IsToken(hop.method)) return errors::Fail(hop.Fail("invalid method"));
    for (const auto& h : hop.headers) {
      if (!IsToken(h.name)) return errors::Fail(hop.Fail("invalid header name \"" + h.name + "\""));
      if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return errors::Fail(hop.Fail("invalid value for header \"" + h.name + "\""));
    }
    std::optional<Clock::time_point> deadline;
    if (request.timeout) deadline = Clock::now() + *request.timeout;

    std::unique_ptr<Slot> slot = Take();
    errors::Result<Response> result;
    for (int redirects = 0;; ++redirects) {
      std::string location;
      result = Exchange(*slot, hop, request, deadline, location);
      if (!result || location.empty()) break;
      int status = result->status;
      if (!IsRedirect(status)) break;
      if (redirects == kMaxRedirects) {
        result = errors::Fail(Hop{hop.method, location, {}, {}}.Fail("stopped after 10 redirects"));
        break;
      }
      if (status <= 303 && hop.method != "GET" && hop.method != "HEAD") {
        hop.method = "GET";
        hop.body.clear();
        Remove(hop.headers, "Content-Type");
        Remove(hop.headers, "Content-Length");
      }
      if (Origin(location) != Origin(hop.url)) {
        Remove(hop.headers, "Authorization");
        Remove(hop.headers, "Cookie");
        for (const auto& name : request.origin_bound) Remove(hop.headers, name);
      }
      hop.url = std::move(location);
    }
    Give(std::move(slot));
    return result;
  }

 private:
  // One request and its reply; `location` gets the resolved target of a
  // reply that redirects.
  static errors::Result<Response> Exchange(Slot& slot, const Hop& hop, const Request& request,
                                           std::optional<Clock::time_point> deadline, std::string& location) {
    auto timed_out = [&] {
      return hop.Fail("timed out after " + DurationText(*request.timeout), &kTimedOut);
    };
    CURL* easy = slot.easy;
    char errbuf[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    // The handle goes back to the pool holding no pointer into this frame.
    struct Reset {
      CURL* easy;
      ~Reset() { curl_easy_reset(easy); }
    } reset{easy};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // libcurl itself reads neither variable.
    const char* ca = Env("SSL_CERT_FILE");
    if (ca == nullptr) ca = Env("CURL_CA_BUNDLE");
    if (ca != nullptr) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca);
    }

    if (hop.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET" && hop.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.data());
      }
      if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    // libcurl drops a header written "Name:" with nothing after the colon and
    // sends "Name;" as one with an empty value; "Name:" also keeps it from
    // adding a header of its own.
    for (const auto& h : hop.headers) {
      bool blank = h.value.find_first_not_of(" \t") == std::string::npos;
      headers.Add(h.name + (blank ? ";" : ": " + h.value));
    }
    for (const char* own : {"Accept", "Content-Type", "Expect"})
      if (!Find(hop.headers, own)) headers.Add(std::string(own) + ":");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

    Response response;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
    // libcurl's own low-speed check judges the last few seconds only, so a
    // transfer that comes in bursts would pass it however slow it is.
    std::optional<SpeedWindow> speed;
    if (request.low_speed) speed.emplace(Clock::now(), *request.low_speed);
    Sink sink{&response.body, request.max_body, easy, &request.body_sink, speed ? &*speed : nullptr, &hop.url};
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return errors::Fail(timed_out());
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    // Drives the transfer until it ends; a stop request wakes the wait at once.
    std::optional<CURLcode> done;
    CURLMcode mc = CURLM_OK;
    bool stopped = false, slow = false;
    {
      std::stop_callback wake(request.stop, [&slot] { curl_multi_wakeup(slot.multi); });
      curl_multi_add_handle(slot.multi, easy);
      for (;;) {
        if (request.stop.stop_requested()) {
          stopped = true;
          break;
        }
        int running = 0;
        mc = curl_multi_perform(slot.multi, &running);
        if (mc == CURLM_OK && running == 0) {
          int queued = 0;
          while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued))
            if (msg->msg == CURLMSG_DONE) done = msg->data.result;
          break;
        }
        int wait_ms = 1000;
        if (mc == CURLM_OK && speed) {
          const auto now = Clock::now();
          if (speed->Slow(now)) {
            slow = true;
            break;
          }
          auto until = std::chrono::ceil<std::chrono::milliseconds>(speed->NextCheck() - now).count();
          wait_ms = static_cast<int>(std::clamp<long long>(until, 0, wait_ms));
        }
        if (mc == CURLM_OK) mc = curl_multi_poll(slot.multi, nullptr, 0, wait_ms, nullptr);
        if (mc != CURLM_OK) break;
      }
      curl_multi_remove_handle(slot.multi, easy);
    }
    if (stopped) return errors::Fail(hop.Fail("stopped", &kStopped));
    if (slow)
      return errors::Fail(hop.Fail("slower than " + std::to_string(request.low_speed->bytes_per_second) +
                                       " bytes a second for " + std::to_string(request.low_speed->time.count()) + " s",
                                   &kTimedOut));
    if (mc != CURLM_OK) return errors::Fail(hop.Fail(curl_multi_strerror(mc)));
    if (!done) return errors::Fail(hop.Fail("transfer ended without a result"));

    switch (*done) {
      case CURLE_OK:
        break;
      case CURLE_WRITE_ERROR:
        if (sink.cut) break;  // the reply is what came before the cut
        if (sink.over)
          return errors::Fail(hop.Fail("reply larger than " + std::to_string(*request.max_body) + " bytes", &kTooLarge));
        if (sink.refused) return errors::Fail(hop.Fail("the reply's body could not be kept"));
        return errors::Fail(hop.Fail(*errbuf != '\0' ? errbuf : curl_easy_strerror(*done)));
      case CURLE_OPERATION_TIMEDOUT:
        if (request.timeout) return errors::Fail(timed_out());
        return errors::Fail(hop.Fail(errbuf, &kTimedOut));
      case CURLE_COULDNT_CONNECT: {
        // libcurl names the host and port it tried, then a generic reason;
        // the system's says which failure it was.
        long err = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
        std::string_view text = errbuf;
        size_t cut = text.rfind(": ");
        if (err != 0 && cut != std::string_view::npos)
          return errors::Fail(hop.Fail(std::string(text.substr(0, cut)) + ": " + std::strerror(static_cast<int>(err))));
        [[fallthrough]];
      }
      case CURLE_SSL_CONNECT_ERROR: {
        // A chain that fails on its signatures ends the handshake before
        // libcurl can say why.
        long verify = 0;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        if (verify != 0) return errors::Fail(hop.Fail(std::string("certificate not verified: ") + errbuf));
        [[fallthrough]];
      }
      default:
        return errors::Fail(hop.Fail(*errbuf != '\0' ? errbuf : curl_easy_strerror(*done)));
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    for (curl_header* h = nullptr; (h = curl_easy_nextheader(easy, CURLH_HEADER, -1, h)) != nullptr;)
      response.headers.push_back({h->name, h->value});
    location = RedirectTarget(easy, hop.url);
    return response;
  }

  std::unique_ptr<Slot> Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::make_unique<Slot>();
    auto slot = std::move(idle_.back());
    idle_.pop_back();
    return slot;
  }

  void Give(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(slot));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

}  // namespace

void Request::SetHeader(std::string_view name, std::string value) {
  Remove(headers, name);
  headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string> Request::GetHeader(std::string_view name) const { return Find(headers, name); }

std::optional<std::string> Response::GetHeader(std::string_view name) const { return Find(headers, name); }

namespace {

// Every request fails, saying why libcurl could not be loaded.
class UnavailableTransport final : public Transport {
 public:
  explicit UnavailableTransport(errors::Error why) : why_(std::move(why)) {}
  errors::Result<Response> RoundTrip(Request& request) override {
    return errors::Fail(errors::Wrap(why_, OpName(request.method) + " \"" + Redacted(request.url) + "\": HTTPS is unavailable"));
  }

 private:
  errors::Error why_;
};

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> transport = []() -> std::shared_ptr<Transport> {
    if (!curlApi()) return std::make_shared<UnavailableTransport>(curlApi().error());
    return std::make_shared<CurlTransport>();
  }();
  return transport;
}

}  // namespace orvane::http
