// The test organisation as quillet meets it: requests over real loopback
// connections from a plain Beast client, tokens checked with OpenSSL alone.
#include "tests/orgserver/orgserver.h"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "pkg/testutil/testutil.h"
#include "pkg/timeutil/timeutil.h"

namespace orvane::orgserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using json = nlohmann::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kDevice = "/api/v1/identity/device";
const std::string kPoll = "/api/v1/identity/device/poll";
const std::string kRefresh = "/api/v1/identity/token/refresh";
const std::string kAgent = "/api/v1/identity/agent-credentials";
const std::string kExchange = "/api/v1/identity/session-exchange";
const std::string kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

struct Reply {
  int status = 0;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
};

template <class Stream>
Reply exchange(Stream& stream, beast::flat_buffer& buffer, bhttp::verb verb, const std::string& target,
               const std::string& body, const Headers& headers) {
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  req.keep_alive(true);
  req.prepare_payload();
  bhttp::write(stream, req);
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buffer, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

// One keep-alive connection to the server; every request goes over it.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(io_) { stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  Reply Post(const std::string& path, const json& body, const Headers& headers = {}) {
    return PostText(path, body.dump(), headers);
  }
  Reply PostText(const std::string& path, const std::string& body, const Headers& headers = {}) {
    return exchange(stream_, buffer_, bhttp::verb::post, path, body, headers);
  }
  Reply Get(const std::string& target) { return exchange(stream_, buffer_, bhttp::verb::get, target, "", {}); }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

std::string base64UrlDecode(std::string_view in) {
  std::string b64(in);
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4 != 0) b64.push_back('=');
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n) - (b64.size() - in.size()));
  return out;
}

struct Jwt {
  json header, claims;
  std::string signing_input, signature;
};

Jwt splitJwt(const std::string& token) {
  auto dot1 = token.find('.'), dot2 = token.rfind('.');
  if (dot1 == std::string::npos || dot1 == dot2) return {};
  return {json::parse(base64UrlDecode(token.substr(0, dot1)), nullptr, false),
          json::parse(base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1)), nullptr, false),
          token.substr(0, dot2), base64UrlDecode(token.substr(dot2 + 1))};
}

// Checks an ES256 signature (r||s) over input with the PEM public key.
bool verifiesEs256(const std::string& pem, const std::string& input, const std::string& signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  if (!key || !sig || ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr)) != 1)
    return false;
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = der_len > 0 && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

class OrgServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(const Options& options) {
    client_.reset();
    auto s = OrgServer::Start(options);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    client_ = std::make_unique<Client>(server_->Port());
  }

  Reply poll(const std::string& device_code, json extra = json::object()) {
    extra["device_code"] = device_code;
    extra["grant_type"] = kDeviceGrant;
    return client_->Post(kPoll, extra);
  }

  // A new device code, as issued.
  json newCode() {
    Reply r = client_->Post(kDevice, {{"client_id", "quillet-cli"}}, {{"X-Product-Slug", "orvane"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }

  std::unique_ptr<OrgServer> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(OrgServerTest, DeviceFlowFromCodeToTokens) {
  server_->Identity().SetDeviceTiming(600, 7);
  json code = newCode();
  EXPECT_EQ(code["expires_in"], 600);
  EXPECT_EQ(code["interval"], 7);
  const std::string device_code = code["device_code"], user_code = code["user_code"];
  EXPECT_EQ(code["verification_uri"], server_->Url() + "/device");
  EXPECT_EQ(code["verification_uri_complete"], server_->Url() + "/device?user_code=" + user_code);

  Reply r = poll(device_code);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), json({{"error", "authorization_pending"}}));
  ASSERT_TRUE(server_->Identity().SlowDown(device_code));
  EXPECT_EQ(poll(device_code).Json()["error"], "slow_down");
  EXPECT_EQ(poll(device_code).Json()["error"], "authorization_pending") << "slow_down answers once";

  Person bob{"bob@example.com", "user-bob", "org-9", "", "member", 1800};
  ASSERT_TRUE(server_->Identity().Approve(user_code, bob));
  r = poll(device_code, {{"device_id", "dev-1"}, {"device_name", "host-a"}, {"device_public_key_jwk", R"({"kty":"EC"})"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json tokens = r.Json();
  for (const char* key : {"access_token", "refresh_token", "expires_in", "token_type", "user_email", "user_id", "org_id",
                          "org_name"})
    EXPECT_TRUE(tokens.contains(key)) << key;
  EXPECT_EQ(tokens["expires_in"], 1800);
  EXPECT_EQ(tokens["token_type"], "Bearer");
  EXPECT_EQ(tokens["user_email"], "bob@example.com");
  EXPECT_EQ(tokens["org_id"], "org-9");
  EXPECT_EQ(tokens["org_name"], "");
  EXPECT_EQ(server_->Identity().AccessTokenState(tokens["access_token"].get<std::string>()), TokenState::kCurrent);
  EXPECT_EQ(server_->Identity().RefreshTokenState(tokens["refresh_token"].get<std::string>()), TokenState::kCurrent);

  // The code is spent once it has given its tokens.
  r = poll(device_code);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["error"], "invalid_grant");

  auto seen = server_->Identity().FindDeviceCode(user_code);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->state, DeviceCodeState::kRedeemed);
  EXPECT_EQ(seen->polls, 5);
  EXPECT_EQ(seen->device_id, "");  // the last poll sent none
  EXPECT_EQ(server_->CountOf(kPoll), 5u);
  auto polls = server_->RequestsTo(kPoll);
  ASSERT_EQ(polls.size(), 5u);
  EXPECT_EQ(json::parse(polls[3].body)["device_name"], "host-a");
  auto first = server_->Requests().front();
  EXPECT_EQ(first.path, kDevice);
  EXPECT_EQ(first.Header("x-product-slug"), "orvane");
}

TEST_F(OrgServerTest, PollAnswersByTheCodesState) {
  struct Case {
    const char* name;
    int expires_in;
    bool (IdentityService::*act)(std::string_view);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"denied", 900, &IdentityService::Deny, "access_denied"},
      {"expired", 900, &IdentityService::Expire, "expired_token"},
      {"past its expires_in", 0, nullptr, "expired_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Identity().SetDeviceTiming(c.expires_in, 5);
    std::string device_code = newCode()["device_code"];
    if (c.act != nullptr) {
      ASSERT_TRUE((server_->Identity().*c.act)(device_code));
    }
    Reply r = poll(device_code);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["error"], c.error) << r.body;
    EXPECT_FALSE(server_->Identity().Approve(device_code)) << "a settled code stays settled";
  }
  Reply r = poll("no-such-code");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), json({{"error", "invalid_grant"}, {"error_description", "unknown device code"}}));
}

