// The test organisation as quillet meets it: requests over real loopback
// connections from a plain Beast client, tokens checked with OpenSSL alone.
#include "tests/orgserver/orgserver.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tests/support/testutil.h"
#include "pkg/timeutil/timeutil.h"

namespace orvane::orgserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using json = nlohmann::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testutil::kPatience;

// Full paths, as the server logs them: the same text serves as request target and as key for
// CountOf and RequestsTo.
const std::string kDevice = "/api/v1/identity/device";
const std::string kPoll = "/api/v1/identity/device/poll";
const std::string kRefresh = "/api/v1/identity/token/refresh";
const std::string kAgent = "/api/v1/identity/agent-credentials";
const std::string kExchange = "/api/v1/identity/session-exchange";
const std::string kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// What the tests look at in a response, copied out of it. exchange fills the members by position,
// so their order matters.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type{};
  std::string session_id{};  // Mcp-Session-Id
  // With exceptions turned off, a body that is no JSON, such as an HTML page, parses to a
  // discarded value. Indexing that value by key still throws, so check the status first where a
  // reply may be something else.
  json Json() const { return json::parse(body, nullptr, false); }
};

// Sends one request and blocks until its whole response is read. The stream type is a parameter so
// that plain TCP and TLS share the code. The Beast calls are the throwing ones: a connection the
// server closes surfaces as boost::system::system_error, which the tests of Stop count on. The
// buffer must live as long as the connection, since a read may take in more bytes than one
// response needs.
template <class Stream>
Reply exchange(Stream& stream, beast::flat_buffer& buffer, bhttp::verb verb, const std::string& target,
               const std::string& body, const Headers& headers) {
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  // set replaces a field of the same name, so the last of two equal names in headers wins.
  // Content-Type is set afterwards and wins over both when there is a body.
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  req.keep_alive(true);
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  bhttp::write(stream, req);
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buffer, res);
  // A header the response lacks reads as an empty string, which is how a missing session id shows
  // up in Reply.
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[bhttp::field::content_type]),
          std::string(res["Mcp-Session-Id"])};
}

