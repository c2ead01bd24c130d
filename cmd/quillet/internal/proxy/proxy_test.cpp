#include "cmd/quillet/internal/proxy/proxy.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/proxy/rewrite.h"
#include "pkg/base64/base64.h"
#include "pkg/deviceproof/deviceproof.h"
#include "pkg/keyring/fake_keyring.h"
#include "pkg/logging/logging.h"
#include "tests/support/testutil.h"
#include "pkg/timeutil/timeutil.h"

namespace quillet::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;
using orvane::testutil::WaitUntil;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

constexpr int64_t kSecond = 1'000'000'000;
// Nothing listens here: the platform's refresh fails at once.
constexpr const char* kNoPlatform = "http://127.0.0.1:1";

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for 127.0.0.1, its own authority.
TestCert MakeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert out{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
               pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// A stand-in for the organisation's gateway: records each request and
// answers as the test set it.
class FakeGateway {
 public:
  // kEvents' stream ends with its connection; kFramedEvents' is chunked, and
  // the connection serves on after it.
  // kChunkedJson: the JSON reply in chunks of many sizes.
  enum class Mode { kJson, kChunkedJson, kEvents, kFramedEvents, kEndless, kUnauthorized };
  // How a connection goes on after a JSON reply.
  enum class Ending {
    kKeep,
    kCloseSilently,  // closed at once, though the reply did not say so
    kDropNext,       // the next request on it is read and left unanswered
    kAnnounceClose,  // the reply says Connection: close; the connection stays open
    kHttp10,         // the reply is HTTP/1.0 without keep-alive; the connection stays open
  };
  struct Seen {
    std::string method, target, body;
    Headers headers;
    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (EqualFold(k, name)) return v;
      return "";
    }
    int Count(std::string_view name) const {
      int n = 0;
      for (const auto& [k, v] : headers) n += EqualFold(k, name);
      return n;
    }
  };

  // With a certificate, every connection begins with a TLS handshake.
  explicit FakeGateway(std::optional<TestCert> tls = std::nullopt)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeGateway() {
    asio::post(io_, [this] { acceptor_.close(); });
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto* s : sockets_) {
        error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
      }
    }
    moved_.notify_all();
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string URL(std::string_view path = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  void Answer(Mode mode, std::string body = "") {
    std::lock_guard lock(mu_);
    mode_ = mode;
    body_ = std::move(body);
  }
  // Every answer from now on waits for Release first.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    moved_.notify_all();
  }
  // From now on each event of kEvents but the first is written once the
  // one before is acknowledged, not after a pause.
  void PaceEvents() {
    std::lock_guard lock(mu_);
    paced_ = true;
  }
  void Acknowledge() {
    {
      std::lock_guard lock(mu_);
      ++acknowledged_;
    }
    moved_.notify_all();
  }
  void End(Ending ending) {
    std::lock_guard lock(mu_);
    ending_ = ending;
  }
  // The connections accepted so far.
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(connections_.size());
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The connections being served now.
  int Serving() {
    std::lock_guard lock(mu_);
    return static_cast<int>(sockets_.size());
  }
  // Whether an endless stream ended because its reader went away.
  bool EndlessCut() {
    std::lock_guard lock(mu_);
    return endless_cut_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      std::lock_guard lock(mu_);
      if (stopping_) return;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(s); });
      accept();
    });
  }

  void serve(tcp::socket& socket) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      sockets_.push_back(&socket);
    }
    if (tls_) {
      asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
      error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) exchange(stream);
    } else {
      exchange(socket);
    }
    std::lock_guard lock(mu_);
    std::erase(sockets_, &socket);
  }

  template <class Stream>
  void exchange(Stream& socket) {
    beast::flat_buffer buffer;
    for (int answered = 0;; ++answered) {
      bhttp::request<bhttp::string_body> req;
      error_code ec;
      bhttp::read(socket, buffer, req, ec);
      if (ec) break;
      Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& f : req) seen.headers.emplace_back(f.name_string(), f.value());
      Mode mode;
      Ending ending;
      std::string body;
      bool paced;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        mode = mode_;
        ending = ending_;
        body = body_;
        paced = paced_;
      }
      if (ending == Ending::kDropNext && answered > 0) break;
      {
        std::unique_lock lock(mu_);
        moved_.wait(lock, [this] { return !held_ || stopping_; });
      }
      if (mode == Mode::kEndless) {
        // Events until the reader goes away.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(head), ec);
        for (int i = 0; !ec && i < 400; ++i) {
          std::this_thread::sleep_for(25ms);
          asio::write(socket, asio::buffer(std::string("data: tick\n\n")), ec);
        }
        std::lock_guard lock(mu_);
        endless_cut_ = static_cast<bool>(ec);
        break;
      }
      if (mode == Mode::kFramedEvents) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        asio::write(socket, asio::buffer(head), ec);
        for (int i = 0; i < 3 && !ec; ++i) {
          if (paced && i > 0) {
            std::unique_lock lock(mu_);
            moved_.wait(lock, [&] { return acknowledged_ >= i || stopping_; });
          }
          auto event = "data: event-" + std::to_string(i) + "\n\n";
          asio::write(socket, bhttp::make_chunk(asio::buffer(event)), ec);
        }
        if (!ec) asio::write(socket, bhttp::make_chunk_last(), ec);
        if (ec) break;
        continue;
      }
      if (mode == Mode::kEvents) {
        // No length: the body ends when the connection closes.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(head), ec);
        for (int i = 0; i < 3 && !ec; ++i) {
          if (!paced) {
            std::this_thread::sleep_for(200ms);
          } else if (i > 0) {
            std::unique_lock lock(mu_);
            moved_.wait(lock, [&] { return acknowledged_ >= i || stopping_; });
          }
          auto event = "data: event-" + std::to_string(i) + "\n\n";
          asio::write(socket, asio::buffer(event), ec);
        }
        break;
      }
      if (mode == Mode::kChunkedJson) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        asio::write(socket, asio::buffer(head), ec);
        constexpr size_t kSizes[] = {1, 7, 4093, 65539, 200000, 31};
        for (size_t at = 0, k = 0; at < body.size() && !ec; ++k) {
          const size_t n = std::min(kSizes[k % std::size(kSizes)], body.size() - at);
          asio::write(socket, bhttp::make_chunk(asio::buffer(body.data() + at, n)), ec);
          at += n;
        }
        if (!ec) asio::write(socket, bhttp::make_chunk_last(), ec);
        if (ec) break;
        continue;
      }
      bhttp::response<bhttp::string_body> res;
      res.version(11);
      if (mode == Mode::kUnauthorized) {
        res.result(401);
        res.set(bhttp::field::www_authenticate, "Bearer");
        res.set("X-Gateway", "kept");
        res.body() = body;
      } else {
        res.result(200);
        res.set(bhttp::field::content_type, "application/json");
        res.body() = body.empty() ? R"({"jsonrpc":"2.0","id":1,"result":{}})" : body;
      }
      res.keep_alive(req.keep_alive());
      if (ending == Ending::kAnnounceClose) res.keep_alive(false);
      if (ending == Ending::kHttp10) res.version(10);
      res.prepare_payload();
      bhttp::write(socket, res, ec);
      if (ec || !req.keep_alive() || ending == Ending::kCloseSilently) break;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  bool endless_cut_ = false;
  Mode mode_ = Mode::kJson;
  Ending ending_ = Ending::kKeep;
  std::string body_;
  bool held_ = false;
  bool paced_ = false;
  int acknowledged_ = 0;
  std::condition_variable moved_;  // held_, acknowledged_ or stopping_
  std::vector<Seen> seen_;
  std::list<std::thread> connections_;
  std::vector<tcp::socket*> sockets_;
};

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return v;
    return "";
  }
};

