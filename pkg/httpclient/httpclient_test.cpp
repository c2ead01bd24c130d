#include "pkg/httpclient/httpclient.h"

#include <utility>  // before Asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/testutil.h"

namespace orvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What a route answers.
struct Reply {
  int status = 200;
  std::vector<Header> headers{};
  std::string body{};
  milliseconds delay{0};  // before answering
  bool hang = false;      // never answers
  bool close = false;     // closes the connection without answering
  // When pieces > 0, the body goes out chunked: the first piece with the
  // headers, each later one `every` after the last.
  int pieces = 0;
  milliseconds every{0};
};

struct Received {
  std::string method, target, body;
  std::vector<Header> headers;
  std::optional<std::string> Get(std::string_view name) const { return Response{.headers = headers}.GetHeader(name); }
};

struct Tls {
  std::string cert_pem, key_pem;
};

// An HTTP/1.1 server on 127.0.0.1 (with TLS when given a certificate) that
// answers by the request's path, 404 for a path it does not know, and
// records every request it read.
class TestServer {
 public:
  explicit TestServer(std::map<std::string, Reply> routes, const Tls* tls = nullptr) : routes_(std::move(routes)) {
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    acceptor_.listen();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(Port()) +
           std::string(path);
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until the server has read n requests in all, stop is requested or
  // testutil::kPatience has passed; true in the first case.
  bool WaitForRequests(size_t n, std::stop_token stop) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, stop, testutil::kPatience, [&] { return received_.size() >= n; });
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      if (tls_) {
        asio::co_spawn(io_, ServeTls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io_, Serve(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }

  asio::awaitable<void> ServeTls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls_);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await Serve(std::move(stream));
  }

  template <class Stream>
  asio::awaitable<void> Serve(Stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 << 20);
      co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
      const auto& req = parser.get();
      Reply reply = Record(req);
      if (reply.hang || reply.delay.count() > 0) {
        asio::steady_timer timer(io_, reply.hang ? milliseconds(3600'000) : reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (reply.close) co_return;
      if (reply.pieces > 0) {
        co_await Drip(stream, reply, req.version());
        co_return;
      }
      bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(reply.status), req.version());
      for (const auto& h : reply.headers) res.insert(h.name, h.value);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, asio::use_awaitable);
      if (!res.keep_alive()) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> Drip(Stream& stream, const Reply& reply, unsigned version) {
    bhttp::response<bhttp::empty_body> res(static_cast<bhttp::status>(reply.status), version);
    for (const auto& h : reply.headers) res.insert(h.name, h.value);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> head(res);
    co_await bhttp::async_write_header(stream, head, asio::use_awaitable);
    for (int i = 0; i < reply.pieces; ++i) {
      if (i > 0) {
        asio::steady_timer timer(io_, reply.every);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(reply.body)), asio::use_awaitable);
    }
    co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::use_awaitable);
  }

  Reply Record(const bhttp::request<bhttp::string_body>& req) {
    Received r{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
    for (const auto& f : req) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    std::string path = r.target.substr(0, r.target.find('?'));
    std::lock_guard lock(mu_);
    received_.push_back(std::move(r));
    arrived_.notify_all();
    auto it = routes_.find(path);
    return it != routes_.end() ? it->second : Reply{.status = 404};
  }

  const std::map<std::string, Reply> routes_;
  std::optional<asio::ssl::context> tls_;  // outlives the connections that io_ holds
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any arrived_;
  std::vector<Received> received_;
};

// A test CA and certificates it issues, made with OpenSSL at run time.
class TestCA {
 public:
  explicit TestCA(const char* name = "quillet test CA") { cert_ = Issue(key_.get(), name, nullptr); }

  // A server certificate and its key for the subject alternative names
  // (as "DNS:localhost,IP:127.0.0.1").
  Tls Leaf(const char* san) const {
    Key key = NewKey();
    Cert cert = Issue(key.get(), "quillet test server", san);
    return {ToPem(cert.get()), ToPem([&](BIO* bio) {
              PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            })};
  }
  std::string Pem() const { return ToPem(cert_.get()); }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