// One keep-alive connection to the server; every request goes over it.
class Client {
 public:
  // Connects at once and throws if nothing listens on the port. The calls are synchronous, so a
  // Client serves one thread at a time; tests that need a second request in flight make a second
  // Client.
  explicit Client(uint16_t port) : stream_(io_) { stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  Reply Post(const std::string& path, const json& body, const Headers& headers = {}) {
    return PostText(path, body.dump(), headers);
  }
  // Sends the text untouched, for bodies that Post could not produce, such as "not json". It is
  // still labelled application/json unless it is empty.
  Reply PostText(const std::string& path, const std::string& body, const Headers& headers = {}) {
    return Send(bhttp::verb::post, path, body, headers);
  }
  Reply Get(const std::string& target, const Headers& headers = {}) { return Send(bhttp::verb::get, target, "", headers); }
  Reply Send(bhttp::verb verb, const std::string& target, const std::string& body, const Headers& headers) {
    return exchange(stream_, buffer_, verb, target, body, headers);
  }

 private:
  // Declared before stream_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// A token taken apart: the header and claims parsed, signing_input as the first two parts exactly
// as sent with the dot between them, and signature as decoded bytes. The signature covers the
// encoded text, so signing_input must not be rebuilt from the parsed JSON.
struct Jwt {
  json header, claims;
  std::string signing_input, signature;
};

// Cuts at the first and the last dot. For "aa.bb.cc" these are 2 and 5: the claims are the 2
// characters from 3, the signing input is "aa.bb" and the signature starts at 6. With no dot or
// just one, both searches give the same position and the result is empty.
Jwt splitJwt(const std::string& token) {
  auto dot1 = token.find('.'), dot2 = token.rfind('.');
  if (dot1 == std::string::npos || dot1 == dot2) return {};
  // A part that is not base64url becomes an empty string, which then parses to a discarded value
  // instead of throwing.
  auto part = [](std::string_view p) { return Base64UrlDecode(p).value_or(""); };
  return {json::parse(part(token.substr(0, dot1)), nullptr, false),
          json::parse(part(token.substr(dot1 + 1, dot2 - dot1 - 1)), nullptr, false), token.substr(0, dot2),
          part(token.substr(dot2 + 1))};
}

// Checks an ES256 signature (r||s) over input with the PEM public key.
bool verifiesEs256(const std::string& pem, const std::string& input, const std::string& signature) {
  // The BIO reads straight from pem's memory without copying it, so pem must outlive it; the
  // unique_ptr frees the BIO itself.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  return VerifyEs256(key.get(), input, signature);
}

// Gives each test a server of its own on a free port and one client with one connection to it.
// client_ is declared after server_ and so is destroyed first, before the server's destructor
// stops the listener and joins its threads.
class OrgServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Also called from a test body to swap the server for one with other options. The old client
  // goes first, as its connection belongs to the server about to be replaced. Tokens, codes and
  // settings of the old server are lost with it.
  void start(const Options& options) {
    client_.reset();
    auto s = OrgServer::Start(options);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    client_ = std::make_unique<Client>(server_->Port());
  }

  // Polls once for the device code. The two required members are written after extra is taken, so
  // extra can add members but cannot change these.
  Reply poll(const std::string& device_code, json extra = json::object()) {
    extra["device_code"] = device_code;
    extra["grant_type"] = kDeviceGrant;
    return client_->Post(kPoll, extra);
  }

  // A new device code, as issued.
  json newCode() {
    // The status is checked with EXPECT because ASSERT needs a function that returns void. On a
    // failure the caller therefore goes on with whatever JSON the reply held.
    Reply r = client_->Post(kDevice, {{"client_id", "quillet-cli"}}, {{"X-Product-Slug", "orvane"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }

  std::unique_ptr<OrgServer> server_;
  std::unique_ptr<Client> client_;
};

// Takes one code through its whole life with five polls: pending, slow_down, pending again, the
// tokens, and invalid_grant once the code is spent. The numbers at the end rest on this sequence,
// so a poll added in between changes them.
TEST_F(OrgServerTest, DeviceFlowFromCodeToTokens) {
  // Set before the code is requested, because the reply to that request carries both numbers.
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
  // Affects a single poll: the next one is told to slow down and the one after it gets the
  // ordinary pending answer again.
  ASSERT_TRUE(server_->Identity().SlowDown(device_code));
  EXPECT_EQ(poll(device_code).Json()["error"], "slow_down");
  EXPECT_EQ(poll(device_code).Json()["error"], "authorization_pending") << "slow_down answers once";

  // By position: e-mail, user id, organisation id, organisation name, role and token lifetime in
  // seconds. The empty name has to come back as an empty org_name, not as a missing member, and
  // 1800 has to come back as expires_in.
  Person bob{"bob@example.com", "user-bob", "org-9", "", "member", 1800};
  ASSERT_TRUE(server_->Identity().Approve(user_code, bob));
  // The key travels as a string that holds JSON. An object under the same name is refused, as
  // RefusesMalformedRequests shows.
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
  // The refused poll after redemption counts as well. It also overwrote the device id of the poll
  // before it, which is why that is empty.
  EXPECT_EQ(seen->polls, 5);
  EXPECT_EQ(seen->device_id, "");  // the last poll sent none
  EXPECT_EQ(server_->CountOf(kPoll), 5u);
  auto polls = server_->RequestsTo(kPoll);
  ASSERT_EQ(polls.size(), 5u);
  // Index 3 is the fourth poll, the one that carried the device's details and received the tokens.
  EXPECT_EQ(json::parse(polls[3].body)["device_name"], "host-a");
  auto first = server_->Requests().front();
  EXPECT_EQ(first.path, kDevice);
  // Sent as X-Product-Slug and looked up in lower case: the lookup ignores case.
  EXPECT_EQ(first.Header("x-product-slug"), "orvane");
}

// Brings a fresh code into each final state other than redeemed and checks both the poll's error
// and that the code can no longer be approved.
TEST_F(OrgServerTest, PollAnswersByTheCodesState) {
  struct Case {
    const char* name;
    int expires_in;
    // The call that settles the code, as a pointer to member; null where the code's own lifetime
    // of 0 seconds does it.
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
    // Comes before newCode so that the code is issued with this case's lifetime.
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
  // Compares the whole body, so an extra member would fail too.
  EXPECT_EQ(r.Json(), json({{"error", "invalid_grant"}, {"error_description", "unknown device code"}}));
}

// With enforcement on, even the first poll is early when it follows the issue of the code at once,
// so the wait is counted from the issue and not from an earlier poll. With an interval of 0 no
// poll is early, and the ordinary pending answer returns.
TEST_F(OrgServerTest, EnforcedIntervalAnswersSlowDownToEarlyPolls) {
  server_->Identity().SetEnforceInterval(true);
  std::string device_code = newCode()["device_code"];
  EXPECT_EQ(poll(device_code).Json()["error"], "slow_down");
  EXPECT_EQ(poll(device_code).Json()["error"], "slow_down");

  server_->Identity().SetDeviceTiming(900, 0);
  device_code = newCode()["device_code"];
  EXPECT_EQ(poll(device_code).Json()["error"], "authorization_pending");
}

// Each row is refused for one reason, and the error text tells which. The device code "x" does not
// exist either, yet the first poll row expects unsupported_grant_type: the grant type is looked at
// before the code. The exchange row is sent without an Authorization header. The page at /device
// exists but does not take POST, hence 405 and not 404.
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
    // Goes through PostText because one of the bodies is no JSON at all.
    Reply r = client_->PostText(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " → " << r.body;
    EXPECT_EQ(r.Json()["error"], c.error) << c.path << " " << c.body;
  }
}

// A refresh hands out a new pair and retires both tokens of the old one. SignIn makes the first
// pair directly, without the device flow.
TEST_F(OrgServerTest, RefreshRotatesAndRetiresTheOldPair) {
  TokenPair first = server_->Identity().SignIn();
  Reply r = client_->Post(kRefresh, {{"refresh_token", first.refresh_token}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Filled by position, the access token first.
  TokenPair second{r.Json()["access_token"], r.Json()["refresh_token"]};
  EXPECT_NE(second.access_token, first.access_token);
  EXPECT_NE(second.refresh_token, first.refresh_token);
  EXPECT_EQ(r.Json()["org_name"], "Example Org");

  auto& id = server_->Identity();
  EXPECT_EQ(id.RefreshTokenState(first.refresh_token), TokenState::kRetired);
  EXPECT_EQ(id.AccessTokenState(first.access_token), TokenState::kRetired);
  EXPECT_EQ(id.RefreshTokenState(second.refresh_token), TokenState::kCurrent);
  EXPECT_EQ(id.AccessTokenState(second.access_token), TokenState::kCurrent);
  // A token that was never issued is told apart from one that was issued and replaced.
  EXPECT_EQ(id.RefreshTokenState("rt_never"), TokenState::kUnknown);

  r = client_->Post(kRefresh, {{"refresh_token", first.refresh_token}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["error"], "invalid_grant");
  // Using the old refresh token again was refused but did no harm to the new pair, which still
  // renews.
  EXPECT_EQ(client_->Post(kRefresh, {{"refresh_token", second.refresh_token}}).status, 200);
}

// Replies are queued for refreshes in general and not for a given token: the first queued one
// answers the first refresh, whoever sends it. An error reply leaves the presented token current,
// while a 200 rotates it even if the reply leaves out or blanks some members.
TEST_F(OrgServerTest, QueuedRefreshRepliesAnswerTheNextRefreshesInOrder) {
  struct Case {
    RefreshReply reply;
    int status;
    // Whether the refresh token sent is retired afterwards.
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
  // The whole queue is filled before the first refresh, so both loops have to walk the cases in
  // the same order.
  for (const auto& c : cases) server_->Identity().QueueRefreshReply(c.reply);
  for (const auto& c : cases) {
    // A new sign-in for each case, so that a token retired by one case cannot decide the outcome
    // of the next.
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

// Shows that a delayed reply does not occupy a serving thread: while one refresh waits for an
// hour, a second connection still gets its answer.
TEST_F(OrgServerTest, DelayedRefreshLeavesTheServingThreadFree) {
  // With a single thread, a delay that slept in the handler would block everything else. Two
  // threads could hide that.
  start({.threads = 1});
  TokenPair held = server_->Identity().SignIn();
  // A delay longer than the test: only the server's stop ends it.
  server_->Identity().QueueRefreshReply({.delay = 1h});
  // Written by the slow thread and read by this one while both run, hence atomic.
  std::atomic<bool> answered{false};
  // The exception has to be caught inside the thread: one that escaped it would end the whole
  // process through std::terminate.
  std::thread slow([&] {
    try {
      client_->Post(kRefresh, {{"refresh_token", held.refresh_token}});
      answered = true;
    } catch (const std::exception&) {
      // The stop closed the connection.
    }
  });
  // A request is counted once its handler has run, not when the reply goes out, so this returns
  // while the delay is still pending.
  ASSERT_TRUE(server_->WaitForRequests(kRefresh, 1));
  auto other = std::async(std::launch::async, [&] {
    // Needs a connection of its own, as client_ is busy in the slow thread.
    Client c(server_->Port());
    return c.Post(kDevice, {{"client_id", "quillet-cli"}}).status;
  });
  EXPECT_EQ(other.wait_for(kPatience), std::future_status::ready) << "the other request waited for the delay";
  EXPECT_EQ(server_->CountOf(kRefresh), 1u);
  EXPECT_FALSE(answered) << "the delayed reply went out before its time";
  // Must come before the join: the closed connection is what makes the waiting Post throw.
  // Otherwise the join would last as long as the delay.
  server_->Stop();
  slow.join();
  EXPECT_EQ(other.get(), 200);
  EXPECT_FALSE(answered);
}

// Checks the tokens of a person, an agent and an agent without an organisation as an outside
// verifier would, with the public key alone, and then the claims that differ between them.
TEST_F(OrgServerTest, AccessTokensAreEs256JwtsWithTheirClaims) {
  const Person carol{"carol@example.com", "user-carol", "org-7", "Seven", "owner", 900};
  // By position: client id, client secret, agent id, organisation id and token lifetime in
  // seconds. The agent id becomes the token's subject.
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
    // A null organizations value stands for a token that must not have the claim at all.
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
    // Flips the lowest bit of the last character, so the signature no longer fits the text. This
    // proves that the check above can fail.
    forged.back() ^= 1;
    EXPECT_FALSE(verifiesEs256(server_->TokenPublicKeyPem(), forged, jwt.signature));
    EXPECT_EQ(jwt.claims["sub"], c.sub);
    // value returns the given default, a JSON null, when the claim is missing, so absence can be
    // compared like any other value.
    EXPECT_EQ(jwt.claims.value("organizations", json()), c.organizations);
    EXPECT_EQ(jwt.claims.value("agentId", json()), c.agent ? c.sub : json());
    // Compares two claims of the same token, so the result does not depend on when the test runs:
    // 900 seconds for the person, 300 for the agents.
    EXPECT_EQ(jwt.claims["exp"].get<int64_t>() - jwt.claims["iat"].get<int64_t>(), c.lifetime);
  }

  // A new exchange replaces the agent's previous token.
  Reply again = client_->Post(kAgent, {{"client_id", "client-1"}, {"client_secret", "s3cret"}});
  EXPECT_EQ(server_->Identity().AccessTokenState(agent.Json()["access_token"].get<std::string>()), TokenState::kRetired);
  EXPECT_EQ(server_->Identity().AccessTokenState(again.Json()["access_token"].get<std::string>()), TokenState::kCurrent);
}

// Exchanges an access token for a one-time code, then tries a retired, a made-up and an expired
// token, each of which has to give 401.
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
  // The difference in nanoseconds divided by 1e9 is in seconds. 60 is expected, and the 2 seconds
  // either way absorb rounding of the timestamp and the time the request took.
  EXPECT_NEAR(static_cast<double>(expires_at->unix_nanos - timeutil::NowUTC().unix_nanos) / 1e9, 60, 2);

  server_->Identity().SetExchangeReply(403, R"({"error":"product not enabled"})");
  r = client_->Post(kExchange, {{"product", "orvane"}}, bearer(held.access_token));
  EXPECT_EQ(r.status, 403);
  // Body and status come back exactly as they were set.
  EXPECT_EQ(r.body, R"({"error":"product not enabled"})");

  // This refresh is there for its side effect: it retires held.access_token along with the refresh
  // token.
  ASSERT_EQ(client_->Post(kRefresh, {{"refresh_token", held.refresh_token}}).status, 200);
  EXPECT_EQ(client_->Post(kExchange, {{"product", "orvane"}}, bearer(held.access_token)).status, 401)
      << "the token the rotation retired";
  EXPECT_EQ(client_->Post(kExchange, {{"product", "orvane"}}, bearer("not-a-token")).status, 401);

  // A lifetime of 0 makes a token that has run out as soon as it is issued, so the test need not
  // wait.
  TokenPair expired = server_->Identity().SignIn({.expires_in = 0});
  EXPECT_EQ(server_->Identity().AccessTokenState(expired.access_token), TokenState::kExpired);
  EXPECT_EQ(client_->Post(kExchange, {{"product", "orvane"}}, bearer(expired.access_token)).status, 401);
}

// Opening the page with a known user code is itself the approval; no form is sent. A code with one
// character too many is unknown and gives 404.
TEST_F(OrgServerTest, VerificationPageApprovesItsUserCode) {
  json code = newCode();
  std::string user_code = code["user_code"];
  EXPECT_EQ(client_->Get("/device?user_code=" + user_code).status, 200);
  EXPECT_EQ(server_->Identity().FindDeviceCode(user_code)->state, DeviceCodeState::kApproved);
  EXPECT_EQ(client_->Get("/device?user_code=" + user_code + "X").status, 404);
  // The browser may open the page only after the program has redeemed the
  // code, as it does in the demo, where each sign-in approves itself.
  ASSERT_EQ(poll(code["device_code"]).status, 200);
  EXPECT_EQ(client_->Get("/device?user_code=" + user_code).status, 200);
}


// Handshakes twice with the same server, once with the test CA loaded and once with no CA at all,
// and expects success in the first case alone.
TEST(OrgServerTls, HandshakeVerifiesOnlyAgainstTheTestCa) {
  // Declared first, so the directory outlives everything that reads the certificate files in it.
  testutil::TempDir dir("orgserver-tls");
  auto ca = MakeTestCa(dir.Path());
  ASSERT_TRUE(ca) << ca.error().Message();
  auto server = OrgServer::Start({.tls = ca->server});
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_EQ((*server)->Url(), "https://127.0.0.1:" + std::to_string((*server)->Port()));

  for (bool trust : {true, false}) {
    SCOPED_TRACE(trust ? "with the CA" : "without it");
    asio::io_context io;
    // A new context for each run, so the CA loaded in the first cannot carry over to the second.
    // The system's default CAs are not loaded here.
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    if (trust) ctx.load_verify_file(ca->ca_file);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    // Verifying the chain does not check whom the certificate is for. This adds the check that it
    // names 127.0.0.1.
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*server)->Port()));
    // With an error code the refused handshake becomes a result to compare rather than an
    // exception that ends the test.
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, trust) << ec.message();
    // Without a finished handshake there is no channel to send a request on.
    if (!trust) continue;
    beast::flat_buffer buffer;
    Reply r = exchange(stream, buffer, bhttp::verb::post, kDevice, R"({"client_id":"quillet-cli"})", {});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["verification_uri"], (*server)->Url() + "/device");
  }
}

// --- registry ---------------------------------------------------------------

const std::string kServers = "/registry/servers";
const std::string kMyServers = "/registry/me/servers";
const std::string kInventory = "/registry/audit/inventory";
const std::string kUsage = "/registry/usage/breakdown";

// A person signed in with a device key of their own, whose requests carry
// the proofs the test builds.
class RegistryTest : public OrgServerTest {
 protected:
  // The base class goes first, as it starts the server that issues the token. The token belongs to
  // that server, so a test that calls start again would also need a new sign-in. The default
  // person signed in here is user-ada of org-example, which later expectations name.
  void SetUp() override {
    OrgServerTest::SetUp();
    auto key = NewP256Key();
    ASSERT_TRUE(key);
    key_ = std::move(*key);
    token_ = server_->Identity().SignIn().access_token;
  }

  // A proof of method, path and body with these header and claim members
  // changed (a null member is removed).
  std::string proof(const std::string& method, const std::string& path, const std::string& body,
                    const json& header_patch = json::object(), const json& claims_patch = json::object()) {
    // The proof carries its own public key in the header, so the server can check the signature
    // without knowing the device beforehand.
    json header = {{"alg", "ES256"}, {"jwk", PublicJwk(key_.get())}, {"typ", "orvane-proof+jwt"}};
    // The claims tie the proof to one request: the hash of the body, the method, the URL without
    // its query, the time in seconds, and 16 random bytes as an id, because an id seen before is
    // refused.
    json claims = {{"bh", Base64Url(Sha256(body))},
                   {"htm", method},
                   {"htu", server_->Url() + path},
                   {"iat", std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count()},
                   {"jti", Base64Url(RandomBytes(16))}};
    // merge_patch with a value that is no object would replace the whole header instead of
    // changing members, so such a patch has to be skipped.
    if (header_patch.is_object()) header.merge_patch(header_patch);  // {} reads as null
    if (claims_patch.is_object()) claims.merge_patch(claims_patch);
    // Signed after the patches are in, so a proof with a wrong claim still has a signature that
    // fits its text. The server then has to refuse it for the claim and not for the signature.
    std::string input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
    return input + "." + Base64Url(SignEs256(key_.get(), input));
  }

  // Takes the proof as plain text, so tests can pass a damaged or foreign one. Token and
  // organisation are the valid ones in any case, which leaves the proof as the one thing that can
  // fail.
  Headers person(const std::string& device_proof) {
    return {{"Authorization", "Bearer " + token_}, {"X-Organization-Id", "org-example"},
            {"X-Orvane-Device-Proof", device_proof}};
  }

  // A person's request with a proof of its own.
  Reply call(bhttp::verb verb, const std::string& target, const std::string& body = "") {
    std::string method(bhttp::to_string(verb));
    // A proof names the path without the query: for "/registry/audit/inventory?limit=1" the cut is
    // at 25. With no question mark find gives npos, and substr keeps the whole target. Each call
    // builds a new proof, since one cannot be used twice.
    return client_->Send(verb, target, body, person(proof(method, target.substr(0, target.find('?')), body)));
  }
  Reply report(const json& body) { return call(bhttp::verb::post, kInventory, body.dump()); }
  // The limit opens the query string, so whatever is passed in must be empty or begin with "&".
  json fleet(const std::string& query) { return call(bhttp::verb::get, kInventory + "?limit=200" + query).Json(); }

  Pkey key_;
  std::string token_;
};

// Goes through the checks in the order a request meets them: the token, the organisation, then the
// proof, which is asked of persons but not of agents here.
TEST_F(RegistryTest, RequestsNeedATokenOfTheOrganisationAndFromAPersonAProof) {
  server_->Identity().RegisterAgent({"client-1", "s3cret", "agent-1", "org-example", 300});
  std::string agent = client_->Post(kAgent, {{"client_id", "client-1"}, {"client_secret", "s3cret"}}).Json()["access_token"];
  // A second sign-in is rotated away for this, so that token_ stays current for the other cases.
  TokenPair retired = server_->Identity().SignIn();
  ASSERT_EQ(client_->Post(kRefresh, {{"refresh_token", retired.refresh_token}}).status, 200);

  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no token", {{"X-Organization-Id", "org-example"}}, 401, "invalid_token"},
      {"retired token", {{"Authorization", "Bearer " + retired.access_token}, {"X-Organization-Id", "org-example"}}, 401,
       "invalid_token"},
      {"other organisation", {{"Authorization", "Bearer " + token_}, {"X-Organization-Id", "org-other"}}, 403, "forbidden"},
      {"no organisation", {{"Authorization", "Bearer " + token_}}, 403, "forbidden"},
      {"person without proof", {{"Authorization", "Bearer " + token_}, {"X-Organization-Id", "org-example"}}, 401,
       "invalid_device_proof"},
      {"agent without proof", {{"Authorization", "Bearer " + agent}, {"X-Organization-Id", "org-example"}}, 200, ""},
      {"person with proof", person(proof("GET", kServers, "")), 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = client_->Send(bhttp::verb::get, kServers, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A success has no error member and reads as the empty string, which is what those rows
    // expect.
    EXPECT_EQ(r.Json().value("error", ""), c.error) << c.name;
  }
  auto checks = server_->Registry().ProofChecks();
  // Of the seven requests, the person without a proof and the person with one got this far. Three
  // were refused for the token or the organisation before that, one more for having no
  // organisation, and the agent needs no proof.
  ASSERT_EQ(checks.size(), 2u) << "only a person's requests of the organisation reach the proof";
  EXPECT_EQ(checks[0].reason, "missing device proof");
  EXPECT_TRUE(checks[1].ok);
}

TEST_F(RegistryTest, DeviceProofIsCheckedFieldByField) {
  // The thumbprint written out by hand, as RFC 7638 spells the members.
  json jwk = PublicJwk(key_.get());
  // Put together by hand so that the expected value does not come from the same helper the server
  // may use.
  std::string jkt = Base64Url(Sha256(R"({"crv":"P-256","kty":"EC","x":")" + jwk["x"].get<std::string>() +
                                     R"(","y":")" + jwk["y"].get<std::string>() + R"("})"));
  const std::string body = R"({"deviceId":"dev-1","items":[]})";
  std::string good = proof("POST", kInventory, body);
  std::string bad_signature = good;
  // Changes the fifth character of the signature to a different letter, so the text remains valid
  // base64url of the same length. The last character would be a poor choice: 64 bytes fill 85
  // characters and 2 bits of the 86th, so a change there could fall on unused bits.
  bad_signature[good.rfind('.') + 5] = good[good.rfind('.') + 5] == 'A' ? 'B' : 'A';
  auto other = NewP256Key();
  ASSERT_TRUE(other);
  // In seconds, the unit of iat. The two time cases lie 360 seconds away from it, beyond the 300
  // that are allowed.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  struct Case {
    // An empty reason means the proof must be accepted.
    std::string name, token, reason;
  };
  // The order matters for the first rows: "reused jti" sends the very proof that "correct" has
  // just used up. "signature" is a copy of that proof too, so the reason expected for it also
  // shows that the signature is checked before the id. In "key of another device" the header names
  // a key that did not sign.
  const std::vector<Case> cases = {
      {"correct", good, ""},
      {"reused jti", good, "jti was used before"},
      {"htm", proof("GET", kInventory, body), "htm is not the request method"},
      {"htu with another path", proof("POST", kServers, body), "htu is not the request URL"},
      {"htu with the query", proof("POST", kInventory + "?limit=1", body), "htu is not the request URL"},
      {"htu with another host", proof("POST", kInventory, body, {}, {{"htu", "http://localhost:1" + kInventory}}),
       "htu is not the request URL"},
      {"bh", proof("POST", kInventory, body + " "), "bh is not the hash of the body"},
      {"signature", bad_signature, "signature does not verify"},
      {"key of another device", proof("POST", kInventory, body, {{"jwk", PublicJwk(other->get())}}),
       "signature does not verify"},
      {"typ", proof("POST", kInventory, body, {{"typ", "JWT"}}), "typ is not orvane-proof+jwt"},
      {"alg", proof("POST", kInventory, body, {{"alg", "ES384"}}), "alg is not ES256"},
      {"no jwk", proof("POST", kInventory, body, {{"jwk", nullptr}}), "header has no jwk"},
      {"iat 6 minutes old", proof("POST", kInventory, body, {}, {{"iat", now - 360}}), "iat is not within 5 minutes of now"},
      {"iat 6 minutes ahead", proof("POST", kInventory, body, {}, {{"iat", now + 360}}),
       "iat is not within 5 minutes of now"},
      {"no jti", proof("POST", kInventory, body, {}, {{"jti", nullptr}}), "jti is missing"},
      {"not a JWS", "abc", "proof is not a compact JWS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Path, body, token and organisation are the same for all rows; only the proof differs.
    Reply r = client_->Send(bhttp::verb::post, kInventory, body, person(c.token));
    // The newest check belongs to this request, because the client sends one at a time and has its
    // answer already.
    auto check = server_->Registry().ProofChecks().back();
    EXPECT_EQ(check.reason, c.reason);
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(check.ok);
      EXPECT_EQ(check.jkt, jkt);
      EXPECT_EQ(check.path, kInventory);
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.Json(), json({{"error", "invalid_device_proof"}, {"error_description", c.reason}}));
      EXPECT_FALSE(check.ok);
    }
  }
  // Out of sixteen requests only the first was accepted, so only its report may have been stored.
  EXPECT_EQ(server_->Registry().InventoryReports().size(), 1u) << "a refused request changes nothing";
}

// Compares the full JSON of both server lists, so a member too many fails as well as one too few.
TEST_F(RegistryTest, ServersAndTheCallersAccess) {
  // The rows leave out members on purpose to pin down the defaults: the status is "active" unless
  // given, and the type is "remote". The tool "open" has no description and must be listed without
  // one.
  server_->Registry().SetServers({
      {.id = "s1", .name = "github", .display_name = "GitHub", .description = "Code", .endpoint = "https://gh",
       .tools = {{"search", "Find code"}, {"open"}}, .tool_count = 2},
      {.id = "s2", .name = "jira", .status = "inactive", .tool_count = 5, .access = false},
  });
  json first = {{"id", "s1"},
                {"name", "github"},
                {"displayName", "GitHub"},
                {"description", "Code"},
                {"serverType", "remote"},
                {"status", "active"},
                {"endpoint", "https://gh"},
                {"tools", {{{"name", "search"}, {"description", "Find code"}}, {{"name", "open"}}}},
                {"toolCount", 2}};
  // No tools were given for this one, so the member is absent, yet toolCount is still 5: it comes
  // from tool_count and not from the length of a list.
  json second = {{"id", "s2"},         {"name", "jira"},       {"displayName", ""}, {"description", ""},
                 {"serverType", "remote"}, {"status", "inactive"}, {"endpoint", ""},    {"toolCount", 5}};
  EXPECT_EQ(call(bhttp::verb::get, kServers).Json(), json({{"servers", {first, second}}, {"total", 2}}));
  EXPECT_EQ(call(bhttp::verb::get, kMyServers).Json(),
            json({{"servers", {{{"server", first}, {"access", true}}, {{"server", second}, {"access", false}}}}}));

  // Only the caller's own list disappears; the organisation's list has to go on answering.
  server_->Registry().SetMyServersMissing(true);
  EXPECT_EQ(call(bhttp::verb::get, kMyServers).status, 404);
  EXPECT_EQ(call(bhttp::verb::get, kServers).status, 200);
}

// Each report replaces what its device had before: items it no longer lists become removed, not
// deleted. The test sends {a, b}, then {c, a} twice, and later all three, and follows the counts
// and the timestamps through these steps.
TEST_F(RegistryTest, InventoryReportsKeepEachDevicesItemsAndPruneTheMissing) {
  json a = {{"client", "cursor"}, {"itemType", "mcp_server"}, {"name", "github"}, {"endpoint", "https://gh"},
            {"enabled", true}};
  json b = {{"client", "claude-code"}, {"itemType", "plugin"}, {"name", "fmt"}, {"version", "1.2"}, {"enabled", false}};
  json c = {{"client", "cursor"}, {"itemType", "mcp_server"}, {"name", "jira"}, {"managed", true}, {"enabled", true}};
  // An item of another person's device. Reports for dev-1 must not prune it, and its old timestamp
  // puts it at the end of the newest-first order.
  server_->Registry().SeedFleet({{.user_id = "user-bob", .device_id = "dev-bob", .client = "vscode",
                                  .item_type = "mcp_server", .name = "slack", .last_seen_at = "2020-01-01T00:00:00Z"}});

  // A braced list of JSON objects becomes an array, because nlohmann makes an object only from
  // pairs that begin with a string.
  Reply r = report({{"deviceId", "dev-1"}, {"hostname", "host-a"}, {"items", {a, b}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"received", 2}, {"removed", 0}}));
  // Kept to show later that removal does not reset the time an item was first seen.
  std::string first_seen = fleet("&itemType=plugin")["items"][0]["firstSeenAt"];
  r = report({{"deviceId", "dev-1"}, {"hostname", "host-a"}, {"items", {c, a}}});
  // b is missing from this report, hence one removal, while c is new and a is merely seen again.
  EXPECT_EQ(r.Json(), json({{"received", 2}, {"removed", 1}}));
  EXPECT_EQ(report({{"deviceId", "dev-1"}, {"items", {c, a}}}).Json()["removed"], 0) << "pruned once";