// One request as a tool sends it; the Host names the proxy unless headers
// carry one ("" leaves it out).
Reply Send(uint16_t port, std::string_view method, std::string_view target, Headers headers = {},
           std::string body = "") {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req;
  req.method_string({method.data(), method.size()});
  req.target({target.data(), target.size()});
  req.version(11);
  bool host = false;
  for (const auto& [k, v] : headers) {
    host = host || EqualFold(k, "Host");
    if (!v.empty()) req.insert(k, v);
  }
  if (!host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = std::move(body);
  req.prepare_payload();
  bhttp::write(socket, req);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buffer, res);
  Reply out{static_cast<int>(res.result_int()), {}, res.body()};
  for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
  return out;
}

// Reads from the socket onto got until got holds text.
void ReadUntil(tcp::socket& socket, std::string& got, std::string_view text) {
  char buf[4096];
  while (got.find(text) == std::string::npos) got.append(buf, socket.read_some(asio::buffer(buf)));
}

// What a raw exchange got back: every byte until the proxy closed the
// connection, or until 10 s passed.
struct RawReply {
  std::string received;
  bool closed = false;
  int Status() const { return received.size() >= 12 ? std::atoi(received.substr(9, 3).c_str()) : 0; }
};

// Writes the bytes, then keeps writing more one at a time every `trickle`
// while reading, when trickle is set.
RawReply SendRaw(uint16_t port, const std::string& bytes, std::chrono::milliseconds trickle = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port});
  error_code ec;
  asio::write(stream.socket(), asio::buffer(bytes), ec);
  std::atomic<bool> done{false};
  std::jthread trickler;
  if (trickle.count() > 0)
    trickler = std::jthread([&] {
      for (int i = 0; i < 1000 && !done; ++i) {
        std::this_thread::sleep_for(trickle);
        error_code ignored;
        asio::write(stream.socket(), asio::buffer("x", 1), ignored);
      }
    });
  RawReply out;
  stream.expires_after(10s);
  char buf[4096];
  for (;;) {
    auto n = stream.read_some(asio::buffer(buf), ec);
    out.received.append(buf, n);
    if (ec) {
      out.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
      break;
    }
  }
  done = true;
  return out;
}

class ProxyTest : public orvane::testutil::TempHome {
 protected:
  ProxyTest() : TempHome("proxy-test") {}

  void SetUp() override {
    TempHome::SetUp();
    log_fd_ = ::open(home_dir_.Path("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(log_fd_, 0);
    orvane::logging::RedirectForTest(log_fd_);
  }
  void TearDown() override {
    StopProxy();
    orvane::logging::RedirectForTest(STDERR_FILENO);
    ::close(log_fd_);
    TempHome::TearDown();
  }

  static auth::Credentials Creds(std::string token, int64_t seconds_left, std::string email = "ada@example.com") {
    auth::Credentials c;
    c.access_token = std::move(token);
    c.refresh_token = "refresh";
    c.expires_at = {orvane::timeutil::NowUTC().unix_nanos + seconds_left * kSecond, 0};
    c.user_email = std::move(email);
    c.org_id = "org-1";
    return c;
  }

  // A tool's connection to the proxy with the request text sent.
  tcp::socket Connect(asio::io_context& io, const std::string& request) {
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(socket, asio::buffer(request));
    return socket;
  }

  // A tool's connection with a stream open through the proxy: the request
  // (a GET, or a POST of "{}") sent and the gateway's first event, which
  // holds `first`, read.
  tcp::socket OpenStream(asio::io_context& io, bhttp::verb method = bhttp::verb::get,
                         std::string_view first = "tick") {
    std::string req = std::string(bhttp::to_string(method)) + " /mcp HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port_) + "\r\n" +
                      (method == bhttp::verb::post ? "Content-Length: 2\r\n\r\n{}" : "\r\n");
    tcp::socket socket = Connect(io, req);
    std::string got;
    ReadUntil(socket, got, first);
    return socket;
  }

  // Starts a proxy on a free port and waits until it listens.
  void StartProxy(const std::string& gateway, const std::string& platform = kNoPlatform,
                  std::chrono::milliseconds refresh_lead = {}, std::chrono::milliseconds min_refresh = {}) {
    Timing timing = timing_;
    timing.credentials_poll = 20ms;
    timing.reload_poll = 50ms;
    auto p = Proxy::New("127.0.0.1:0", gateway, platform, refresh_lead, min_refresh, timing);
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
    std::promise<orvane::errors::Result<void>> done;
    result_ = done.get_future();
    runner_ = std::jthread([this, done = std::move(done)](std::stop_token stop) mutable {
      done.set_value(proxy_->Run(stop));
    });
    ASSERT_TRUE(WaitUntil([&] { return proxy_->Port() != 0; }));
    port_ = proxy_->Port();
  }

  // Stops the proxy and returns what Run returned.
  std::optional<orvane::errors::Result<void>> StopProxy() {
    if (!runner_.joinable()) return std::nullopt;
    runner_.request_stop();
    runner_.join();
    auto r = result_.get();
    proxy_.reset();
    return r;
  }

  std::string Logs() const { return home_dir_.Read("log"); }

  // Waits up to testutil::kPatience for a log line that holds text.
  bool WaitForLog(std::string_view text) const {
    return WaitUntil([&] { return Logs().find(text) != std::string::npos; });
  }

  // Asks for /health on the connection; true for a 200.
  bool HealthAnswered(tcp::socket& socket) const {
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    asio::write(socket, asio::buffer(health));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    error_code ec;
    bhttp::read(socket, buffer, res, ec);
    return !ec && res.result_int() == 200;
  }

  Timing timing_;
  orvane::keyring::FakeKeyring keyring_{100ms};
  orvane::keyring::ScopedDefault default_keyring_{keyring_};
  int log_fd_ = -1;
  std::unique_ptr<Proxy> proxy_;
  std::future<orvane::errors::Result<void>> result_;
  std::jthread runner_;
  uint16_t port_ = 0;
};

TEST(ProxyNewTest, GatewayURLMustBeAbsolute) {
  EXPECT_TRUE(Proxy::New("", "https://gw.example/api", kNoPlatform));
  auto relative = Proxy::New("", "/just/a/path", kNoPlatform);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "gateway URL must include scheme and host: \"/just/a/path\"");
  auto bad = Proxy::New("", "http://gw.example:port/", kNoPlatform);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse gateway URL: ")) << bad.error().Message();
}

TEST_F(ProxyTest, LocalPathsAndRequestsNotAddressedHere) {
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  const std::string p = std::to_string(port_);
  const std::string not_found =
      R"({"error":"not_found","message":"the Orvane proxy handles authentication; no OAuth is needed here"})"
      "\n";
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    int status;
    std::string body;  // "" when only the status matters
    bool forwarded;
  } cases[] = {
      {"health", "GET", "/health", {}, 200, "ok", false},
      {"health by POST", "POST", "/health", {}, 200, "ok", false},
      {"health by localhost", "GET", "/health", {{"Host", "LOCALHOST:" + p}}, 200, "ok", false},
      {"health escaped", "GET", "/heal%74h", {}, 200, "ok", false},
      {"discovery", "GET", "/.well-known/oauth-authorization-server", {}, 404, not_found, false},
      {"registration", "POST", "/register", {}, 404, not_found, false},
      {"health/ forwarded", "GET", "/health/", {}, 200, "", true},
      {"healthz forwarded", "GET", "/healthz", {}, 200, "", true},
      {".well-known forwarded", "GET", "/.well-known", {}, 200, "", true},
      {"register/x forwarded", "GET", "/register/x", {}, 200, "", true},
      {"a transport's own path forwarded", "POST", "/github/messages?sessionId=1", {}, 200, "", true},
      {"dots inside a segment forwarded", "GET", "/a..b/.../.x/mcp", {}, 200, "", true},
      {"own origin", "POST", "/mcp", {{"Origin", "http://127.0.0.1:" + p}}, 200, "", true},
      {"other host", "GET", "/health", {{"Host", "evil.example:" + p}}, 403, "", false},
      {"other port", "GET", "/mcp", {{"Host", "127.0.0.1:1"}}, 403, "", false},
      {"no host", "GET", "/mcp", {{"Host", ""}}, 403, "", false},
      {"other origin", "POST", "/mcp", {{"Origin", "http://evil.example"}}, 403, "", false},
      {"opaque origin", "POST", "/mcp", {{"Origin", "null"}}, 403, "", false},
      {"https origin", "POST", "/mcp", {{"Origin", "https://localhost:" + p}}, 403, "", false},
      {"absolute form", "GET", "http://127.0.0.1:" + p + "/mcp?a=1", {}, 200, "", true},
      {"absolute form in capitals", "GET", "HTTP://LocalHost:" + p + "/health", {}, 200, "ok", false},
      {"absolute form takes the place of Host", "GET", "http://localhost:" + p + "/health",
       {{"Host", "evil.example"}}, 200, "ok", false},
      {"absolute form elsewhere", "GET", "http://evil.example:" + p + "/mcp", {}, 403, "", false},
      {"absolute form at another port", "GET", "http://127.0.0.1:1/mcp", {}, 403, "", false},
      {"absolute form over https", "GET", "https://127.0.0.1:" + p + "/mcp", {}, 403, "", false},
      {"absolute form with a user", "GET", "http://u@127.0.0.1:" + p + "/mcp", {}, 403, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = gateway.Requests().size();
    auto r = Send(port_, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 404 || c.status == 403) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      auto doc = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_TRUE(doc.is_object() && doc.contains("error")) << r.body;
    }
    EXPECT_EQ(gateway.Requests().size() - before, c.forwarded ? 1u : 0u);
  }
  // The absolute form reaches the gateway as its path and query, addressed
  // as it named the proxy.
  auto absolute = gateway.Requests()[gateway.Requests().size() - 1];
  EXPECT_EQ(absolute.target, "/mcp?a=1");
  EXPECT_EQ(absolute.Header("X-Forwarded-Host"), "127.0.0.1:" + p);
}