TEST_F(OrgServerTest, EnforcedIntervalAnswersSlowDownToEarlyPolls) {
  server_->Identity().SetEnforceInterval(true);
  std::string device_code = newCode()["device_code"];
  EXPECT_EQ(poll(device_code).Json()["error"], "slow_down");
  EXPECT_EQ(poll(device_code).Json()["error"], "slow_down");

  server_->Identity().SetDeviceTiming(900, 0);
  device_code = newCode()["device_code"];
  EXPECT_EQ(poll(device_code).Json()["error"], "authorization_pending");
}

TEST_F(OrgServerTest, RefusesMalformedRequests) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kDevice, R"({"client_id":"other"})", 400, "invalid_client"},
      {kDevice, "not json", 400, "invalid_request"},
      {kPoll, R"({"device_code":"x"})", 400, "unsupported_grant_type"},
      {kPoll, R"({"device_code":"x","grant_type":")" + kDeviceGrant + R"(","device_public_key_jwk":{"kty":"EC"}})", 400,
       "invalid_request"},
      {kRefresh, R"({})", 400, "invalid_request"},
      {kAgent, R"({"client_id":"nobody","client_secret":"s"})", 401, "invalid_client"},
      {kExchange, R"({"product":"orvane"})", 401, "invalid_token"},
      {"/api/v1/nothing", "{}", 404, "not_found"},
      {"/device", "{}", 405, "method_not_allowed"},
  };
  for (const auto& c : cases) {
    Reply r = client_->PostText(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " → " << r.body;
    EXPECT_EQ(r.Json()["error"], c.error) << c.path << " " << c.body;
  }
}