  static Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

  // Signed by this CA, or by its own key when there is no CA yet; a CA
  // certificate when san is null.
  Cert Issue(EVP_PKEY* key, const char* cn, const char* san) const {
    static long serial = 1;
    Cert c(X509_new(), X509_free);
    X509* x = c.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 20L * 365 * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* issuer = cert_ ? cert_.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (san == nullptr) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_subject_alt_name, san);
      add(NID_ext_key_usage, "serverAuth");
    }
    X509_sign(x, cert_ ? key_.get() : key, EVP_sha256());
    return c;
  }

  static std::string ToPem(const std::function<void(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
  static std::string ToPem(X509* cert) {
    return ToPem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
  }

  Key key_ = NewKey();
  Cert cert_{nullptr, X509_free};
};

// Every test starts without proxies and CA bundles from the environment.
class HttpClientTest : public testutil::TempHome {
 protected:
  HttpClientTest() : TempHome("httpclient") {}
  void SetUp() override {
    TempHome::SetUp();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "CURL_CA_BUNDLE"})
      SetEnv(name, nullptr);
  }

  static errors::Result<Response> Send(Request req) { return DefaultTransport()->RoundTrip(req); }
};

TEST(Headers, NamesCompareWithoutCase) {
  Request req;
  req.headers = {{"content-type", "a"}, {"X-Other", "b"}, {"CONTENT-TYPE", "c"}};
  req.SetHeader("Content-Type", "application/json");
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.GetHeader("CoNtEnT-tYpE"), "application/json");
  EXPECT_EQ(req.GetHeader("x-other"), "b");
  EXPECT_EQ(req.GetHeader("missing"), std::nullopt);
}

TEST_F(HttpClientTest, RequestAndReplyArriveWhole) {
  TestServer server({{"/r", {.status = 201,
                             .headers = {{"X-Reply", "yes"}, {"X-Multi", "1"}, {"X-Multi", "2"}},
                             .body = std::string("reply\0body", 10)}}});
  struct Case {
    const char* method;
    std::string body;
    std::vector<Header> headers;
  } cases[] = {
      {"GET", "", {{"Authorization", "Bearer t"}}},
      {"POST", R"({"client_id":"quillet-cli"})", {{"Content-Type", "application/json"}, {"X-Product-Slug", "orvane"}}},
      {"POST", "", {}},
      {"PUT", "put body", {{"X-Empty", ""}}},
      {"PATCH", "patch body", {}},
      {"DELETE", "", {}},
      {"DELETE", "delete body", {}},
      {"POST", std::string(3 << 20, 'x'), {}},  // large enough for libcurl to want 100-continue
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.body.size()) + " bytes");
    auto res = Send({.method = c.method, .url = server.Url("/r?q=1"), .headers = c.headers, .body = c.body});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, std::string("reply\0body", 10));
    EXPECT_EQ(res->GetHeader("x-reply"), "yes");
    EXPECT_EQ(std::ranges::count_if(res->headers, [](const Header& h) { return h.name == "X-Multi"; }), 2);

    const Received got = server.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/r?q=1");
    EXPECT_EQ(got.body, c.body);
    for (const auto& h : c.headers) EXPECT_EQ(got.Get(h.name), h.value) << h.name;
    // Nothing of the transport's own beyond what HTTP needs; without an
    // Expect header no body waits for a 100 Continue that never comes.
    for (const char* name : {"Expect", "Accept", "Accept-Encoding", "Content-Type"}) {
      if (!Request{.headers = c.headers}.GetHeader(name)) {
        EXPECT_EQ(got.Get(name), std::nullopt) << name;
      }
    }
  }
}