TEST_F(ProxyTest, KeepsTheConnectionOpenBetweenRequests) {
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  beast::flat_buffer buffer;
  for (const char* target : {"/health", "/mcp", "/health"}) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 200u) << target << " " << res.body();
  }
}

// Requests that arrive together in one segment are each answered, in order;
// a reply larger than the socket buffers reaches a tool that reads it
// slowly byte for byte, and the request behind it is still answered.
TEST_F(ProxyTest, PipelinedRequestsAndLargeRepliesArriveWhole) {
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  // A text that differs from place to place, so that a piece sent twice,
  // out of order or from a buffer already reused shows.
  std::string text(8 << 20, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  const std::string large = R"({"jsonrpc":"2.0","id":1,"result":")" + text + R"("})";
  struct Case {
    FakeGateway::Mode mode;
    std::string body;
  };
  for (const auto& [mode, body] :
       {Case{FakeGateway::Mode::kJson, ""}, Case{FakeGateway::Mode::kJson, large},
        Case{FakeGateway::Mode::kChunkedJson, large}}) {
    SCOPED_TRACE(std::to_string(body.size()) + (mode == FakeGateway::Mode::kChunkedJson ? " in chunks" : ""));
    gateway.Answer(mode, body);
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    // A small window keeps the proxy's side of the connection full.
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    std::string wire;
    for (int id : {1, 2, 3}) {
      const std::string call = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "}";
      wire += "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" +
              call;
    }
    asio::write(socket, asio::buffer(wire));
    beast::flat_buffer buffer;
    for (int id : {1, 2, 3}) {
      bhttp::response_parser<bhttp::string_body> res;
      res.body_limit(64 << 20);
      bhttp::read(socket, buffer, res);
      EXPECT_EQ(res.get().result_int(), 200u) << id;
      if (!body.empty()) {
        EXPECT_TRUE(res.get().body() == body) << id << ": " << res.get().body().size() << " bytes";
      }
    }
    auto seen = gateway.Requests();
    ASSERT_GE(seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(seen[seen.size() - 3 + i].body, R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + "}");
  }
}

// Requests of one tool connection, each answered before the next leaves.
std::vector<int> SendOnOneConnection(uint16_t port, int n, std::chrono::milliseconds pause = {},
                                     bhttp::verb method = bhttp::verb::post) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  beast::flat_buffer buffer;
  std::vector<int> statuses;
  for (int i = 0; i < n; ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    bhttp::request<bhttp::string_body> req{method, "/mcp", 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    if (method == bhttp::verb::post) req.body() = "{}";
    req.prepare_payload();
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    statuses.push_back(static_cast<int>(res.result_int()));
  }
  return statuses;
}

TEST_F(ProxyTest, GatewayConnectionsAreKeptBetweenRequests) {
  auto cert = MakeCert();
  home_dir_.Write("trusted.pem", cert.cert_pem);
  SetEnv("SSL_CERT_FILE", home_dir_.Path("trusted.pem").c_str());
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeGateway gateway(tls ? std::optional(cert) : std::nullopt);
    StartProxy(gateway.URL("/api"));
    EXPECT_EQ(SendOnOneConnection(port_, 3), (std::vector{200, 200, 200}));
    EXPECT_EQ(gateway.Connections(), 1);
    auto seen = gateway.Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[1].Header("X-Orvane-Device-Proof"), seen[2].Header("X-Orvane-Device-Proof"));
    StopProxy();
  }
}