  auto names = [](const json& reply) {
    std::vector<std::string> out;
    for (const auto& item : reply["items"]) out.push_back(item["name"]);
    return out;
  };
  json active = fleet("");
  // jira and github from dev-1, and slack from the seeded device. Without a status filter the
  // removed fmt is left out.
  EXPECT_EQ(active["total"], 3);
  // Items of the same report keep the order in which they were reported, so c comes before a.
  EXPECT_EQ(names(active), (std::vector<std::string>{"jira", "github", "slack"})) << "newest first";
  json github = active["items"][1];
  // User and e-mail are those of the signed-in person, as the report itself named neither.
  EXPECT_EQ(github["userId"], "user-ada");
  EXPECT_EQ(github["userEmail"], "ada@example.com");
  EXPECT_EQ(github["deviceId"], "dev-1");
  EXPECT_EQ(github["endpoint"], "https://gh");
  EXPECT_FALSE(github.contains("hostname")) << "the last report named none";
  // github was in the first report and in the third, so the two times must have moved apart.
  EXPECT_NE(github["firstSeenAt"], github["lastSeenAt"]);

  json removed = fleet("&status=removed");
  ASSERT_EQ(removed["total"], 1);
  EXPECT_EQ(removed["items"][0]["name"], "fmt");
  EXPECT_EQ(removed["items"][0]["status"], "removed");
  EXPECT_EQ(removed["items"][0]["firstSeenAt"], first_seen);
  EXPECT_TRUE(removed["items"][0].contains("removedAt"));
  EXPECT_EQ(fleet("&status=all")["total"], 4);
  // Even with removed items included, the type filter drops the plugin fmt.
  EXPECT_EQ(names(fleet("&itemType=mcp_server&status=all")), (std::vector<std::string>{"jira", "github", "slack"}));
  EXPECT_EQ(call(bhttp::verb::get, kInventory + "?limit=1").Json()["items"].size(), 1u);
  // total counts the matching items before the limit cuts the list down to one.
  EXPECT_EQ(call(bhttp::verb::get, kInventory + "?limit=1").Json()["total"], 3);