TEST_F(OrgServerTest, RefreshRotatesAndRetiresTheOldPair) {
  TokenPair first = server_->Identity().SignIn();
  Reply r = client_->Post(kRefresh, {{"refresh_token", first.refresh_token}});
  ASSERT_EQ(r.status, 200) << r.body;
  TokenPair second{r.Json()["access_token"], r.Json()["refresh_token"]};
  EXPECT_NE(second.access_token, first.access_token);
  EXPECT_NE(second.refresh_token, first.refresh_token);
  EXPECT_EQ(r.Json()["org_name"], "Example Org");

  auto& id = server_->Identity();
  EXPECT_EQ(id.RefreshTokenState(first.refresh_token), TokenState::kRetired);
  EXPECT_EQ(id.AccessTokenState(first.access_token), TokenState::kRetired);
  EXPECT_EQ(id.RefreshTokenState(second.refresh_token), TokenState::kCurrent);
  EXPECT_EQ(id.AccessTokenState(second.access_token), TokenState::kCurrent);
  EXPECT_EQ(id.RefreshTokenState("rt_never"), TokenState::kUnknown);

  r = client_->Post(kRefresh, {{"refresh_token", first.refresh_token}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["error"], "invalid_grant");
  EXPECT_EQ(client_->Post(kRefresh, {{"refresh_token", second.refresh_token}}).status, 200);
}

TEST_F(OrgServerTest, QueuedRefreshRepliesAnswerTheNextRefreshesInOrder) {
  struct Case {
    RefreshReply reply;
    int status;
    bool rotates;
    std::function<void(const json&)> check;
  };
  auto none = [](const json&) {};
  const std::vector<Case> cases = {
      {{.status = 400}, 400, false, [](const json& b) { EXPECT_EQ(b["error"], "invalid_grant"); }},
      {{.status = 401}, 401, false, none},
      {{.status = 403, .body = R"({"error":"forbidden"})"}, 403, false,
       [](const json& b) { EXPECT_EQ(b["error"], "forbidden"); }},
      {{.status = 500}, 500, false, [](const json& b) { EXPECT_EQ(b["error"], "server_error"); }},
      {{.empty_refresh_token = true}, 200, true, [](const json& b) { EXPECT_EQ(b["refresh_token"], ""); }},
      {{.omit_org_id = true}, 200, true,
       [](const json& b) { EXPECT_FALSE(b.contains("org_id") || b.contains("org_name")) << b; }},
      {{.omit_org_name = true}, 200, true,
       [](const json& b) { EXPECT_TRUE(b.contains("org_id") && !b.contains("org_name")) << b; }},
  };
  for (const auto& c : cases) server_->Identity().QueueRefreshReply(c.reply);
  for (const auto& c : cases) {
    TokenPair held = server_->Identity().SignIn();
    Reply r = client_->Post(kRefresh, {{"refresh_token", held.refresh_token}});
    EXPECT_EQ(r.status, c.status) << r.body;
    c.check(r.Json());
    auto state = server_->Identity().RefreshTokenState(held.refresh_token);
    EXPECT_EQ(state, c.rotates ? TokenState::kRetired : TokenState::kCurrent) << r.body;
  }
  TokenPair held = server_->Identity().SignIn();
  EXPECT_EQ(client_->Post(kRefresh, {{"refresh_token", held.refresh_token}}).status, 200) << "the queue is used up";
}

TEST_F(OrgServerTest, DelayedRefreshLeavesTheServingThreadFree) {
  start({.threads = 1});
  TokenPair held = server_->Identity().SignIn();
  server_->Identity().QueueRefreshReply({.delay = 800ms});
  auto begun = std::chrono::steady_clock::now();
  std::thread slow([&] { EXPECT_EQ(client_->Post(kRefresh, {{"refresh_token", held.refresh_token}}).status, 200); });
  ASSERT_TRUE(server_->WaitForRequests(kRefresh, 1, 5s));
  Client other(server_->Port());
  EXPECT_EQ(other.Post(kDevice, {{"client_id", "quillet-cli"}}).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 800ms) << "the other request waited for the delay";
  slow.join();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 800ms);
  EXPECT_FALSE(server_->WaitForRequests(kRefresh, 2, 30ms));
}