TEST_F(ProxyTest, GatewayConnectionIsKeptOnlyWhileBothSidesWantIt) {
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  using Ending = FakeGateway::Ending;
  constexpr auto kGet = bhttp::verb::get;
  constexpr auto kPost = bhttp::verb::post;
  struct Case {
    const char* name;
    Ending ending;
    bhttp::verb method;
    int second;       // the status of the second of two requests
    int connections;  // that the gateway accepted
    size_t requests;  // that the gateway saw
  } cases[] = {
      // Found closed before the request goes out: it goes on a new one.
      {"gateway closes an idle connection", Ending::kCloseSilently, kPost, 200, 2, 2},
      // Closed once the gateway has the request: a GET goes again on a new
      // connection, a POST may have run and goes only once.
      {"gateway drops a GET as it comes", Ending::kDropNext, kGet, 200, 2, 3},
      {"gateway drops a POST as it comes", Ending::kDropNext, kPost, 502, 1, 2},
      {"Connection: close", Ending::kAnnounceClose, kPost, 200, 2, 2},
      {"HTTP/1.0", Ending::kHttp10, kPost, 200, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    gateway.End(c.ending);
    StartProxy(gateway.URL());
    auto logged = Logs().size();
    EXPECT_EQ(SendOnOneConnection(port_, 2, 50ms, c.method), (std::vector{200, c.second}));
    EXPECT_EQ(gateway.Connections(), c.connections);
    auto seen = gateway.Requests();
    EXPECT_EQ(seen.size(), c.requests);
    if (seen.size() == 3) {
      EXPECT_NE(seen[1].Header("X-Orvane-Device-Proof"), seen[2].Header("X-Orvane-Device-Proof"));
    }
    EXPECT_EQ(Logs().substr(logged).find("upstream request failed") != std::string::npos, c.second == 502);
    StopProxy();
  }

  // A stream that ends with its connection, and connections left unused for
  // too long, are not kept.
  timing_.upstream_idle = 100ms;
  FakeGateway gateway;
  StartProxy(gateway.URL());
  EXPECT_EQ(SendOnOneConnection(port_, 2, 300ms), (std::vector{200, 200}));
  EXPECT_EQ(gateway.Connections(), 2);
  gateway.Answer(FakeGateway::Mode::kEvents);
  Send(port_, "GET", "/mcp");
  gateway.Answer(FakeGateway::Mode::kJson);
  EXPECT_EQ(Send(port_, "POST", "/mcp", {}, "{}").status, 200);
  EXPECT_EQ(gateway.Connections(), 4);
}

// An event stream that ended leaves its gateway connection for the next
// request, as any other reply does; one that the tool left while it was
// still open does not.
TEST_F(ProxyTest, EndedStreamsLeaveTheirGatewayConnectionForTheNextRequest) {
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  FakeGateway gateway;
  gateway.Answer(FakeGateway::Mode::kFramedEvents);
  timing_.threads = 1;  // every tool's connection on the loop that keeps the gateway's
  StartProxy(gateway.URL());
  EXPECT_EQ(SendOnOneConnection(port_, 3), (std::vector{200, 200, 200}));
  EXPECT_EQ(gateway.Connections(), 1);

  gateway.PaceEvents();
  {
    asio::io_context io;
    tcp::socket left = OpenStream(io, bhttp::verb::post, "event-0");
  }
  for (int i = 0; i < 3; ++i) gateway.Acknowledge();
  ASSERT_TRUE(WaitUntil([&] { return gateway.Serving() == 0; }));
  EXPECT_EQ(SendOnOneConnection(port_, 1), (std::vector{200}));
  EXPECT_EQ(gateway.Connections(), 2);
}

// A connection between requests waits for the next one's first byte as
// long as the idle time-out allows; from that byte the header has its
// time, and after it the body has its own, however slowly they trickle.
// A request out of time is closed at once.
TEST_F(ProxyTest, EachPartOfARequestHasItsOwnTimeOut) {
  timing_.read_header = 200ms;
  timing_.read_body = 200ms;
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";

  // Idle longer than the header's time, then a second request.
  EXPECT_EQ(SendOnOneConnection(port_, 2, 600ms, bhttp::verb::get), (std::vector{200, 200}));

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"header trickled", "GET /health HTTP/1.1\r\n" + host + "X-Slow: "},
      {"body trickled", "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SendRaw(port_, c.bytes, 20ms);
    EXPECT_EQ(r.received, "");
    EXPECT_TRUE(r.closed);
  }
  EXPECT_EQ(gateway.Requests().size(), 2u);
  StopProxy();

  // A connection on which no request begins is closed without a word.
  timing_.idle = 100ms;
  StartProxy(gateway.URL());
  auto r = SendRaw(port_, "");
  EXPECT_EQ(r.received, "");
  EXPECT_TRUE(r.closed);
}