  // A removed item that comes back is active again.
  report({{"deviceId", "dev-1"}, {"items", {a, b, c}}});
  EXPECT_EQ(fleet("&status=removed")["total"], 0);

  auto reports = server_->Registry().InventoryReports();
  // Three reports in the first part and the one that brought b back.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[1].hostname, "host-a");
  EXPECT_EQ(reports[1].items, json({c, a}));
  EXPECT_EQ(reports[1].removed, 1);
  // Three items of dev-1 and the seeded one. An item that was removed and returned is the same
  // entry, not a second one.
  EXPECT_EQ(server_->Registry().Fleet().size(), 4u);

  // One fault each: no deviceId, items that are no array, an item without a name, and an enabled
  // that is text.
  for (const std::string bad : {R"({"items":[]})", R"({"deviceId":"d","items":{}})",
                                R"({"deviceId":"d","items":[{"client":"x","itemType":"skill"}]})",
                                R"({"deviceId":"d","items":[{"client":"x","itemType":"skill","name":"n","enabled":"yes"}]})"})
    EXPECT_EQ(call(bhttp::verb::post, kInventory, bad).status, 400) << bad;
  // An unknown status and a limit that is no number are refused instead of being ignored.
  EXPECT_EQ(call(bhttp::verb::get, kInventory + "?limit=200&status=gone").status, 400);
  EXPECT_EQ(call(bhttp::verb::get, kInventory + "?limit=x").status, 400);
}