TEST_F(HttpClientTest, Redirects) {
  TestServer other({{"/end", {.body = "other"}}});
  auto to = [](std::string location, int status = 307) {
    return Reply{.status = status, .headers = {{"Location", std::move(location)}, {"X-Hop", "1"}}};
  };
  TestServer server({{"/end", {.body = "end"}},
                     {"/307", to("/end")},
                     {"/308", to("end", 308)},
                     {"/303", to("/end", 303)},
                     {"/302", to("/end", 302)},
                     {"/twice", to("/302", 301)},
                     {"/away", to(other.Url("/end"))},
                     {"/none", {.status = 302}}});
  struct Case {
    const char* method;
    const char* path;
    const char* final_method;
    bool keeps_body;
    bool keeps_authorization;
    const char* reply;
  } cases[] = {
      {"POST", "/307", "POST", true, true, "end"},
      {"PUT", "/308", "PUT", true, true, "end"},
      {"POST", "/303", "GET", false, true, "end"},
      {"PATCH", "/302", "GET", false, true, "end"},
      {"DELETE", "/twice", "GET", false, true, "end"},
      {"POST", "/away", "POST", true, false, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = Send({.method = c.method,
                     .url = server.Url(c.path),
                     .headers = {{"Authorization", "Bearer t"}, {"Cookie", "a=b"}, {"Content-Type", "text/plain"},
                                 {"X-Kept", "k"}, {"X-Bound", "b"}},
                     .body = "the body",
                     .origin_bound = {"x-bound"}});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply);
    EXPECT_EQ(res->GetHeader("X-Hop"), std::nullopt);

    const Received got = (std::string(c.reply) == "other" ? other : server).Requests().back();
    EXPECT_EQ(got.target, "/end");
    EXPECT_EQ(got.method, c.final_method);
    EXPECT_EQ(got.body, c.keeps_body ? "the body" : "");
    EXPECT_EQ(got.Get("Content-Type").has_value(), c.keeps_body);
    EXPECT_EQ(got.Get("Authorization").has_value(), c.keeps_authorization);
    EXPECT_EQ(got.Get("Cookie").has_value(), c.keeps_authorization);
    EXPECT_EQ(got.Get("X-Bound").has_value(), c.keeps_authorization);
    EXPECT_EQ(got.Get("X-Kept"), "k");
  }

  // A redirect without a Location is the reply.
  auto res = Send({.url = server.Url("/none")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 302);
}

// Failures: the message names the method and URL and says why, and never
// shows the request's headers or body.
TEST_F(HttpClientTest, FailuresSayWhy) {
  TestServer server({{"/hang", {.hang = true}},
                     {"/slow", {.status = 307, .headers = {{"Location", "/slow2"}}, .delay = milliseconds(200)}},
                     {"/slow2", {.delay = milliseconds(200)}},
                     {"/close", {.close = true}},
                     {"/loop", {.status = 302, .headers = {{"Location", "/loop"}}}}});
  const std::string refused = "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/x";
  // The first call opens the HTTP library and its TLS stack; the bounds below
  // are the failures' own.
  (void)Send({.url = refused});
  struct Case {
    std::string url;
    std::optional<milliseconds> timeout;
    std::vector<Header> extra;
    const char* says;
    const errors::Kind* kind;
    std::optional<size_t> server_reads;  // none where it depends on how far the exchange got
  } cases[] = {
      {refused, std::nullopt, {}, "Connection refused", nullptr, 0},
      {server.Url("/hang"), milliseconds(300), {}, "timed out after 300 ms", &kTimedOut, 1},
      {server.Url("/close"), std::nullopt, {}, "Empty reply from server", nullptr, 1},
      {server.Url("/loop"), std::nullopt, {}, "stopped after 10 redirects", nullptr, 11},
      {server.Url("/x"), std::nullopt, {{"X-Bad", "secret\r\nX-Injected: 1"}}, "invalid value for header \"X-Bad\"",
       nullptr, 0},
      {server.Url("/x"), std::nullopt, {{"Bad Name", "v"}}, "invalid header name", nullptr, 0},
      {"ftp://127.0.0.1/x", std::nullopt, {}, "not supported", nullptr, 0},
      // The time-out covers the whole exchange, not each redirect. Last, as
      // a read of the server's may come after the client gave up.
      {server.Url("/slow"), milliseconds(300), {}, "timed out after 300 ms", &kTimedOut, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.says);
    const size_t before = server.Requests().size();
    Request req{.method = "POST", .url = c.url, .body = "secret-body", .timeout = c.timeout};
    req.headers = {{"Authorization", "Bearer secret-token"}};
    req.headers.insert(req.headers.end(), c.extra.begin(), c.extra.end());
    auto start = std::chrono::steady_clock::now();
    auto res = Send(req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res) << res->status;
    const std::string& msg = res.error().Message();
    EXPECT_THAT(msg, HasSubstr(c.says));
    EXPECT_THAT(msg, Not(HasSubstr("secret")));
    if (c.kind) {
      EXPECT_TRUE(res.error().Is(*c.kind));
      // libcurl judges its time-out on a clock of its own, read a little
      // before ours: it may end a millisecond or so short of the bound.
      EXPECT_GE(took, *c.timeout - milliseconds(10));
    }
    // What the server read may come after the client gave up.
    if (!c.server_reads) continue;
    if (*c.server_reads > 0) {
      EXPECT_TRUE(server.WaitForRequests(before + *c.server_reads, std::stop_token()));
    }
    EXPECT_EQ(server.Requests().size() - before, *c.server_reads);
  }
  auto res = Send({.method = "POST", .url = refused});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), StartsWith("Post \"" + refused + "\": "));
  res = Send({.url = "http://user:pw-secret@127.0.0.1:" + std::to_string(testutil::FreePort()) + "/"});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), AllOf(StartsWith("Get \"http://user:xxxxx@127.0.0.1:"), Not(HasSubstr("pw-secret"))));
}