TEST_F(OrgServerTest, AccessTokensAreEs256JwtsWithTheirClaims) {
  const Person carol{"carol@example.com", "user-carol", "org-7", "Seven", "owner", 900};
  server_->Identity().RegisterAgent({"client-1", "s3cret", "agent-42", "org-7", 300});
  server_->Identity().RegisterAgent({"client-2", "other", "agent-43", "", 300});
  Reply agent = client_->Post(kAgent, {{"client_id", "client-1"}, {"client_secret", "s3cret"}});
  ASSERT_EQ(agent.status, 200) << agent.body;
  EXPECT_EQ(agent.Json()["expires_in"], 300);
  EXPECT_EQ(agent.Json()["token_type"], "Bearer");
  Reply orgless = client_->Post(kAgent, {{"client_id", "client-2"}, {"client_secret", "other"}});
  ASSERT_EQ(orgless.status, 200) << orgless.body;
  EXPECT_EQ(client_->Post(kAgent, {{"client_id", "client-1"}, {"client_secret", "wrong"}}).status, 401);

  struct Case {
    std::string name, token;
    json sub, organizations;
    bool agent;
    int lifetime;
  };
  const std::vector<Case> cases = {
      {"person", server_->Identity().SignIn(carol).access_token, "user-carol",
       json::array({{{"organizationId", "org-7"}, {"role", "owner"}}}), false, 900},
      {"agent", agent.Json()["access_token"], "agent-42", json::array({{{"organizationId", "org-7"}}}), true, 300},
      {"agent without organisation", orgless.Json()["access_token"], "agent-43", nullptr, true, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Jwt jwt = splitJwt(c.token);
    EXPECT_EQ(jwt.header, json({{"alg", "ES256"}, {"typ", "JWT"}}));
    EXPECT_TRUE(verifiesEs256(server_->TokenPublicKeyPem(), jwt.signing_input, jwt.signature));
    std::string forged = jwt.signing_input;
    forged.back() ^= 1;
    EXPECT_FALSE(verifiesEs256(server_->TokenPublicKeyPem(), forged, jwt.signature));
    EXPECT_EQ(jwt.claims["sub"], c.sub);
    EXPECT_EQ(jwt.claims.value("organizations", json()), c.organizations);
    EXPECT_EQ(jwt.claims.value("agentId", json()), c.agent ? c.sub : json());
    EXPECT_EQ(jwt.claims["exp"].get<int64_t>() - jwt.claims["iat"].get<int64_t>(), c.lifetime);
  }

  // A new exchange replaces the agent's previous token.
  Reply again = client_->Post(kAgent, {{"client_id", "client-1"}, {"client_secret", "s3cret"}});
  EXPECT_EQ(server_->Identity().AccessTokenState(agent.Json()["access_token"].get<std::string>()), TokenState::kRetired);
  EXPECT_EQ(server_->Identity().AccessTokenState(again.Json()["access_token"].get<std::string>()), TokenState::kCurrent);
}

TEST_F(OrgServerTest, SessionExchangeTakesOnlyACurrentAccessToken) {
  TokenPair held = server_->Identity().SignIn();
  auto bearer = [](const std::string& token) { return Headers{{"Authorization", "Bearer " + token}}; };
  Reply r = client_->Post(kExchange, {{"product", "orvane"}}, bearer(held.access_token));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string code = r.Json()["code"];
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(r.Json()["redeem_url"], server_->Url() + "/auth/redeem?code=" + code);
  auto expires_at = timeutil::ParseRFC3339(r.Json()["expires_at"].get<std::string>());
  ASSERT_TRUE(expires_at) << r.body;
  EXPECT_NEAR(static_cast<double>(expires_at->unix_nanos - timeutil::NowUTC().unix_nanos) / 1e9, 60, 2);

  server_->Identity().SetExchangeReply(403, R"({"error":"product not enabled"})");
  r = client_->Post(kExchange, {{"product", "orvane"}}, bearer(held.access_token));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"product not enabled"})");

  ASSERT_EQ(client_->Post(kRefresh, {{"refresh_token", held.refresh_token}}).status, 200);
  EXPECT_EQ(client_->Post(kExchange, {{"product", "orvane"}}, bearer(held.access_token)).status, 401)
      << "the token the rotation retired";
  EXPECT_EQ(client_->Post(kExchange, {{"product", "orvane"}}, bearer("not-a-token")).status, 401);

  TokenPair expired = server_->Identity().SignIn({.expires_in = 0});
  EXPECT_EQ(server_->Identity().AccessTokenState(expired.access_token), TokenState::kExpired);
  EXPECT_EQ(client_->Post(kExchange, {{"product", "orvane"}}, bearer(expired.access_token)).status, 401);
}

TEST_F(OrgServerTest, VerificationPageApprovesItsUserCode) {
  std::string user_code = newCode()["user_code"];
  EXPECT_EQ(client_->Get("/device?user_code=" + user_code).status, 200);
  EXPECT_EQ(server_->Identity().FindDeviceCode(user_code)->state, DeviceCodeState::kApproved);
  EXPECT_EQ(client_->Get("/device?user_code=" + user_code + "X").status, 404);
}

TEST(OrgServerTls, HandshakeVerifiesOnlyAgainstTheTestCa) {
  testutil::TempDir dir("orgserver-tls");
  auto ca = MakeTestCa(dir.Path());
  ASSERT_TRUE(ca) << ca.error().Message();
  auto server = OrgServer::Start({.tls = ca->server});
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_EQ((*server)->Url(), "https://127.0.0.1:" + std::to_string((*server)->Port()));

  for (bool trust : {true, false}) {
    SCOPED_TRACE(trust ? "with the CA" : "without it");
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    if (trust) ctx.load_verify_file(ca->ca_file);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*server)->Port()));
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, trust) << ec.message();
    if (!trust) continue;
    beast::flat_buffer buffer;
    Reply r = exchange(stream, buffer, bhttp::verb::post, kDevice, R"({"client_id":"quillet-cli"})", {});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["verification_uri"], (*server)->Url() + "/device");
  }
}

}  // namespace
}  // namespace orvane::orgserver