TEST_F(RegistryTest, UsageBreakdownAnswersTheRowsOfItsGroup) {
  // By position: key, key id, invocations, successes, denials, errors and mean latency in
  // milliseconds, as the reply below spells them out.
  server_->Registry().SetUsage("tool", {{"search", "t1", 3, 2, 1, 0, 12.5}});
  EXPECT_EQ(call(bhttp::verb::get, kUsage + "?groupBy=tool").Json(),
            json({{"groupBy", "tool"},
                  {"items",
                   {{{"key", "search"}, {"keyId", "t1"}, {"invocations", 3}, {"successCount", 2}, {"deniedCount", 1},
                     {"errorCount", 0}, {"avgLatencyMs", 12.5}}}}}));
  // A known group without rows gives an empty list, whereas an unknown group is an error.
  EXPECT_EQ(call(bhttp::verb::get, kUsage + "?groupBy=server").Json(), json({{"groupBy", "server"}, {"items", json::array()}}));
  EXPECT_EQ(call(bhttp::verb::get, kUsage + "?groupBy=by+tool").status, 400);
}

// Covers the steering calls that bypass the handlers: a fixed reply, a request held without an
// answer, its release, and a stop while one is held.
TEST_F(RegistryTest, ForcedRepliesAndHeldRequests) {
  server_->ForceReply(kServers, 500, "<html>down</html>");
  // Sent without token or proof: a 401 here would mean that the checks ran before the forced
  // reply.
  Reply r = client_->Get(kServers);
  EXPECT_EQ(r.status, 500) << "forced before any check";
  EXPECT_EQ(r.body, "<html>down</html>");

  server_->Hang(kMyServers);
  std::promise<Reply> held;
  // From here until the release client_ belongs to this thread, so the main thread must not use
  // it.
  std::thread waiting([&] { held.set_value(call(bhttp::verb::get, kMyServers)); });
  auto answer = held.get_future();
  // A held request is counted although its reply waits, so this confirms that it has reached the
  // server before the silence is measured.
  ASSERT_TRUE(server_->WaitForRequests(kMyServers, 1));
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  Client other(server_->Port());
  // The forced 500 is still in place for this path, which makes it a quick answer to look for.
  EXPECT_EQ(other.Get(kServers).status, 500) << "the held request blocks nobody else";
  server_->ReleaseHeld();
  EXPECT_EQ(answer.get().status, 503);
  waiting.join();

  // Needed for the held path too: a release answers the requests waiting at that moment, but later
  // ones to the same path would be held again.
  server_->ClearForcedReplies();
  EXPECT_EQ(call(bhttp::verb::get, kServers).status, 200);
  EXPECT_EQ(call(bhttp::verb::get, kMyServers).status, 200);

  // Stop ends a connection that is still held.
  server_->Hang(kUsage);
  std::thread stopped([&] {
    // exchange throws when the connection ends without a response, and catching it inside the
    // thread keeps the process alive.
    EXPECT_THROW(call(bhttp::verb::get, kUsage + "?groupBy=server"), boost::system::system_error);
  });
  ASSERT_TRUE(server_->WaitForRequests(kUsage, 1));
  // Has to precede the join, as nothing else ends the held request.
  server_->Stop();
  stopped.join();
}

// --- MCP gateway ----------------------------------------------------------------

const std::string kMcp = "/github/mcp";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";

// One event of a stream as the client read it.
struct Event {
  json data;  // the message
  int64_t received_ms = 0;
  // What a notifications/message carries.
  const json& Note() const { return data["params"]["data"]; }
};

// What could be read of a stream. After a broken connection it still holds the events that
// arrived, with finished false; status stays 0 if not even the header came.
struct StreamRead {
  int status = 0;
  std::string content_type;
  std::vector<Event> events;
  bool finished = false;  // the chunked body ended as it should
};