// Requests that cannot be read, or whose body is too large to hold, are
// refused from their header and the connection closed; a refusal never
// waits for the body, and nothing reaches the gateway.
TEST_F(ProxyTest, MalformedAndOversizedRequestsAreRefused) {
  timing_.max_body = 1000;
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  const std::string p = std::to_string(port_);
  const std::string post = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "258\r\n" + std::string(600, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  std::vector<Case> cases = {
      {"huge length", post + "Content-Length: 100000000000\r\n\r\na", 413},
      {"length past the limit", post + "Content-Length: 1001\r\n\r\n", 413},
      {"chunked past the limit", chunked + chunk + chunk, 413},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"length not a number", post + "Content-Length: 12abc\r\n\r\n", 400},
      {"lengths that differ", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"length and chunked", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n", 400},
      {"coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n{}", 400},
      {"bad chunk size", chunked + "zz\r\n{}\r\n0\r\n\r\n", 400},
      {"header line without a colon", post + "X-Broken\r\n\r\n", 400},
      {"100 KB of headers", post + "X-Big: " + std::string(100 << 10, 'h') + "\r\n\r\n", 431},
      {"no target a proxy serves", "GET * HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 400},
      {"foreign origin, body not sent",
       post + "Origin: http://evil.example\r\nContent-Length: 2000000000\r\n\r\n", 403},
      {"foreign host, body not sent", "POST /mcp HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 500\r\n\r\n",
       403},
      {"two hosts", post + "Host: evil.example\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"two hosts, both the proxy", post + "Host: localhost:" + p + "\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"two origins", post + "Origin: http://127.0.0.1:" + p + "\r\norigin: http://evil.example\r\n\r\n", 400},
      {"two origins, one empty", post + "Origin:\r\nOrigin: http://evil.example\r\n\r\n", 400},
  };
  for (std::string path : {"/github/../../registry/me/servers", "/github/%2e%2e/%2E%2E/registry", "/./mcp",
                           "/github/mcp/..", "/github%2f..%2fregistry", "/a/.%2E/b", "/.."})
    cases.push_back({"dot segment in " + path, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 400});
  cases.push_back({"dot segment in the absolute form", "GET http://127.0.0.1:" + p + "/a/../b HTTP/1.1\r\n\r\n", 400});
  // Two slashes at the start would name an authority, dropping the first
  // segment (and with it a dot segment) from the path.
  for (std::string path : {"//payroll/github/mcp", "//..%2f/x/mcp", "//x/health", "//"})
    cases.push_back({"two slashes in " + path, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 400});
  cases.push_back(
      {"two slashes in the absolute form", "GET http://127.0.0.1:" + p + "//payroll/mcp HTTP/1.1\r\n\r\n", 400});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SendRaw(port_, c.bytes);
    EXPECT_EQ(r.Status(), c.status) << r.received.substr(0, 200);
    EXPECT_TRUE(r.closed);
  }
  EXPECT_TRUE(gateway.Requests().empty());
  // A body within the limit passes, chunked or not.
  auto within = SendRaw(port_, post + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(within.Status(), 200);
  EXPECT_TRUE(within.closed);
  EXPECT_EQ(Send(port_, "POST", "/mcp", {}, std::string(1000, 'b')).status, 200);
  EXPECT_EQ(gateway.Requests().size(), 2u);
}

// The bodies of all requests together hold at most max_bodies: a request
// that would go past it is told to come back (503, Retry-After), however
// far below max_body it is, and what the others held is free again once
// they end.
TEST_F(ProxyTest, BodiesTogetherAreBounded) {
  timing_.max_body = 8 << 20;
  timing_.max_bodies = 1 << 20;
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  const std::string post = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  std::string endless = post + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 64; ++i) endless += chunk;  // 4 MiB
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length past what all may hold, body not sent", post + "Content-Length: 2000000\r\n\r\n"},
      {"chunked body growing past it", endless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SendRaw(port_, c.bytes);
    EXPECT_EQ(r.Status(), 503) << r.received.substr(0, 200);
    EXPECT_NE(r.received.find("\r\nRetry-After: 1\r\n"), std::string::npos) << r.received.substr(0, 200);
    EXPECT_TRUE(r.closed);
  }
  EXPECT_TRUE(gateway.Requests().empty());

  // Two bodies that fit one at a time, not together: the second is told to
  // come back while the first is being read (its room taken once it is
  // told to continue), and passes once the first ended.
  const std::string half(600 << 10, 'h');
  const std::string head = post + "Content-Length: " + std::to_string(half.size()) + "\r\n";
  asio::io_context io;
  tcp::socket first(io);
  first.connect({asio::ip::make_address("127.0.0.1"), port_});
  asio::write(first, asio::buffer(head + "Expect: 100-continue\r\n\r\n"));
  std::string got;
  ReadUntil(first, got, "\r\n\r\n");
  ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
  auto second = SendRaw(port_, head + "\r\n" + half);
  EXPECT_EQ(second.Status(), 503) << second.received.substr(0, 200);
  asio::write(first, asio::buffer(half));
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(first, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Send(port_, "POST", "/mcp", {}, half).status, 200);
  EXPECT_EQ(gateway.Requests().size(), 2u);
}

// At the bound of connections the one idle the longest is asked to leave,
// and closes when no request came within the grace; when none is idle, a
// new tool waits until one closes.
TEST_F(ProxyTest, ConnectionsAreBounded) {
  timing_.max_connections = 2;
  timing_.leave_grace = 100ms;
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  asio::io_context io;
  tcp::socket oldest(io), newer(io);
  for (auto* s : {&oldest, &newer}) {
    s->connect({asio::ip::make_address("127.0.0.1"), port_});
    ASSERT_TRUE(HealthAnswered(*s));
  }
  EXPECT_EQ(Send(port_, "GET", "/health").status, 200);
  char byte;
  error_code ec;
  oldest.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(HealthAnswered(newer));
  newer.close();

  gateway.Answer(FakeGateway::Mode::kEndless);
  auto first = std::make_unique<tcp::socket>(OpenStream(io));
  tcp::socket second = OpenStream(io);
  std::future<int> waiting = std::async(std::launch::async, [this] { return Send(port_, "GET", "/health").status; });
  first.reset();
  EXPECT_EQ(waiting.get(), 200);
  // The stream that stayed was not cut for it.
  std::string got;
  char buf[4096];
  for (int i = 0; i < 3; ++i) got.append(buf, second.read_some(asio::buffer(buf)));
  EXPECT_NE(got.find("tick"), std::string::npos);
}

// Making room never drops a request silently: a connection asked to
// leave, whether its tool has sent nothing yet or is between requests, is
// not closed at once but answers the request that comes 503 with
// Retry-After, and the tool waiting is let in meanwhile.
TEST_F(ProxyTest, ConnectionAskedToLeaveTellsItsNextRequestToComeBack) {
  timing_.max_connections = 2;
  timing_.leave_grace = std::chrono::minutes(10);
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  asio::io_context io;
  // Taken in first, so idle the longest: its request is still on its way.
  tcp::socket quiet(io), kept(io), third(io);
  quiet.connect({asio::ip::make_address("127.0.0.1"), port_});
  kept.connect({asio::ip::make_address("127.0.0.1"), port_});
  ASSERT_TRUE(HealthAnswered(kept));
  // Each tool beyond the bound is let in once a connection was asked: the
  // quiet one for the third, the one between requests for the fourth.
  third.connect({asio::ip::make_address("127.0.0.1"), port_});
  ASSERT_TRUE(HealthAnswered(third));
  EXPECT_EQ(Send(port_, "GET", "/health").status, 200);

  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  for (auto* asked : {&quiet, &kept}) {
    SCOPED_TRACE(asked == &quiet ? "before its first request" : "between requests");
    error_code ec;
    asio::write(*asked, asio::buffer(health), ec);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(*asked, buffer, res, ec);
    ASSERT_FALSE(ec) << "the request got no reply: " << ec.message();
    EXPECT_EQ(res.result_int(), 503u);
    EXPECT_EQ(res[bhttp::field::retry_after], "1");
    EXPECT_FALSE(res.keep_alive());
    char byte;
    asked->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  // The connection not asked goes on.
  EXPECT_TRUE(HealthAnswered(third));
  EXPECT_TRUE(gateway.Requests().empty());
}

// Out of descriptors all the same, the listener closes an idle connection
// to take the waiting tool in, rather than trying again and again.
TEST_F(ProxyTest, OutOfDescriptorsAnIdleConnectionMakesRoom) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own while it checks a
  // call (a pipe to probe memory), and takes a process out of them for a
  // fault; the plain build runs this test.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  timing_.leave_grace = 100ms;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy("http://127.0.0.1:1");
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::make_address("127.0.0.1"), port_});
  ASSERT_TRUE(HealthAnswered(idle));
  tcp::socket waiting(io);
  waiting.open(tcp::v4());
  timeval five_seconds{5, 0};
  ::setsockopt(waiting.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &five_seconds, sizeof five_seconds);
  // The next descriptor the proxy would take is past the limit.
  int next = ::dup(0);
  ::close(next);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit lowered{static_cast<rlim_t>(next), own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  waiting.connect({asio::ip::make_address("127.0.0.1"), port_});
  bool served = HealthAnswered(waiting);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_TRUE(served);
  char byte;
  error_code ec;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// With a low descriptor limit and many serving loops (a machine with many
// cores), tools are still held by the dozen: none of them is asked to
// make room, so each one's next request is served, not told to come back.
TEST_F(ProxyTest, ALowDescriptorLimitStillHoldsToolsByTheDozen) {
  constexpr int kTools = 24;
  timing_.threads = 16;
  timing_.leave_grace = std::chrono::minutes(10);
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit lowered{256, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  StartProxy("http://127.0.0.1:1");
  // The proxy shares out the limit it had when it began to listen.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  asio::io_context io;
  std::vector<tcp::socket> tools;
  for (int i = 0; i < kTools; ++i) {
    tools.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port_});
    ASSERT_TRUE(HealthAnswered(tools.back())) << i;
  }
  for (int i = 0; i < kTools; ++i) EXPECT_TRUE(HealthAnswered(tools[i])) << i;
}