// A stop ends the exchange, also one the server holds; the bound is only a
// backstop, so a stop that does not work fails as kTimedOut.
TEST_F(HttpClientTest, StopEndsTheExchange) {
  TestServer server({{"/hang", {.hang = true}}});
  std::stop_source early;
  early.request_stop();
  std::stop_source late;
  // Stops once the held request has reached the server.
  std::jthread stopper([&](std::stop_token done) {
    if (server.WaitForRequests(1, done)) late.request_stop();
  });
  for (std::stop_source* source : {&early, &late}) {
    auto res = Send({.url = server.Url("/hang"), .timeout = std::chrono::seconds(60), .stop = source->get_token()});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kStopped)) << res.error().Message();
    EXPECT_THAT(res.error().Message(), HasSubstr("stopped"));
  }
  EXPECT_EQ(server.Requests().size(), 1u);  // the early stop sent nothing
}

// A reply body may be bounded: one byte more than the bound ends the exchange.
TEST_F(HttpClientTest, ReplyBodyBound) {
  TestServer server({{"/r", {.body = std::string(100000, 'x')}}});
  auto whole = Send({.url = server.Url("/r"), .max_body = 100000});
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->body.size(), 100000u);
  auto cut = Send({.url = server.Url("/r"), .max_body = 99999});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(kTooLarge));
  EXPECT_THAT(cut.error().Message(), HasSubstr("reply larger than 99999 bytes"));
}

// A body sink takes a 2xx body as it comes, within the bound, and may end
// the exchange; another status's body is kept as always.
TEST_F(HttpClientTest, ABodySinkTakesTheSuccessfulBodyInPieces) {
  TestServer server({{"/r", {.body = std::string(300000, 'x')}},
                     {"/away", {.status = 302, .headers = {{"Location", "/r"}}, .body = "moved"}},
                     {"/missing", {.status = 404, .body = "no such thing"}}});
  std::string taken;
  int pieces = 0;
  auto sink = [&](std::string_view piece) {
    taken.append(piece);
    ++pieces;
    return true;
  };
  auto whole = Send({.url = server.Url("/away"), .body_sink = sink});
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "");
  EXPECT_EQ(taken, std::string(300000, 'x')) << "the redirect's own body is not in it";
  EXPECT_GT(pieces, 1);

  taken.clear();
  auto missing = Send({.url = server.Url("/missing"), .body_sink = sink});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, "no such thing");
  EXPECT_EQ(taken, "");

  auto over = Send({.url = server.Url("/r"), .max_body = 1000, .body_sink = sink});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kTooLarge));
  auto refused = Send({.url = server.Url("/r"), .body_sink = [](std::string_view) { return false; }});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("the reply's body could not be kept"));
}