int64_t epochMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends one request on a new connection and reads the event stream it
// answers, noting when each event was complete and telling on_event of it.
StreamRead readStream(uint16_t port, bhttp::verb verb, const std::string& target, const std::string& body,
                      const Headers& headers, const std::function<void(const Event&)>& on_event = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(stream, req);

  StreamRead out;
  // Bytes of an event whose end has not arrived yet, carried over from one call of on_body to the
  // next.
  std::string pending;
  // empty_body stores nothing: the body is handed to the chunk callback as it comes in, so events
  // can be seen before the stream ends.
  bhttp::response_parser<bhttp::empty_body> parser;
  // Kept in a named variable because the parser holds on to a reference to it, not a copy. It must
  // live for as long as the parser reads.
  auto on_body = [&](uint64_t, beast::string_view data, boost::system::error_code&) {
    pending.append(data.data(), data.size());
    // One piece of data may hold several events or part of one. From "data: 1", a blank line and
    // "data: 2" the first event is taken and erased together with its two line ends, while the
    // second waits for its own blank line.
    for (size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
      std::string line = pending.substr(0, end);
      EXPECT_TRUE(line.starts_with("data: ")) << line;
      // Skips the six characters of "data: ".
      out.events.push_back({json::parse(line.substr(6), nullptr, false), epochMillis()});
      // Runs on the reading thread before more is read, so a callback may release the next event
      // from here.
      if (on_event) on_event(out.events.back());
    }
    // Tells the parser that the whole piece was consumed.
    return data.size();
  };
  parser.on_chunk_body(on_body);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bhttp::read_header(stream, buffer, parser, ec);
  if (ec) return out;
  out.status = static_cast<int>(parser.get().result_int());
  out.content_type = std::string(parser.get()[bhttp::field::content_type]);
  while (!parser.is_done() && !ec) bhttp::read_some(stream, buffer, parser, ec);
  // True only when the closing chunk was received. A connection cut midway leaves the loop through
  // ec instead.
  out.finished = parser.is_done();
  return out;
}

// A person signed in with a device key, as the local proxy forwards for them,
// and an organisation with one server they may use and one they may not.
class GatewayTest : public RegistryTest {
 protected:
  // Adds servers to the signed-in person of the base class. github has one tool with a required
  // argument and one without any schema, and payroll exists but is closed to the caller, so tests
  // can tell "no access" from "no such server".
  void SetUp() override {
    RegistryTest::SetUp();
    json query = {{"type", "object"},
                  {"properties", {{"query", {{"type", "string"}}}}},
                  {"required", json::array({"query"})}};
    server_->Registry().SetServers({{.id = "s-1", .name = "github", .display_name = "GitHub",
                                     .description = "Code", .tools = {{"search_code", "Search code", query}, {"ping"}}},
                                    {.id = "s-2", .name = "payroll", .access = false}});
  }
  // The proof covers method, path and body, so all three must be the ones that are really sent;
  // path goes in without a query.
  Headers signed_(const std::string& method, const std::string& path, const std::string& body, const std::string& accept) {
    Headers h = person(proof(method, path, body));
    h.emplace_back("Accept", accept);
    return h;
  }
  Reply rpc(const std::string& body = kToolsList, const Headers& extra = {},
            const std::string& accept = "application/json, text/event-stream", const std::string& path = kMcp) {
    Headers h = signed_("POST", PercentDecode(path, false), body, accept);  // a proof names the decoded URL
    // Extra headers come last, and exchange lets the later of two equal names win, so a test can
    // replace a default header as well as add one.
    h.insert(h.end(), extra.begin(), extra.end());
    // The query is not part of the proof's URL. Sending one each time shows that the gateway
    // ignores it when it compares, and a test reads it back from the log.
    return client_->Send(bhttp::verb::post, path + "?a=1", body, h);
  }
};

// A session as a client holds one: initialize, its notification, the
// tools and a call, each as the JSON reply the client's Accept allows.
TEST_F(GatewayTest, SpeaksMcpInASession) {
  // The one request without a session header: its reply brings the id that the later ones must
  // send.
  Reply init = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                   R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.content_type, "application/json");
  json result = init.Json()["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["serverInfo"], json({{"name", "github"}, {"title", "GitHub"}, {"version", "1.0.0"}}));
  EXPECT_TRUE(result["capabilities"].contains("tools")) << result;
  const std::string session = init.session_id;
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(server_->Gateway().OpenSessions(), 1u);
  Headers in_session = {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "2025-06-18"}};

  // It has no id and is therefore a notification: accepted with 202 and an empty body, as there is
  // nothing to answer.
  Reply initialized = rpc(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", in_session);
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(initialized.body, "");

  Reply tools = rpc(kToolsList, in_session);
  ASSERT_EQ(tools.status, 200) << tools.body;
  EXPECT_EQ(tools.Json()["id"], 7);
  json listed = tools.Json()["result"]["tools"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["name"], "search_code");
  EXPECT_EQ(listed[0]["description"], "Search code");
  EXPECT_EQ(listed[0]["inputSchema"]["required"], json::array({"query"}));
  // The tool "ping" was set up without a schema and is listed with the smallest one that is valid.
  EXPECT_EQ(listed[1]["inputSchema"], json({{"type", "object"}}));

  // A tool's result comes as an event stream when the client takes one.
  const std::string call = R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"search_code",)"
                           R"("arguments":{"query":"main"}}})";
  Reply streamed = rpc(call, in_session);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.content_type, "text/event-stream");
  ASSERT_TRUE(streamed.body.starts_with("data: ") && streamed.body.ends_with("\n\n")) << streamed.body;
  // The two line ends left at the end of the event do not disturb the parser, which skips white
  // space.
  json called = json::parse(streamed.body.substr(6), nullptr, false);
  EXPECT_EQ(called["id"], "c1");
  EXPECT_EQ(called["result"]["content"][0], json({{"type", "text"}, {"text", R"(GitHub ran search_code with {"query":"main"})"}}));
  EXPECT_EQ(called["result"]["isError"], false);
  Reply as_json = rpc(call, in_session, "application/json");
  EXPECT_EQ(as_json.content_type, "application/json");
  // The transport changes with Accept, the result does not.
  EXPECT_EQ(as_json.Json()["result"], called["result"]);

  // Ended by the client: the session is gone.
  Headers end_session = person(proof("DELETE", kMcp, ""));
  // Sent without the helper rpc, which can only POST. The proof is made over DELETE and an empty
  // body.
  end_session.emplace_back("Mcp-Session-Id", session);
  EXPECT_EQ(client_->Send(bhttp::verb::delete_, kMcp, "", end_session).status, 200);
  EXPECT_EQ(server_->Gateway().OpenSessions(), 0u);
  EXPECT_EQ(rpc(kToolsList, in_session).status, 404);

  // Initialize, the notification, the tool list, two calls, the DELETE and the request after it.
  // The last got 404 for its session, but its proof was valid and counts.
  EXPECT_EQ(server_->Gateway().ValidProofs(), 7u);
  EXPECT_EQ(server_->Gateway().LastProofKey(), JwkThumbprint(PublicJwk(key_.get())));
  auto seen = server_->RequestsTo(kMcp);
  // The same seven requests in the order sent, since one client sent them one after another. Index
  // 2 is the first tool list.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].Query("a"), "1");
  EXPECT_EQ(seen[2].body, kToolsList);
  EXPECT_EQ(seen[2].Header("X-Organization-Id"), "org-example");
  EXPECT_TRUE(seen[2].Header("X-Orvane-Device-Proof"));
}