// A tool of HTTP/1.0 gets a body of unknown length as it comes, without
// chunks, and the connection closed at its end.
TEST_F(ProxyTest, Http10ToolGetsNoChunks) {
  FakeGateway gateway;
  gateway.Answer(FakeGateway::Mode::kEvents);
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  auto r = SendRaw(port_, "GET /mcp HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  EXPECT_EQ(r.Status(), 200) << r.received;
  EXPECT_TRUE(r.closed);
  auto body_at = r.received.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(r.received.find("chunked"), std::string::npos) << r.received;
  EXPECT_EQ(r.received.substr(body_at + 4), "data: event-0\n\ndata: event-1\n\ndata: event-2\n\n");
}

// The scheduled refresh's wait is logged in milliseconds with their
// fraction.
TEST_F(ProxyTest, RefreshWaitIsLoggedWithItsFraction) {
  const auto saved = Clock::now();
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy("http://127.0.0.1:1");
  ASSERT_TRUE(WaitForLog("scheduling next token refresh"));
  // The hour less the minute's lead, less the second the stored expiry may
  // lose and the time the proxy took to get there.
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - saved).count();
  auto line = Logs().substr(Logs().find("{\"level\":\"debug\",\"wait\""));
  auto doc = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << line;
  double wait = doc.value("wait", 0.0);
  EXPECT_GT(wait, 3539000 - took);
  EXPECT_LT(wait, 3540001);
  EXPECT_TRUE(doc["wait"].is_number_float()) << line;
}

TEST_F(ProxyTest, RunFailsWhenThePortIsTakenOrNoCredentialsCome) {
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  auto p = Proxy::New(busy, "http://127.0.0.1:1", kNoPlatform);
  ASSERT_TRUE(p);
  auto r = (*p)->Run({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("proxy server: listen tcp " + busy + ": ")) << r.error().Message();
  EXPECT_EQ(Logs().find("quillet proxy listening"), std::string::npos) << Logs();

  ASSERT_TRUE(auth::Clear());
  Timing quick;
  // A poll longer than any test: only the stop ends the wait.
  quick.credentials_poll = std::chrono::hours(1);
  auto waiting = Proxy::New("127.0.0.1:0", "http://127.0.0.1:1", kNoPlatform, {}, {}, quick);
  ASSERT_TRUE(waiting);
  std::stop_source stop;
  std::jthread stopper([&] {
    WaitUntil([&] { return Logs().find("waiting for credentials") != std::string::npos; });
    stop.request_stop();
  });
  auto w = (*waiting)->Run(stop.get_token());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Message().starts_with("waiting for credentials: ")) << w.error().Message();
  EXPECT_EQ((*waiting)->Port(), 0);
  EXPECT_NE(Logs().find("waiting for credentials — run `quillet login`"), std::string::npos);
}

TEST_F(ProxyTest, GatewayDownIsABadGateway) {
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy("http://127.0.0.1:" + std::to_string(orvane::testutil::FreePort()) + "/api");
  auto r = Send(port_, "POST", "/mcp", {}, "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("upstream gateway unreachable: ")) << r.body;
  EXPECT_TRUE(r.body.ends_with("\n"));
  EXPECT_NE(Logs().find("upstream request failed"), std::string::npos);
}

// The platform's answer to a token refresh.
std::string TokenReply(const std::string& token, int expires_in = 3600) {
  return nlohmann::json{{"access_token", token},   {"refresh_token", "refresh-2"}, {"expires_in", expires_in},
                        {"token_type", "Bearer"},  {"user_email", "ada@example.com"}, {"user_id", "u-1"},
                        {"org_id", "org-1"},       {"org_name", "Org"}}
      .dump();
}

// The claims of a device proof, read without checking its signature.
nlohmann::json ProofClaims(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return {};
  auto payload = orvane::base64::DecodeURL(token.substr(first + 1, second - first - 1));
  return payload ? nlohmann::json::parse(*payload, nullptr, false) : nlohmann::json{};
}

TEST_F(ProxyTest, ForwardedRequestCarriesTheSessionAndAProof) {
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL("/api?k=v"));
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto r = Send(port_, "POST", "/mcp/x?a=1;b=2&c=3",
                {{"Authorization", "Bearer from-the-tool"},
                 {"X-Organization-Id", "tool-org"},
                 {"X-Forwarded-For", "10.0.0.9"},
                 {"Forwarded", "for=10.0.0.9"},
                 {"X-Forwarded-Proto", " HTTPS , http"},
                 {"Connection", "keep-alive, X-Private"},
                 {"X-Private", "hop"},
                 {"Keep-Alive", "timeout=5"},
                 {"X-Custom", "passes"}},
                body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // A tool that names no organisation gets the held one.
  Send(port_, "GET", "/mcp", {{"X-Forwarded-Proto", "ftp"}});

  auto seen = gateway.Requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto& post = seen[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/mcp/x?k=v&c=3");
  EXPECT_EQ(post.body, body);
  EXPECT_EQ(post.Header("Host"), gateway.URL().substr(std::string("http://").size()));
  EXPECT_EQ(post.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(post.Header("X-Organization-Id"), "tool-org");
  EXPECT_EQ(post.Header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(post.Header("X-Forwarded-Host"), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(post.Header("X-Forwarded-Proto"), "https");
  EXPECT_EQ(post.Header("X-Custom"), "passes");
  for (const char* gone : {"Forwarded", "X-Private", "Keep-Alive"}) {
    EXPECT_EQ(post.Count(gone), 0) << gone;
  }
  EXPECT_EQ(post.Count("X-Forwarded-For"), 1);
  auto claims = ProofClaims(post.Header("X-Orvane-Device-Proof"));
  ASSERT_TRUE(claims.is_object()) << post.Header("X-Orvane-Device-Proof");
  EXPECT_EQ(claims.value("htm", ""), "POST");
  EXPECT_EQ(claims.value("htu", ""), gateway.URL("/api/mcp/x"));
  EXPECT_EQ(claims.value("bh", ""), orvane::deviceproof::HashBody(body));

  const auto& get = seen[1];
  EXPECT_EQ(get.target, "/api/mcp?k=v");
  EXPECT_EQ(get.Header("X-Organization-Id"), "org-1");
  EXPECT_EQ(get.Header("X-Forwarded-Proto"), "http");
  EXPECT_FALSE(get.Header("X-Orvane-Device-Proof").empty());
}

// A tool that asks before sending its body is told to go on, and the body
// reaches the gateway.
TEST_F(ProxyTest, ToolWaitingToSendItsBodyIsToldToContinue) {
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  asio::io_context io;
  std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";
  tcp::socket socket = Connect(io, head);
  std::string got;
  ReadUntil(socket, got, "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
  asio::write(socket, asio::buffer(std::string("{}")));
  ReadUntil(socket, got, "result");
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  auto seen = gateway.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].Count("Expect"), 0);
}

// The gateway's certificate is verified against the bundle that
// SSL_CERT_FILE names.
TEST_F(ProxyTest, HttpsGatewayMustPresentATrustedCertificate) {
  auto cert = MakeCert();
  FakeGateway gateway(cert);
  home_dir_.Write("trusted.pem", cert.cert_pem);
  home_dir_.Write("other.pem", MakeCert().cert_pem);
  home_dir_.Write("missing.pem", "");
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));

  // The trust is read once, at the first request; the second request of a
  // proxy uses the same.
  SetEnv("SSL_CERT_FILE", home_dir_.Path("trusted.pem").c_str());
  StartProxy(gateway.URL("/api"));
  for (int i = 0; i < 2; ++i) {
    auto r = Send(port_, "POST", "/mcp", {}, "{}");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  ASSERT_EQ(gateway.Requests().size(), 2u);
  auto claims = ProofClaims(gateway.Requests()[0].Header("X-Orvane-Device-Proof"));
  EXPECT_EQ(claims.value("htu", ""), gateway.URL("/api/mcp"));
  StopProxy();

  struct Case {
    const char* bundle;
    const char* reply;
  } cases[] = {
      {"other.pem", "upstream gateway unreachable: tls handshake with "},
      {"missing.pem", "upstream gateway unreachable: load certificates: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    SetEnv("SSL_CERT_FILE", home_dir_.Path(c.bundle).c_str());
    StartProxy(gateway.URL("/api"));
    auto r = Send(port_, "POST", "/mcp", {}, "{}");
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
    StopProxy();
  }
  EXPECT_EQ(gateway.Requests().size(), 2u);
}

TEST_F(ProxyTest, StreamsEventsAsTheGatewaySendsThem) {
  FakeGateway gateway;
  gateway.Answer(FakeGateway::Mode::kEvents);
  gateway.PaceEvents();
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  asio::io_context io;
  std::string req = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nAccept: text/event-stream\r\n\r\n";
  tcp::socket socket = Connect(io, req);
  // The gateway writes the next event only once the tool has the one before:
  // an event held back on the way stalls the stream until the read gives up.
  const auto patience = std::chrono::duration_cast<std::chrono::microseconds>(orvane::testutil::kPatience);
  timeval tv{static_cast<time_t>(patience.count() / 1000000), 0};
  ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  std::string got;
  size_t arrived = 0;
  char buf[4096];
  error_code ec;
  while (arrived < 3) {
    auto n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
    while (arrived < 3 && got.find("event-" + std::to_string(arrived)) != std::string::npos) {
      ++arrived;
      gateway.Acknowledge();
    }
  }
  ASSERT_EQ(arrived, 3u) << "held back: " << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
}

TEST_F(ProxyTest, ToolLeavingMidStreamEndsTheGatewayExchange) {
  FakeGateway gateway;
  gateway.Answer(FakeGateway::Mode::kEndless);
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  {
    asio::io_context io;
    tcp::socket socket = OpenStream(io);
  }
  EXPECT_TRUE(WaitUntil([&] { return gateway.EndlessCut(); }));
  EXPECT_EQ(Send(port_, "GET", "/health").status, 200);
}

TEST_F(ProxyTest, GatewayRejectionBecomesAJsonRpcReply) {
  struct Case {
    const char* name;
    std::string gateway_body;
    bool newer_on_disk;
    bool platform_renews;
    std::string message;
  } cases[] = {
      {"newer credentials on disk", R"({"message":"token revoked"})", true, false,
       "Orvane could not authorize this request (token revoked). Orvane has refreshed the session; retry."},
      {"refreshed", R"({"message":"token revoked"})", false, true,
       "Orvane could not authorize this request (token revoked). Orvane has refreshed the session; retry."},
      {"refresh fails", "", false, false,
       "Orvane could not authorize this request (unauthorized). Sign out of Orvane and sign in again."},
      {"body not JSON", "<html>no</html>", false, false,
       "Orvane could not authorize this request (unauthorized). Sign out of Orvane and sign in again."},
      {"reason escaped", R"({"message":"<b>&</b>"})", false, false,
       "Orvane could not authorize this request (<b>&</b>). Sign out of Orvane and sign in again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    gateway.Answer(FakeGateway::Mode::kUnauthorized, c.gateway_body);
    FakeGateway platform;
    platform.Answer(FakeGateway::Mode::kJson, TokenReply("tok-fresh"));
    ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
    StartProxy(gateway.URL(), c.platform_renews ? platform.URL() : kNoPlatform);
    if (c.newer_on_disk) {
      ASSERT_TRUE(auth::Save(Creds("tok-2", 7200, "grace@example.com")));
    }
    auto r = Send(port_, "POST", "/mcp", {}, "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("WWW-Authenticate"), "");
    EXPECT_EQ(r.Header("X-Gateway"), "kept");
    nlohmann::json want = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32001}, {"message", c.message}}}};
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), want) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":)")) << r.body;
    EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    if (c.newer_on_disk) {
      EXPECT_TRUE(WaitForLog("gateway rejected the token; adopted newer credentials from disk"));
      Send(port_, "POST", "/mcp", {}, "{}");
      EXPECT_EQ(gateway.Requests().back().Header("Authorization"), "Bearer tok-2");
    } else if (c.platform_renews) {
      EXPECT_TRUE(WaitForLog("gateway rejected the token; refreshed the session"));
      EXPECT_EQ(platform.Requests().size(), 1u);
      EXPECT_EQ(auth::Load()->access_token, "tok-fresh");
    } else {
      EXPECT_TRUE(WaitForLog("gateway rejected the token and refreshing failed — sign in again"));
    }
    StopProxy();
  }
}