// Of a body that is not wanted whole no more than kOtherBodyLimit bytes are
// read: a followed redirect's, which is never kept, and, with a body sink,
// a reply's that is not 2xx, whose start is kept.
TEST_F(HttpClientTest, BodiesNotWantedWholeAreReadOnlyInPart) {
  const std::string big(1 << 20, 'b');
  TestServer server({{"/r", {.body = "the package"}},
                     {"/missing", {.status = 404, .body = big}},
                     {"/moved", {.status = 302, .headers = {{"Location", "/r"}}, .body = big}},
                     {"/moved-to-missing", {.status = 302, .headers = {{"Location", "/missing"}}, .body = big}},
                     {"/here", {.status = 302, .body = "not moved"}}});
  std::string taken;
  auto sink = [&](std::string_view piece) {
    taken.append(piece);
    return true;
  };
  struct Case {
    const char* path;
    bool streamed;
    int status;
    std::string body;     // the reply's kept body
    std::string taken;    // what the sink took
  } cases[] = {
      {"/missing", true, 404, big.substr(0, kOtherBodyLimit), ""},
      {"/moved", true, 200, "", "the package"},
      {"/moved", false, 200, "the package", ""},
      {"/moved-to-missing", true, 404, big.substr(0, kOtherBodyLimit), ""},
      // A redirect that is not followed is the reply, kept as any other.
      {"/here", false, 302, "not moved", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.streamed ? " streamed" : ""));
    taken.clear();
    // A redirect's body read whole would pass the bound.
    Request req{.url = server.Url(c.path), .max_body = 2 * kOtherBodyLimit};
    if (c.streamed) req.body_sink = sink;
    auto res = Send(req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body.size(), c.body.size());
    EXPECT_TRUE(res->body == c.body) << "the kept body is not the reply's start";
    EXPECT_EQ(taken, c.taken);
  }
}

// The low-speed limit judges every span of its length, so bursts far apart
// are as slow as the bytes they bring, and a steady transfer above it passes.
TEST_F(HttpClientTest, TheLowSpeedLimitJudgesASlidingWindow) {
  TestServer server({{"/bursts", {.body = std::string(6000, 'b'), .pieces = 100, .every = milliseconds(10000)}},
                     {"/steady", {.body = std::string(2000, 's'), .pieces = 30, .every = milliseconds(100)}}});
  struct Case {
    const char* path;
    std::chrono::seconds window;
    size_t taken;       // the body's bytes that came
    const char* error;  // nullptr: the whole body comes
  } cases[] = {
      // Two bursts of 6000 bytes in any 12 s: under 1024 bytes a second,
      // though each burst lifts the speed of the last few seconds over it.
      // Cut at 12 s, before the third burst, not at the time-out.
      {"/bursts", std::chrono::seconds(12), 12000, "slower than 1024 bytes a second for 12 s"},
      {"/steady", std::chrono::seconds(2), 60000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    size_t taken = 0;
    auto res = Send({.url = server.Url(c.path),
                     .timeout = std::chrono::seconds(120),
                     .body_sink = [&](std::string_view piece) { return (taken += piece.size()) > 0; },
                     .low_speed = Request::LowSpeed{1024, c.window}});
    EXPECT_EQ(taken, c.taken);
    if (c.error == nullptr) {
      ASSERT_TRUE(res) << res.error().Message();
      continue;
    }
    ASSERT_FALSE(res) << res->status;
    EXPECT_TRUE(res.error().Is(kTimedOut));
    EXPECT_THAT(res.error().Message(), HasSubstr(c.error));
  }
}

TEST_F(HttpClientTest, CallsFromManyThreads) {
  TestServer server({{"/r", {.body = "ok"}}});
  std::atomic<int> ok = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i)
          if (auto res = Send({.method = "POST", .url = server.Url("/r"), .body = "b"}); res && res->body == "ok") ++ok;
      });
  }
  EXPECT_EQ(ok, 160);
}