// What a client may send wrong, and what each answer says.
TEST_F(GatewayTest, AnswersEachMessageAsTheProtocolSays) {
  struct Case {
    std::string name;
    std::string body;
    Headers extra;
    int status;
    // Null means that the reply must have no body at all.
    json expect;  // members of the reply (or of its error)
  };
  // Errors inside a readable JSON-RPC message come with status 200 and an error object. Only a
  // body that cannot be parsed, an unknown session and an unknown revision header change the HTTP
  // status.
  const std::vector<Case> cases = {
      {"an unknown revision gets the newest",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})", {}, 200,
       {{"protocolVersion", "2025-11-25"}}},
      {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})", {}, 200, json::object()},
      {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", {}, 200, {{"code", -32601}}},
      {"unknown tool", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"rm"}})", {}, 200,
       {{"code", -32602}, {"message", "unknown tool: rm"}}},
      {"missing argument", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search_code"}})", {},
       200, {{"code", -32602}, {"message", "missing argument query"}}},
      {"not JSON", "not json", {}, 400, {{"code", -32700}}},
      {"not JSON-RPC 2.0", R"({"id":5,"method":"ping"})", {}, 200, {{"code", -32600}}},
      {"a version that is no text", R"({"jsonrpc":2,"id":6,"method":"ping"})", {}, 200, {{"code", -32600}}},
      {"a method that is no text", R"({"jsonrpc":"2.0","id":6,"method":7})", {}, 200, {{"code", -32600}}},
      {"a response of the client", R"({"jsonrpc":"2.0","id":9,"result":{}})", {}, 202, nullptr},
      {"unknown session", kToolsList, {{"Mcp-Session-Id", "nope"}}, 404, {{"code", -32001}}},
      {"unknown revision header", kToolsList, {{"MCP-Protocol-Version", "1999-01-01"}}, 400, {{"code", -32600}}},
  };
  for (const auto& c : cases) {
    Reply r = rpc(c.body, c.extra, "application/json");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.expect.is_null()) {
      EXPECT_EQ(r.body, "") << c.name;
      continue;
    }
    json got = r.Json();
    // One loop serves both kinds of row, because part is the error object if there is one and the
    // result otherwise. It refers into got, which has to outlive it.
    const json& part = got.contains("error") ? got["error"] : got["result"];
    // An empty expectation, as for ping, checks nothing here, so only the status counts for that
    // row.
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(part[key], value) << c.name << ": " << r.body;
  }

  // A batch answers its requests in one array, its notifications not at all.
  Reply batch = rpc(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
                    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"}])");
  ASSERT_EQ(batch.status, 200) << batch.body;
  // Three messages went in and two were requests. The answers keep their order, so index 1 belongs
  // to id 2.
  ASSERT_EQ(batch.Json().size(), 2u) << batch.body;
  EXPECT_EQ(batch.Json()[1]["id"], 2);

  // A session belongs to the server that opened it.
  Reply init = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  // github stays in the new set, so the session opened there survives, and linear gives the same
  // id another server to be tried on.
  server_->Registry().SetServers({{.id = "s-1", .name = "github"}, {.id = "s-3", .name = "linear"}});
  EXPECT_EQ(rpc(kToolsList, {{"Mcp-Session-Id", init.session_id}}, "application/json", "/linear/mcp").status, 404);
  EXPECT_EQ(rpc(kToolsList, {{"Mcp-Session-Id", init.session_id}}).status, 200);
  // The client accepts neither JSON nor an event stream, so no form of answer is left.
  EXPECT_EQ(rpc(kToolsList, {}, "text/html").status, 406);
}

// Each MCP server at /<name>/mcp alone, checked after the caller.
TEST_F(GatewayTest, ServesEachServerAtItsPath) {
  struct Case {
    std::string path;
    int status;
    // Left empty where the request succeeds and there is no message to compare.
    std::string message;
  };
  // %68 is the letter h, so the second path names the same server as the first. rpc signs the
  // decoded path but sends the encoded one.
  const std::vector<Case> cases = {
      {"/github/mcp", 200, ""},
      {"/git%68ub/mcp", 200, ""},
      {"/payroll/mcp", 403, R"(you have no access to the MCP server "payroll")"},
      {"/jira/mcp", 404, R"(no MCP server named "jira")"},
  };
  for (const auto& c : cases) {
    Reply r = rpc(kToolsList, {}, "application/json", c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Json()["message"], c.message) << c.path;
    }
  }
  // Other paths are no MCP endpoint, whoever asks.
  for (const char* path : {"/mcp/github", "/github/mcp/", "/github/sse", "/a/b/mcp", "//mcp"}) {
    // Sent without any header. The 404, where a server's path would give 401, shows that the path
    // is judged before the caller.
    Reply r = client_->Send(bhttp::verb::post, path, kToolsList, {});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.Json()["error"], "not_found") << path;
  }
  // The proof fits the method here, so the refusal is for PUT itself.
  EXPECT_EQ(client_->Send(bhttp::verb::put, kMcp, kToolsList, person(proof("PUT", kMcp, kToolsList))).status, 405);
}

// A revoked sign-in: its access token is refused at once and its refresh
// token can renew nothing.
TEST_F(GatewayTest, RevokedSignInsEndEverywhere) {
  TokenPair other = server_->Identity().SignIn({.user_email = "bo@example.com", .user_id = "user-bo"});
  // One is the sign-in made by SetUp. The other person's, made just above, must not be counted or
  // touched.
  EXPECT_EQ(server_->Identity().RevokeSignIns("user-ada"), 1);
  Reply r = rpc();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["message"], "a current access token is required");
  EXPECT_EQ(server_->Identity().AccessTokenState(other.access_token), TokenState::kCurrent) << "only that person's";
  // Nothing is left to revoke, which is a count of 0 and not an error.
  EXPECT_EQ(server_->Identity().RevokeSignIns("user-ada"), 0);
}

// The gateway's checks, again in the order token, organisation, proof. Unlike the registry it asks
// agents for a proof too.
TEST_F(GatewayTest, RefusesWithoutTokenOrganisationOrValidProof) {
  server_->Identity().RegisterAgent({"client-1", "s3cret", "agent-1", "org-example", 300});
  std::string agent = client_->Post(kAgent, {{"client_id", "client-1"}, {"client_secret", "s3cret"}}).Json()["access_token"];
  const std::string body = kToolsList;
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no token", {{"X-Organization-Id", "org-example"}, {"X-Orvane-Device-Proof", proof("POST", kMcp, body)}}, 401,
       "a current access token is required"},
      {"other organisation",
       {{"Authorization", "Bearer " + token_}, {"X-Organization-Id", "org-other"},
        {"X-Orvane-Device-Proof", proof("POST", kMcp, body)}},
       403, "X-Organization-Id is not the token's organization"},
      {"proof of another server", person(proof("POST", "/jira/mcp", body)), 401,
       "invalid device proof: htu is not the request URL"},
      {"proof of another body", person(proof("POST", kMcp, "{}")), 401, "invalid device proof: bh is not the hash of the body"},
      {"agent without proof", {{"Authorization", "Bearer " + agent}, {"X-Organization-Id", "org-example"}}, 401,
       "invalid device proof: missing device proof"},
  };
  for (const auto& c : cases) {
    Reply r = client_->Send(bhttp::verb::post, kMcp, body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Json().value("message", ""), c.message) << c.name;
  }
  // The first two rows carry proofs that would pass. The count stays at 0 because those requests
  // are refused before their proof is looked at.
  EXPECT_EQ(server_->Gateway().ValidProofs(), 0u);
  EXPECT_EQ(server_->CountOf(kMcp), cases.size()) << "refused requests are recorded too";
}

TEST_F(GatewayTest, RefusesTheNextRequestsWithTheGivenMessage) {
  // Refuses a given number of requests that would otherwise succeed, with this text as the only
  // member of the reply.
  server_->Gateway().RefuseNext(2, "token revoked");
  for (int i = 0; i < 2; ++i) {
    Reply r = rpc();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Json(), json({{"message", "token revoked"}}));
  }
  EXPECT_EQ(rpc().status, 200) << "only the next two";
  // Two refused requests and the accepted one.
  EXPECT_EQ(server_->Gateway().ValidProofs(), 3u) << "a refused request's proof is checked all the same";

  // A negative count refuses until it is changed. Three requests stand in for "no end", and the
  // count of 0 below lifts it.
  server_->Gateway().RefuseNext(-1, "gone");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rpc().status, 401);
  server_->Gateway().RefuseNext(0, "");
  EXPECT_EQ(rpc().status, 200);
}