// Gateway 401s to requests that left with the same token are recovered by
// one refresh: the later ones find the token renewed behind them. Were each
// to refresh again, it would retire the token that the requests sent since
// carry, and under steady traffic every 401 would beget more.
TEST_F(ProxyTest, RejectionsOfOneTokenRefreshOnce) {
  FakeGateway gateway;
  gateway.Answer(FakeGateway::Mode::kUnauthorized, R"({"message":"token revoked"})");
  FakeGateway platform;
  platform.Answer(FakeGateway::Mode::kJson, TokenReply("tok-fresh"));
  // The refresh ends only once every request has left.
  platform.Hold();
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL(), platform.URL());
  std::vector<Reply> replies(4);
  {
    std::vector<std::jthread> tools;
    for (auto& r : replies) tools.emplace_back([this, &r] { r = Send(port_, "POST", "/mcp", {}, "{}"); });
    EXPECT_TRUE(WaitUntil([&] { return gateway.Requests().size() == replies.size(); }));
    platform.Release();
  }
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("Orvane has refreshed the session; retry."), std::string::npos) << r.body;
  }
  for (const auto& seen : gateway.Requests()) EXPECT_EQ(seen.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(platform.Requests().size(), 1u);
  Send(port_, "POST", "/mcp", {}, "{}");
  EXPECT_EQ(gateway.Requests().back().Header("Authorization"), "Bearer tok-fresh");
}

TEST_F(ProxyTest, CredentialsOnDiskAreAdoptedOnlyWhenNewer) {
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  gateway.Answer(FakeGateway::Mode::kUnauthorized, R"({"message":"nope"})");
  StartProxy(gateway.URL());
  // Another token that expires no later: kept out.
  ASSERT_TRUE(auth::Save(Creds("older", 1800)));
  auto r = Send(port_, "POST", "/mcp", {}, "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(WaitForLog("ignoring credentials on disk: not newer than the ones in memory"));
  gateway.Answer(FakeGateway::Mode::kJson);
  Send(port_, "POST", "/mcp", {}, "{}");
  EXPECT_EQ(gateway.Requests().back().Header("Authorization"), "Bearer tok");
}

// A refused refresh stops the scheduled refreshes until the credentials
// file holds newer ones; other failures are retried.
TEST_F(ProxyTest, RefusedRefreshWaitsForANewSignIn) {
  FakeGateway platform;
  platform.Answer(FakeGateway::Mode::kUnauthorized, R"({"error":"invalid_grant"})");
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  // Due at once: the lead is longer than the token's life.
  StartProxy(gateway.URL(), platform.URL(), std::chrono::hours(2), 50ms);
  ASSERT_TRUE(WaitForLog("refresh token rejected — run `quillet login`"));
  EXPECT_NE(Logs().find("status 401"), std::string::npos);
  auto refreshes = platform.Requests().size();
  ASSERT_TRUE(auth::Save(Creds("tok-new", 7200 * 2)));
  ASSERT_TRUE(WaitForLog("adopted refreshed credentials from disk"));
  EXPECT_EQ(platform.Requests().size(), refreshes);
  Send(port_, "POST", "/mcp", {}, "{}");
  EXPECT_EQ(gateway.Requests().back().Header("Authorization"), "Bearer tok-new");
  StopProxy();
  EXPECT_EQ(Logs().find("refresh failed (transient)"), std::string::npos);
}

TEST_F(ProxyTest, UnreachablePlatformIsRetried) {
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL(), kNoPlatform, std::chrono::hours(2), 20ms);
  ASSERT_TRUE(WaitForLog("refresh failed (transient) — will retry"));
  auto first = Logs().find("refresh failed (transient)");
  EXPECT_TRUE(WaitUntil([&] { return Logs().find("refresh failed (transient)", first + 1) != std::string::npos; }));
  EXPECT_EQ(Logs().find("refresh token rejected"), std::string::npos);
}