TEST_F(HttpClientTest, CertificatesVerify) {
  TestCA ca;
  home_dir_.Write("ca.pem", ca.Pem());
  const std::string bundle = home_dir_.Path("ca.pem");
  const Tls good = ca.Leaf("DNS:localhost,IP:127.0.0.1");
  const Tls wrong_name = ca.Leaf("DNS:elsewhere.test");
  const Tls untrusted = TestCA("another CA").Leaf("DNS:localhost,IP:127.0.0.1");
  const Tls same_name = TestCA().Leaf("DNS:localhost,IP:127.0.0.1");
  struct Case {
    const char* name;
    const Tls* cert;
    const char* variable;  // set to the CA bundle
    const char* host;
    const char* fails_with;  // null: succeeds
  } cases[] = {
      {"system store", &good, nullptr, "127.0.0.1", "certificate"},
      {"SSL_CERT_FILE", &good, "SSL_CERT_FILE", "127.0.0.1", nullptr},
      {"by name", &good, "SSL_CERT_FILE", "localhost", nullptr},
      {"CURL_CA_BUNDLE", &good, "CURL_CA_BUNDLE", "127.0.0.1", nullptr},
      {"another CA", &untrusted, "SSL_CERT_FILE", "127.0.0.1", "certificate"},
      {"another CA of the same name", &same_name, "SSL_CERT_FILE", "127.0.0.1", "certificate"},
      {"another name", &wrong_name, "SSL_CERT_FILE", "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({{"/r", {.body = "secure"}}}, c.cert);
    std::optional<testutil::ScopedEnv> env;
    if (c.variable) env.emplace(c.variable, bundle.c_str());
    auto res = Send({.url = server.Url("/r", c.host), .headers = {{"Authorization", "Bearer secret-token"}}});
    if (c.fails_with == nullptr) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->body, "secure");
    } else {
      ASSERT_FALSE(res);
      EXPECT_THAT(res.error().Message(), AllOf(HasSubstr(c.fails_with), Not(HasSubstr("secret"))));
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

TEST_F(HttpClientTest, ProxiesFromTheEnvironment) {
  TestServer proxy({});
  TestServer direct({{"/r", {.body = "direct"}}});
  const std::string proxy_url = proxy.Url("");
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    const char* proxy_sees;  // null: the request goes direct
  } cases[] = {
      {{{"http_proxy", proxy_url}}, "http://origin.invalid/p", "GET http://origin.invalid/p"},
      {{{"https_proxy", proxy_url}}, "https://origin.invalid/p", "CONNECT origin.invalid:443"},
      {{{"HTTPS_PROXY", proxy_url}}, "https://origin.invalid/p", "CONNECT origin.invalid:443"},
      {{{"ALL_PROXY", proxy_url}}, "http://origin.invalid/p", "GET http://origin.invalid/p"},
      {{{"all_proxy", dead_proxy}, {"NO_PROXY", "127.0.0.1"}}, direct.Url("/r"), nullptr},
      {{{"ALL_PROXY", dead_proxy}, {"no_proxy", "example.test,127.0.0.1"}}, direct.Url("/r"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env[0].first) + " " + c.url);
    std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testutil::ScopedEnv>(name, value.c_str()));
    const size_t before = proxy.Requests().size();
    auto res = Send({.url = c.url, .timeout = milliseconds(3000)});
    if (c.proxy_sees == nullptr) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->body, "direct");
      EXPECT_EQ(proxy.Requests().size(), before);
    } else {
      ASSERT_EQ(proxy.Requests().size(), before + 1);
      const Received got = proxy.Requests().back();
      EXPECT_EQ(got.method + " " + got.target, c.proxy_sees);
    }
  }
}

}  // namespace
}  // namespace orvane::http