// Each event is released only once the one before has arrived: a stream
// that held one back would never finish.
TEST_F(GatewayTest, StreamSendsEachEventWhenItIsDue) {
  server_->Gateway().SetStream({.events = 4, .interval = 150ms, .paced = true});
  // Read on another thread so that a stream that stalls shows up as a timeout here instead of
  // hanging the test.
  std::future<StreamRead> reading = std::async(std::launch::async, [&] {
    // When the event with index 0 arrives the callback releases number 1, and so on. A server that
    // buffered an event would wait for a release that never comes.
    return readStream(server_->Port(), bhttp::verb::get, kMcp, "", signed_("GET", kMcp, "", "text/event-stream"),
                      [&](const Event& e) { server_->Gateway().ReleaseEvent(e.Note().value("index", -1) + 1); });
  });
  ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready) << "an event was held back";
  StreamRead got = reading.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "text/event-stream");
  EXPECT_TRUE(got.finished);
  ASSERT_EQ(got.events.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const Event& e = got.events[static_cast<size_t>(i)];
    EXPECT_EQ(e.data["method"], "notifications/message") << e.data;
    EXPECT_EQ(e.Note()["index"], i);
    EXPECT_EQ(e.Note()["server"], "github");
    int64_t sent = e.Note()["sentAtMs"];
    if (i > 0) {
      // The interval is 150 ms; the 10 ms less leave room for rounding and clock differences. The
      // server's own send times are compared, so delays on the reading side do not matter.
      EXPECT_GE(sent - got.events[static_cast<size_t>(i) - 1].Note()["sentAtMs"].get<int64_t>(), 140);
    }
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return server_->Gateway().OpenStreams() == 0; }));
}

TEST_F(GatewayTest, StreamCanBeDroppedMidway) {
  server_->Gateway().SetStream({.events = 5, .interval = 20ms});
  // Cuts the connection after two of the five events, without the closing chunk, so the reader
  // sees two events and an unfinished body.
  server_->Gateway().DropStreamsAfter(2);
  StreamRead got = readStream(server_->Port(), bhttp::verb::post, kMcp, kToolsList,
                              signed_("POST", kMcp, kToolsList, "text/event-stream"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.events.size(), 2u);
  EXPECT_FALSE(got.finished);
  EXPECT_TRUE(testutil::WaitUntil([&] { return server_->Gateway().OpenStreams() == 0; }));

  // A negative number turns the dropping off again, and the next stream runs through all five.
  server_->Gateway().DropStreamsAfter(-1);
  got = readStream(server_->Port(), bhttp::verb::get, kMcp, "", signed_("GET", kMcp, "", "text/event-stream"));
  EXPECT_EQ(got.events.size(), 5u);
  EXPECT_TRUE(got.finished);
  // The gateway counts a stream as closed only after its last chunk went
  // out, so the count may still hold the stream just read.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server_->Gateway().OpenStreams() == 0; }));

  // Stop ends a stream that is waiting for its next event.
  server_->Gateway().SetStream({.events = 100, .interval = 10s});
  std::future<StreamRead> reading = std::async(std::launch::async, [&] {
    return readStream(server_->Port(), bhttp::verb::get, kMcp, "", signed_("GET", kMcp, "", "text/event-stream"));
  });
  // Without this wait Stop could arrive before the stream was opened, and the test would check
  // nothing.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server_->Gateway().OpenStreams() == 1; }));
  server_->Stop();
  ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(reading.get().finished);
  EXPECT_EQ(server_->Gateway().OpenStreams(), 0);
}

// --- device keys and second factor -------------------------------------------

TEST_F(RegistryTest, DeviceEnrolmentNeedsAChallengeAndTheCode) {
  // Walks through the enrolment of a device key: a factor, a challenge for it, then the key with
  // the code. After that the key is used, revoked and missing from the list.
  const std::string base = "/api/v1/identity";
  Headers bearer = {{"Authorization", "Bearer " + token_}};
  EXPECT_EQ(client_->Post(base + "/mfa/enroll", json::object()).status, 401);
  // An empty body is enough here; the bearer token says whose factor it is.
  Reply factor = client_->PostText(base + "/mfa/enroll", "", bearer);
  ASSERT_EQ(factor.status, 200) << factor.body;
  for (const char* key : {"factor_id", "secret", "qr_code", "uri"}) EXPECT_FALSE(factor.Json()[key].get<std::string>().empty());
  EXPECT_EQ(client_->Post(base + "/mfa/challenge", {{"factor_id", "fac_none"}}, bearer).status, 404);

  // Opens a new challenge for the factor and returns its id. The id is good for one successful
  // enrolment.
  auto challenge = [&] {
    Reply r = client_->Post(base + "/mfa/challenge", {{"factor_id", factor.Json()["factor_id"]}}, bearer);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(timeutil::ParseRFC3339(r.Json()["expires_at"].get<std::string>()));
    return r.Json()["challenge_id"].get<std::string>();
  };
  json jwk = PublicJwk(key_.get());
  // Only the four members that make up the public key, dumped to text below because the API takes
  // the key as a string.
  json jwk_text = {{"kty", "EC"}, {"crv", "P-256"}, {"x", jwk["x"]}, {"y", jwk["y"]}};
  auto enroll = [&](const std::string& challenge_id, const std::string& code, const std::string& key) {
    return client_->Post(base + "/devices", {{"challenge_id", challenge_id}, {"code", code}, {"device_id", "dev-1"},
                                            {"name", "laptop"}, {"public_key_jwk", key}}, bearer);
  };
  // Fixes the code that counts as right, so the test can send a wrong one and the right one on
  // purpose.
  server_->Devices().SetCode("654321");
  std::string open = challenge();
  // Neither the wrong code nor the bad key in the next line uses up the challenge: the third try,
  // with the same id, succeeds.
  EXPECT_EQ(enroll(open, "123456", jwk_text.dump()).Json()["error"], "invalid_code");
  // "AA" decodes to a single byte, while a P-256 coordinate has 32.
  EXPECT_EQ(enroll(open, "654321", R"({"kty":"EC","crv":"P-256","x":"AA","y":"AA"})").Json()["error"], "invalid_key");
  Reply key = enroll(open, "654321", jwk_text.dump());
  ASSERT_EQ(key.status, 201) << key.body;
  EXPECT_EQ(enroll(open, "654321", jwk_text.dump()).Json()["error"], "invalid_challenge") << "a challenge serves once";

  json k = key.Json();
  EXPECT_EQ(k["jkt"], JwkThumbprint(jwk));
  EXPECT_EQ(k["device_id"], "dev-1");
  EXPECT_EQ(k["name"], "laptop");
  EXPECT_EQ(k["status"], "active");
  EXPECT_EQ(k["last_used_at"], "");
  // The list returns the key exactly as the enrolment did, with last_used_at still empty.
  EXPECT_EQ(client_->Get(base + "/devices", bearer).Json(), json({{"devices", {k}}}));

  // A registry request signed with the key marks it used.
  ASSERT_EQ(call(bhttp::verb::get, kServers).status, 200);
  // call signs with key_, the key enrolled above, and that is how the server finds the entry to
  // mark.
  EXPECT_NE(server_->Devices().DeviceKeys()[0].last_used_at, "");

  std::string id = k["id"];
  EXPECT_EQ(client_->Send(bhttp::verb::delete_, base + "/devices/" + id, "", {}).status, 401);
  EXPECT_EQ(client_->Send(bhttp::verb::delete_, base + "/devices/" + id, "", bearer).status, 204);
  // Revoking twice is not repeated silently: the second attempt no longer finds the key.
  EXPECT_EQ(client_->Send(bhttp::verb::delete_, base + "/devices/" + id, "", bearer).status, 404);
  EXPECT_EQ(client_->Get(base + "/devices", bearer).Json(), json({{"devices", json::array()}}));
  // The API hides a revoked key, but the service keeps it, so a test can still see what became of
  // it.
  EXPECT_EQ(server_->Devices().DeviceKeys()[0].status, "revoked");

  // An id with a slash in it. Sent as %2F it has to stay one path segment and be decoded only
  // after the route is matched.
  server_->Devices().SeedDeviceKey({.id = "a/b", .device_id = "dev-2"});
  EXPECT_EQ(client_->Send(bhttp::verb::delete_, base + "/devices/a%2Fb", "", bearer).status, 204);
}

}  // namespace
}  // namespace orvane::orgserver