// With less than 30 s left the first request renews; those that waited
// behind it use the new token. With more, nothing is renewed on demand.
TEST_F(ProxyTest, ExpiringTokenIsRenewedOnceOnDemand) {
  FakeGateway gateway;
  FakeGateway platform;
  platform.Answer(FakeGateway::Mode::kJson, TokenReply("tok-fresh"));

  ASSERT_TRUE(auth::Save(Creds("tok", 40)));
  StartProxy(gateway.URL(), platform.URL());
  EXPECT_EQ(Send(port_, "POST", "/mcp", {}, "{}").status, 200);
  EXPECT_EQ(platform.Requests().size(), 0u);
  EXPECT_EQ(gateway.Requests().back().Header("Authorization"), "Bearer tok");
  EXPECT_NE(Logs().find(R"("wait":30000)"), std::string::npos) << Logs();
  StopProxy();

  ASSERT_TRUE(auth::Save(Creds("tok", 20)));
  StartProxy(gateway.URL(), platform.URL());
  std::vector<std::jthread> tools;
  for (int i = 0; i < 4; ++i) tools.emplace_back([this] { Send(port_, "POST", "/mcp", {}, "{}"); });
  tools.clear();
  EXPECT_EQ(platform.Requests().size(), 1u);
  auto seen = gateway.Requests();
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Header("Authorization"), "Bearer tok-fresh");
  }
  EXPECT_NE(Logs().find("rotated access token"), std::string::npos);
}

// A platform that issues tokens living less than the on-demand window: the
// token a refresh brought is renewed again only once half its life has
// passed, not at every request.
TEST_F(ProxyTest, ShortLivedTokensAreRenewedOncePerHalfTheirLife) {
  FakeGateway gateway;
  for (int life : {15, 20}) {
    SCOPED_TRACE(life);
    FakeGateway platform;
    platform.Answer(FakeGateway::Mode::kJson, TokenReply("tok-fresh", life));
    ASSERT_TRUE(auth::Save(Creds("tok", 5)));
    StartProxy(gateway.URL(), platform.URL());
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Send(port_, "POST", "/mcp", {}, "{}").status, 200) << i;
    EXPECT_EQ(platform.Requests().size(), 1u);
    EXPECT_EQ(gateway.Requests().back().Header("Authorization"), "Bearer tok-fresh");
    StopProxy();
  }
  // Half of a second-long life passes soon, and the next request renews.
  FakeGateway platform;
  platform.Answer(FakeGateway::Mode::kJson, TokenReply("tok-fresh", 1));
  ASSERT_TRUE(auth::Save(Creds("tok", 5)));
  StartProxy(gateway.URL(), platform.URL());
  EXPECT_TRUE(WaitUntil([&] {
    Send(port_, "POST", "/mcp", {}, "{}");
    return platform.Requests().size() >= 2;
  }));
}

// Nothing leaves unsigned: without a device key every forwarded request is
// answered 502 with the key store's error.
TEST_F(ProxyTest, NoDeviceKeyMeansNothingIsForwarded) {
  // A keyring that never answers: the key may exist, so none is made.
  keyring_.SetBehaviour(orvane::keyring::FakeKeyring::Call::kGet, orvane::keyring::FakeKeyring::Behaviour::kHang);
  FakeGateway gateway;
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  EXPECT_NE(Logs().find("no device key available"), std::string::npos);
  auto r = Send(port_, "POST", "/mcp", {}, "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("upstream gateway unreachable: ")) << r.body;
  EXPECT_TRUE(gateway.Requests().empty());
  EXPECT_EQ(Send(port_, "GET", "/health").status, 200);
}

TEST_F(ProxyTest, ShutdownEndsOpenStreamsAfterTheGracePeriod) {
  timing_.shutdown_grace = 200ms;
  FakeGateway gateway;
  gateway.Answer(FakeGateway::Mode::kEndless);
  ASSERT_TRUE(auth::Save(Creds("tok", 3600)));
  StartProxy(gateway.URL());
  asio::io_context io;
  tcp::socket socket = OpenStream(io);
  auto start = Clock::now();
  auto r = StopProxy();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r) << r->error().Message();
  // The grace ran out, and the stream, which would go on for seconds, was cut.
  EXPECT_GE(Clock::now() - start, timing_.shutdown_grace);
  EXPECT_NE(Logs().find("proxy shutdown error"), std::string::npos);
  // The tool's connection is closed.
  error_code ec;
  char buf[4096];
  for (int i = 0; i < 1000 && !ec; ++i) socket.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace quillet::proxy

namespace quillet::proxy {
namespace {

template <class Header>
std::string Serialized(const Header& head) {
  std::ostringstream os;
  os << head;
  return os.str();
}

// The heads written out by hand are byte for byte what the serializer
// writes: the forwarded requests and replies go out that way.
TEST(WireHeadTest, HeadsAreWhatTheSerializerWrites) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/mcp/x?a=1&b=%20", 11};
  req.set(bhttp::field::host, "gateway.test:8443");
  req.set("X-Custom", "  spaced value ");
  req.insert("X-Twice", "1");
  req.insert("X-Twice", "2");
  req.body() = R"({"jsonrpc":"2.0"})";
  req.prepare_payload();
  EXPECT_EQ(RequestHead(req.base()), Serialized(req.base()));
  bhttp::request<bhttp::empty_body> odd;
  odd.method_string("PURGE");
  odd.target("*");
  odd.version(11);
  EXPECT_EQ(RequestHead(odd.base()), Serialized(odd.base()));

  struct Case {
    unsigned status;
    std::string reason;  // empty: the status's usual one
  };
  for (const auto& c : std::vector<Case>{{200, ""}, {200, "Fine"}, {404, ""}, {299, ""}, {503, "Busy Now"}}) {
    bhttp::response<bhttp::empty_body> res;
    res.result(c.status);
    res.version(11);
    if (!c.reason.empty()) res.reason(c.reason);
    res.set(bhttp::field::content_type, "application/json");
    res.content_length(12);
    EXPECT_EQ(ResponseHead(res.base()), Serialized(res.base())) << c.status << " " << c.reason;
  }
}

}  // namespace
}  // namespace quillet::proxy
