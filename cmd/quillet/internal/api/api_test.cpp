/*
 * Runs Client against a scripted transport and an in-memory keyring, so no network or system key
 * store is involved. A test queues replies, calls an operation, then checks both the typed result
 * and the requests that were recorded. Replies are used up in the order queued, and clients made
 * in one test share one transport, so the order of Answer and Refuse calls must match the order of
 * requests. Most tests use agent credentials, which keep the device key out of the way; person
 * credentials bring signing in.
 */
#include "cmd/quillet/internal/api/api.h"

#include <deque>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quillet/internal/api/endpoints.h"
#include "pkg/deviceproof/deviceproof.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/keyring/fake_keyring.h"
#include "tests/support/testutil.h"

namespace quillet::api {
namespace {

using orvane::errors::Error;
using orvane::errors::Result;
using orvane::http::Request;
using orvane::http::Response;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Records every request and answers from a queue (200 "{}" once it is empty).
class FakeTransport : public orvane::http::Transport {
 public:
  void Answer(int status, std::string body = "{}") { answers_.push_back(Response{status, {}, std::move(body)}); }
  // Queues a failure of the transport itself, where no response exists, as opposed to a response
  // with an error status.
  void Refuse(std::string message) { answers_.push_back(orvane::errors::Fail(std::move(message))); }

  // Records a copy before choosing the answer, so a refused request is counted as well.
  Result<Response> RoundTrip(Request& request) override {
    requests.push_back(request);
    // Lets a test that cares about the request alone leave the queue empty.
    if (answers_.empty()) return Response{200, {}, "{}"};
    // Moved out before pop_front, which destroys the element.
    Result<Response> next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }

  std::vector<Request> requests;

 private:
  std::deque<Result<Response>> answers_;
};

// The client_id stays empty, and that is what makes Client sign registry requests.
auth::Credentials person() {
  auth::Credentials c;
  c.access_token = "tok";
  c.org_id = "org1";
  return c;
}

// The same login with a client_id, which makes Client skip the signing and leave the keyring
// alone.
auth::Credentials agent() {
  auth::Credentials c = person();
  c.client_id = "agent-client";
  return c;
}

// Only whether the operation succeeded, and its error.
template <class T>
Result<void> status(const Result<T>& r) {
  // Dropping the value gives operations with different result types one signature, so they fit in
  // the same table of std::function.
  if (!r) return orvane::errors::Fail(r.error());
  return {};
}

// A failure to marshal comes back as text, so the comparison in the test fails with the reason
// shown.
template <class T>
std::string compact(const T& v) {
  auto text = orvane::json::Marshal(v, orvane::json::Style::kCompact);
  return text ? *text : "marshal failed: " + text.error().Message();
}

// A home of its own, an in-memory keyring as the default, no address
// variables, and a client over a fake transport.
class ApiTest : public orvane::testutil::TempHome {
 protected:
  ApiTest() : TempHome("api-test") {}
  void SetUp() override {
    TempHome::SetUp();
    // A registry address from the surrounding shell would outrank the test gateway and change the
    // expected URLs.
    SetEnv("QUILLET_REGISTRY_URL", nullptr);
    SetEnv("QUILLET_PLATFORM_URL", nullptr);
  }

  // Clients made here share transport_, so their requests land in one list and draw on one queue
  // of replies.
  Client client(const auth::Credentials& creds) {
    return Client("https://gw.test", "https://pf.test", creds, transport_);
  }
  // Expects exactly one recorded request. The reference points into the transport's vector, so it
  // holds until another request is sent or the list is cleared.
  const Request& only() {
    EXPECT_EQ(transport_->requests.size(), 1u);
    return transport_->requests.back();
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  orvane::keyring::FakeKeyring keyring_{std::chrono::milliseconds(50)};
  // Declared after keyring_ so that it is destroyed first: the default keyring must not outlive
  // the object it refers to.
  orvane::keyring::ScopedDefault scoped_{keyring_};
};

// The rows cover the order of preference: no variables set, both variables in use, and an empty
// registry variable, which counts as unset, together with a platform argument that outranks its
// variable.
TEST_F(ApiTest, BaseAddresses) {
  struct Case {
    const char* gateway;
    const char* platform;
    const char* registry_env;
    const char* platform_env;
    const char* registry_url;
    const char* platform_url;
  } cases[] = {
      {"https://gw.test//", "", nullptr, nullptr, "https://gw.test/registry", kDefaultPlatformURL},
      {"https://gw.test", "", "https://reg.test/api/", "https://pf-env.test/", "https://reg.test/api",
       "https://pf-env.test"},
      {"https://gw.test/", "https://pf.test/v/", "", "https://pf-env.test", "https://gw.test/registry",
       "https://pf.test/v"},
  };
  for (const auto& c : cases) {
    // Both variables are set anew for each row, with null for absent, so that no row inherits the
    // values of the one before.
    SetEnv("QUILLET_REGISTRY_URL", c.registry_env);
    SetEnv("QUILLET_PLATFORM_URL", c.platform_env);
    Client cl(c.gateway, c.platform, person(), transport_);
    EXPECT_EQ(cl.RegistryURL(), c.registry_url) << c.gateway;
    EXPECT_EQ(cl.PlatformURL(), c.platform_url) << c.gateway;
  }
  // Building a client must not contact either service.
  EXPECT_TRUE(transport_->requests.empty());
}

// The calls are all GETs by an agent. The rows pin the exact URL, including the filters that are
// left out when empty, the default grouping and the escaping of query values.
TEST_F(ApiTest, RegistryRequestsCarryTokenOrganisationAndTimeOut) {
  struct Case {
    std::function<Result<void>(Client&)> call;
    const char* url;
  } cases[] = {
      {[](Client& c) { return status(c.ListFleet("mcp_server", "all")); },
       "https://gw.test/registry/audit/inventory?limit=200&itemType=mcp_server&status=all"},
      {[](Client& c) { return status(c.ListFleet("", "")); }, "https://gw.test/registry/audit/inventory?limit=200"},
      {[](Client& c) { return status(c.ListFleet("", "a&b=c")); },
       "https://gw.test/registry/audit/inventory?limit=200&status=a%26b%3Dc"},
      {[](Client& c) { return status(c.GetUsageBreakdown("")); },
       "https://gw.test/registry/usage/breakdown?groupBy=server"},
      {[](Client& c) { return status(c.GetUsageBreakdown("tool name/x")); },
       "https://gw.test/registry/usage/breakdown?groupBy=tool+name%2Fx"},
      {[](Client& c) { return status(c.ListServers()); }, "https://gw.test/registry/servers"},
      {[](Client& c) { return status(c.MyServers()); }, "https://gw.test/registry/me/servers"},
  };
  for (const auto& c : cases) {
    // Needed because only() expects a single request and the transport is shared by all rows.
    transport_->requests.clear();
    // One body serves all rows: the server lists need a "servers" member, and the other replies
    // parse without their own fields.
    transport_->Answer(200, R"({"servers":[]})");
    Client cl = client(agent());
    EXPECT_TRUE(c.call(cl)) << c.url;
    const Request& r = only();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.GetHeader("Authorization"), "Bearer tok");
    EXPECT_EQ(r.GetHeader("X-Organization-Id"), "org1");
    // A request without a body must not claim a content type.
    EXPECT_EQ(r.GetHeader("Content-Type"), std::nullopt);
    EXPECT_EQ(r.GetHeader(orvane::deviceproof::kHeaderName), std::nullopt) << "an agent sends no proof";
    EXPECT_EQ(r.timeout, std::chrono::milliseconds(30000));
  }
}

// Each registry operation against each kind of failure.
TEST_F(ApiTest, RegistryFailures) {
  // name is the prefix of status and transport errors, parse the prefix of errors from a 200 reply
  // that cannot be read. They are kept apart because the second cannot be derived from the first.
  struct Op {
    const char* name;  // the context of its messages
    const char* parse;
    std::function<Result<void>(Client&)> call;
  } ops[] = {
      {"list servers", "parse servers response", [](Client& c) { return status(c.ListServers()); }},
      {"list my servers", "parse my servers", [](Client& c) { return status(c.MyServers()); }},
      {"report inventory", "parse inventory response",
       [](Client& c) { return status(c.ReportInventory("d", "h", {})); }},
      {"list fleet", "parse fleet response", [](Client& c) { return status(c.ListFleet("", "")); }},
      {"get usage breakdown", "parse usage breakdown",
       [](Client& c) { return status(c.GetUsageBreakdown("")); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // An agent needs no device key, so the failures below come from the reply and not from
    // signing.
    Client cl = client(agent());

    // The 401 message stands without the operation's name, since registryReply returns it as it
    // is.
    transport_->Answer(401);
    auto r = op.call(cl);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kUnauthorized));
    EXPECT_EQ(r.error().Message(), "unauthorized — run 'quillet login' to re-authenticate");

    // 503 takes the ordinary path in all five operations; a 404 would send MyServers to its
    // fallback and use a second reply.
    transport_->Answer(503);
    r = op.call(cl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string(op.name) + " failed with status 503");

    // Two contexts stack up here: registry() adds "execute request" and the operation puts its own
    // name in front.
    transport_->Refuse("connection refused");
    r = op.call(cl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string(op.name) + ": execute request: connection refused");

    // The bodies are broken in turn as text that is not JSON, an array in place of an object,
    // members of the wrong type, and wrong types deeper down. The last one is written as two
    // literals that join into a single object, with a bad member for each operation.
    for (const char* body : {"not json", "[]", R"({"servers":{},"items":3,"received":[]})", R"({"servers":[{"id":7,"server":{"id":7}}],"total":"x",)"
                             R"("items":[{"id":1}],"received":"x","groupBy":1})"}) {
      transport_->Answer(200, body);
      r = op.call(cl);
      ASSERT_FALSE(r) << body;
      EXPECT_THAT(r.error().Message(), StartsWith(std::string(op.parse) + ": ")) << body;
    }

    // The same agent without an organisation, made on the spot by a lambda that is called at once.
    Client lost = client([] {
      auto c = agent();
      c.org_id.clear();
      return c;
    }());
    // Earlier cases have left requests in the list, so the check compares counts and does not
    // expect an empty list.
    size_t sent = transport_->requests.size();
    r = op.call(lost);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kNoOrganization));
    // Unlike the 401, this error arises inside registry(), so the operation's name comes before
    // it.
    EXPECT_EQ(r.error().Message(), std::string(op.name) +
                                       ": your login has no Orvane organization — finish setup at " + kDashboardURL +
                                       ", then run 'quillet login' again");
    EXPECT_EQ(transport_->requests.size(), sent) << "nothing is sent without an organisation";
  }
}

// Covers the per-user reply, in which a server and its access flag sit side by side and are merged
// into one Server.
TEST_F(ApiTest, MyServersAndUsableServers) {
  Client cl = client(agent());
  // Holds a member the client does not know, "extra", which must be ignored, and a server with
  // nothing but an id.
  transport_->Answer(200, R"({"servers":[
      {"server":{"id":"a","name":"alpha","tools":[{"name":"t1"}],"toolCount":1,"extra":true},"access":true},
      {"server":{"id":"b"},"access":false},
      {"server":{"id":"c"},"access":true}]})");
  auto mine = cl.MyServers();
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_EQ(mine->size(), 3u);
  EXPECT_EQ(compact((*mine)[0]),
            R"({"id":"a","name":"alpha","displayName":"","description":"","serverType":"","status":"","endpoint":"",)"
            R"("tools":[{"name":"t1"}],"toolCount":1,"access":true})");
  // Missing texts are written as empty strings, while tools and toolCount are left out when the
  // reply had none. The access flag is written even when false.
  EXPECT_EQ(compact((*mine)[1]),
            R"({"id":"b","name":"","displayName":"","description":"","serverType":"","status":"","endpoint":"",)"
            R"("access":false})");

  // Server b has no "access" member. That counts as no access, so UsableServers keeps a and c, in
  // the order of the reply.
  transport_->Answer(200, R"({"servers":[{"server":{"id":"a"},"access":true},{"server":{"id":"b"}},)"
                          R"({"server":{"id":"c"},"access":true}]})");
  auto usable = cl.UsableServers();
  ASSERT_TRUE(usable) << usable.error().Message();
  std::vector<std::string> ids;
  for (const auto& s : *usable) ids.push_back(s.id);
  EXPECT_THAT(ids, ElementsAre("a", "c"));

  // An empty list and a null one both mean no servers and print as "[]", not as null. A reply with
  // no "servers" member is a failure, as the next test shows.
  for (const char* empty : {R"({"servers":[]})", R"({"servers":null})"}) {
    transport_->Answer(200, empty);
    auto none = cl.MyServers();
    ASSERT_TRUE(none) << empty;
    EXPECT_EQ(orvane::json::Marshal(*none).value_or("?"), "[]") << empty;
  }
}

// A reply without a server list is not an empty one: nothing can be told
// from it.
TEST_F(ApiTest, AReplyWithoutAServerListFails) {
  // UsableServers gets its data from MyServers, so it shows the same error text.
  struct Case {
    std::function<Result<void>(Client&)> call;
    const char* error;
  } cases[] = {
      {[](Client& c) { return status(c.ListServers()); }, "parse servers response: no server list"},
      {[](Client& c) { return status(c.MyServers()); }, "parse my servers: no server list"},
      {[](Client& c) { return status(c.UsableServers()); }, "parse my servers: no server list"},
  };
  for (const auto& c : cases) {
    // None of these has a "servers" member; the other two hold members that belong to a reply of
    // another shape.
    for (const char* body : {"{}", R"({"total":0})", R"({"items":[]})"}) {
      transport_->Answer(200, body);
      Client cl = client(agent());
      auto r = c.call(cl);
      ASSERT_FALSE(r) << c.error << " " << body;
      EXPECT_EQ(r.error().Message(), c.error) << body;
    }
  }
}

// One server's bad text is mended where it stands (U+FFFD); the reply, and
// every other server in it, is read as sent.
TEST_F(ApiTest, BadTextInAReplyIsMendedInPlace) {
  // The number of U+FFFD marks is part of the contract: a sequence cut short, e2 82, gives one
  // mark, the overlong c0 af gives two, and the raw surrogate ed a0 80 gives three. A lone
  // surrogate escape gives one. In the first row the literal is split so that the hex escape does
  // not take in the b.
  struct Case {
    const char* written;  // the description as it stands in the reply
    const char* read;
  } cases[] = {
      {"a\xff" "b", "a\uFFFDb"},
      {"cut \xe2\x82", "cut \uFFFD"},
      {"\xc0\xaf overlong", "\uFFFD\uFFFD overlong"},
      {"raw \xed\xa0\x80 surrogate", "raw \uFFFD\uFFFD\uFFFD surrogate"},
      {"lone \\ud800 high", "lone \uFFFD high"},
      {"lone \\uDC00 low", "lone \uFFFD low"},
      {"\\ud800\\u0041 high then A", "\uFFFDA high then A"},
      {"\\ud800\\ud83d\\ude00 high then a pair", "\uFFFD\U0001F600 high then a pair"},
      {"at the end \\ud800", "at the end \uFFFD"},
      // Sound text stays as it is.
      {"pair \\ud83d\\ude00 and \xf0\x9f\x98\x80", "pair \U0001F600 and \U0001F600"},
      {"not an escape \\\\ud800", "not an escape \\ud800"},
      {"quote \\\" and \\n", "quote \" and \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    // The bad text sits in the middle one of three servers, so the neighbours on both sides show
    // whether the mending spreads.
    const std::string reply = std::string(R"({"servers":[{"id":"a","name":"alpha","description":"ok"},)") +
                              R"({"id":"b","name":"beta","description":")" + c.written + R"("},)" +
                              R"({"id":"c","name":"gamma","description":"ok"}],"total":3})";
    transport_->Answer(200, reply);
    Client cl = client(agent());
    auto servers = cl.ListServers();
    ASSERT_TRUE(servers) << servers.error().Message();
    ASSERT_EQ(servers->size(), 3u);
    EXPECT_EQ((*servers)[1].description, c.read);
    // The other members of the damaged server must come through as well.
    EXPECT_EQ((*servers)[1].name, "beta");
    EXPECT_EQ((*servers)[0].description, "ok");
    EXPECT_EQ((*servers)[2].description, "ok");
  }
  // A name too, and in the reply of /me/servers.
  transport_->Answer(200, "{\"servers\":[{\"server\":{\"id\":\"a\",\"name\":\"al\xffpha\"},\"access\":true}]}");
  Client cl = client(agent());
  auto mine = cl.MyServers();
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].name, "al\uFFFDpha");
}

// Each call here makes two requests, so replies are queued in pairs: the first for /me/servers,
// the second for /servers.
TEST_F(ApiTest, MyServersFallsBackToAllServersOn404) {
  Client cl = client(agent());
  transport_->Answer(404);
  transport_->Answer(200, R"({"servers":[{"id":"a"},{"id":"b"}],"total":2})");
  auto all = cl.MyServers();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  // The reply holds no access flags; the client has set them.
  EXPECT_TRUE((*all)[0].access && (*all)[1].access);
  ASSERT_EQ(transport_->requests.size(), 2u);
  EXPECT_EQ(transport_->requests[1].url, "https://gw.test/registry/servers");

  // When the fallback itself fails, its error is returned and the 404 is forgotten, so the user is
  // still told to log in again.
  transport_->Answer(404);
  transport_->Answer(401);
  auto denied = cl.MyServers();
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(kUnauthorized));

  // The message names "list servers", the operation that failed last, though MyServers was called.
  transport_->Answer(404);
  transport_->Answer(500);
  auto failed = cl.MyServers();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "list servers failed with status 500");
}

TEST_F(ApiTest, UsageConversion) {
  Client cl = client(agent());
  transport_->Answer(200, R"({"groupBy":"tool","items":[
      {"key":"read","keyId":"t1","invocations":3,"successCount":2,"deniedCount":1,"errorCount":0,"avgLatencyMs":12.5},
      {"key":"idle","keyId":"t2","invocations":0,"successCount":5},
      {"key":"odd","keyId":"t3","invocations":-1,"successCount":5}]})");
  auto usage = cl.GetUsageBreakdown("server");
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(usage->group_by, "tool") << "the registry's groupBy, not the one asked for";
  ASSERT_EQ(usage->items.size(), 3u);
  // An exact comparison works because the test uses the same order of operations. Multiplying
  // first, 200 / 3, would round to 66.66666666666667 and not to the 66.66666666666666 printed
  // below.
  EXPECT_EQ(usage->items[0].success_rate, 2.0 / 3 * 100) << "divided first";
  EXPECT_EQ(usage->items[1].success_rate, 0);
  EXPECT_EQ(usage->items[2].success_rate, 0);
  EXPECT_EQ(compact(*usage),
            R"({"groupBy":"tool","items":[{"id":"t1","name":"read","invocations":3,)"
            R"("successRate":66.66666666666666,"deniedCount":1,"errorCount":0,"avgLatencyMs":12.5},)"
            R"({"id":"t2","name":"idle","invocations":0,"successRate":0,"deniedCount":0,"errorCount":0,)"
            R"("avgLatencyMs":0},{"id":"t3","name":"odd","invocations":-1,"successRate":0,"deniedCount":0,)"
            R"("errorCount":0,"avgLatencyMs":0}]})");

  // Unlike a server list, missing usage items are accepted and print as an empty array.
  transport_->Answer(200, "{}");
  auto empty = cl.GetUsageBreakdown("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(compact(*empty), R"({"groupBy":"","items":[]})");
}

// Covers a reply without items, then one row with the optional members absent and one with them
// all present.
TEST_F(ApiTest, Fleet) {
  Client cl = client(agent());
  transport_->Answer(200, R"({"total":4})");
  auto none = cl.ListFleet("", "");
  ASSERT_TRUE(none);
  // Missing items stay unset, which a caller can tell from an empty list; the total is read
  // regardless.
  EXPECT_FALSE(none->items);
  EXPECT_EQ(none->total, 4);

  transport_->Answer(200, R"({"items":[
      {"id":"i1","userId":"u1","deviceId":"d1","client":"cursor","itemType":"mcp_server","name":"n",
       "managed":false,"enabled":true,"status":"active","firstSeenAt":"f","lastSeenAt":"l"},
      {"id":"i2","userId":"u2","userEmail":"e@x","deviceId":"d2","hostname":"h","client":"zed","itemType":"plugin",
       "name":"p","endpoint":"https://e","transport":"http","managed":true,"version":"1","detail":"dt",
       "enabled":false,"status":"removed","removedAt":"r","firstSeenAt":"f","lastSeenAt":"l"}],"total":2})");
  auto fleet = cl.ListFleet("", "");
  ASSERT_TRUE(fleet) << fleet.error().Message();
  EXPECT_EQ(fleet->total, 2);
  ASSERT_TRUE(fleet->items);
  ASSERT_EQ(fleet->items->size(), 2u);
  // Absent members such as userEmail and hostname are left out of the output, not written as empty
  // strings.
  EXPECT_EQ(compact((*fleet->items)[0]),
            R"({"id":"i1","userId":"u1","deviceId":"d1","client":"cursor","itemType":"mcp_server","name":"n",)"
            R"("managed":false,"enabled":true,"status":"active","firstSeenAt":"f","lastSeenAt":"l"})");
  // With all members present, the output has the same names and order as the reply, so the row
  // makes the round trip unchanged.
  EXPECT_EQ(compact((*fleet->items)[1]),
            R"({"id":"i2","userId":"u2","userEmail":"e@x","deviceId":"d2","hostname":"h","client":"zed",)"
            R"("itemType":"plugin","name":"p","endpoint":"https://e","transport":"http","managed":true,"version":"1",)"
            R"("detail":"dt","enabled":false,"status":"removed","removedAt":"r","firstSeenAt":"f","lastSeenAt":"l"})");
}

// Pins the exact bytes of the posted report, so a change in member order or in what is left out
// shows up here.
TEST_F(ApiTest, ReportInventory) {
  Client cl = client(agent());
  transport_->Answer(200, R"({"received":2,"removed":1})");
  // Filled by position, so the values must follow the order of the fields in InventoryItem:
  // client, type, name, endpoint, transport, managed, version, detail, enabled and installation
  // date.
  InventoryItem full{"claude-code", "plugin", "p<1>", "https://e", "stdio", true, "1.0", "d&", true, "2025-01-01"};
  // Sets three texts and leaves the rest at their defaults, to show which members the body then
  // omits.
  InventoryItem bare;
  bare.client = "cursor";
  bare.item_type = "mcp_server";
  bare.name = "s";
  auto result = cl.ReportInventory("dev1", "", {full, bare});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->received, 2);
  EXPECT_EQ(result->removed, 1);
  const Request& r = only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://gw.test/registry/audit/inventory");
  EXPECT_EQ(r.GetHeader("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"deviceId":"dev1","items":[{"client":"claude-code","itemType":"plugin","name":"p\u003c1\u003e",)"
            R"("endpoint":"https://e","transport":"stdio","managed":true,"version":"1.0","detail":"d\u0026",)"
            R"("enabled":true,"installedAt":"2025-01-01"},{"client":"cursor","itemType":"mcp_server","name":"s",)"
            R"("enabled":false}]})");
}

// Two requests through one client show both that each is signed and that the signer keeps the key
// after its first use.
TEST_F(ApiTest, APersonsRegistryRequestsCarryTheDeviceProof) {
  Client cl = client(person());
  transport_->Answer(200, R"({"servers":[]})");
  ASSERT_TRUE(cl.ListServers());
  // No reply is queued for this call, so it gets the transport's default 200 with an empty object,
  // which the inventory parser accepts.
  ASSERT_TRUE(cl.ReportInventory("d", "h", {}));
  ASSERT_EQ(transport_->requests.size(), 2u);
  for (const auto& r : transport_->requests) EXPECT_NE(r.GetHeader(orvane::deviceproof::kHeaderName), std::nullopt);
  EXPECT_TRUE(keyring_.Entry(deviceauth::kKeyringService, deviceauth::kKeyringUser)) << "the new key was stored";
  // The count covers both requests: the second is signed without going back to the keyring.
  EXPECT_EQ(keyring_.Calls(orvane::keyring::FakeKeyring::Call::kGet), 1) << "the key is loaded once";
}

TEST_F(ApiTest, APersonsRequestIsNotSentWithoutTheDeviceKey) {
  // A read that hangs stands for a key store that does not respond; the call must come back with
  // an error and not wait on it.
  keyring_.SetBehaviour(orvane::keyring::FakeKeyring::Call::kGet, orvane::keyring::FakeKeyring::Behaviour::kHang);
  Client cl = client(person());
  auto r = cl.MyServers();
  ASSERT_FALSE(r);
  // The signing error passes through registry() without the "execute request" context, since the
  // transport was not reached, and gains the operation's name.
  EXPECT_THAT(r.error().Message(), StartsWith("list my servers: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("device key store is unavailable"));
  EXPECT_TRUE(transport_->requests.empty());
}

// Goes through the five platform operations in one run and checks all the recorded requests
// together at the end.
TEST_F(ApiTest, PlatformRequests) {
  Client cl = client(person());  // a person's platform calls carry no proof either
  transport_->Answer(200, R"({"factor_id":"f1","secret":"s","qr_code":"q","uri":"otpauth://x"})");
  auto factor = cl.EnrollMFA();
  ASSERT_TRUE(factor) << factor.error().Message();
  EXPECT_EQ(factor->factor_id, "f1");
  EXPECT_EQ(factor->uri, "otpauth://x");

  transport_->Answer(200, R"({"challenge_id":"c1","expires_at":"soon"})");
  auto challenge = cl.ChallengeMFA("f1");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->challenge_id, "c1");

  // The platform accepts statuses below 400, so a 201 is a success here, where a registry
  // operation would fail on it.
  transport_->Answer(201, R"({"id":"k1","device_id":"d1","jkt":"j","name":"n","status":"active"})");
  const std::string jwk = R"({"kty":"EC","crv":"P-256","x":"X","y":"Y"})";
  // The code is empty on purpose: the body below must still hold it as "" and not drop the member.
  auto key = cl.EnrollDevice("d1", jwk, "c1", "", "laptop");
  ASSERT_TRUE(key) << key.error().Message();
  // Dates missing from the reply are written as empty strings, not left out.
  EXPECT_EQ(compact(*key),
            R"({"id":"k1","device_id":"d1","jkt":"j","name":"n","status":"active","last_used_at":"","created_at":""})");

  transport_->Answer(200, R"({"devices":[{"id":"k1"},{"id":"k2","created_at":"t"}]})");
  auto devices = cl.ListDevices();
  ASSERT_TRUE(devices);
  ASSERT_TRUE(devices->devices);
  ASSERT_EQ(devices->devices->size(), 2u);
  EXPECT_EQ((*devices->devices)[1].created_at, "t");

  // The queue is empty by now, so the default 200 answers. The id holds a slash, a space and a
  // semicolon to exercise the path escaping.
  ASSERT_TRUE(cl.RevokeDevice("a/b c;d"));

  const auto& rs = transport_->requests;
  ASSERT_EQ(rs.size(), 5u);
  // An empty body here stands for a request sent without one, and the loop then expects no
  // Content-Type either.
  struct Want { const char* method; const char* url; const char* body; } want[] = {
      {"POST", "https://pf.test/v1/identity/mfa/enroll", ""},
      {"POST", "https://pf.test/v1/identity/mfa/challenge", R"({"factor_id":"f1"})"},
      {"POST", "https://pf.test/v1/identity/devices",
       R"({"challenge_id":"c1","code":"","device_id":"d1","name":"laptop",)"
       R"("public_key_jwk":"{\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"X\",\"y\":\"Y\"}"})"},
      {"GET", "https://pf.test/v1/identity/devices", ""},
      {"DELETE", "https://pf.test/v1/identity/devices/a%2Fb%20c%3Bd", ""},
  };
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].method, want[i].method);
    EXPECT_EQ(rs[i].url, want[i].url);
    EXPECT_EQ(rs[i].body, want[i].body);
    EXPECT_EQ(rs[i].GetHeader("Authorization"), "Bearer tok");
    EXPECT_EQ(rs[i].GetHeader("Content-Type"),
              *want[i].body ? std::optional<std::string>("application/json") : std::nullopt);
    // The credentials do hold an organisation, but its header is meant for the registry and must
    // not reach the platform.
    EXPECT_EQ(rs[i].GetHeader("X-Organization-Id"), std::nullopt);
    EXPECT_EQ(rs[i].GetHeader(orvane::deviceproof::kHeaderName), std::nullopt);
    EXPECT_EQ(rs[i].timeout, std::chrono::milliseconds(30000));
  }
  // Platform calls are unsigned, so even for a person the device key is not loaded.
  EXPECT_EQ(keyring_.Calls(orvane::keyring::FakeKeyring::Call::kGet), 0);
}

// Shows where platform errors differ from those of the registry: no special kinds, no operation
// name in front, and the method and path in the status message.
TEST_F(ApiTest, PlatformFailures) {
  auth::Credentials creds = person();
  creds.org_id.clear();  // the platform calls need no organisation
  Client cl = client(creds);

  transport_->Answer(200, R"({"devices":[]})");
  auto devices = cl.ListDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  // An empty list is present but has no entries, in contrast to the reply without a list further
  // down.
  ASSERT_TRUE(devices->devices);
  EXPECT_TRUE(devices->devices->empty());
  transport_->Answer(200, R"({})");
  auto no_list = cl.ListDevices();
  ASSERT_TRUE(no_list) << no_list.error().Message();
  EXPECT_FALSE(no_list->devices);  // device list --json then prints null

  transport_->Answer(401);
  auto denied = cl.ListDevices();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "GET /v1/identity/devices failed with status 401");
  // The kind belongs to the registry's 401; code that tests for it will not match a platform
  // failure.
  EXPECT_FALSE(denied.error().Is(kUnauthorized));

  transport_->Answer(404);
  auto gone = cl.RevokeDevice("k/1");
  ASSERT_FALSE(gone);
  // The message shows the path as sent, with the slash of the id escaped as %2F.
  EXPECT_EQ(gone.error().Message(), "DELETE /v1/identity/devices/k%2F1 failed with status 404");

  // An empty body is not valid JSON, so this would fail if RevokeDevice tried to parse its reply.
  transport_->Answer(204, "");
  EXPECT_TRUE(cl.RevokeDevice("k1")) << "the reply of a revocation is not read";

  // A good status with an unreadable body fails in the parser, and the context says so.
  transport_->Answer(200, "oops");
  auto bad = cl.ChallengeMFA("f");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("decode response: "));

  transport_->Refuse("timed out");
  auto lost = cl.EnrollMFA();
  ASSERT_FALSE(lost);
  // The platform operations add no name of their own, so the transport's message has a single
  // prefix.
  EXPECT_EQ(lost.error().Message(), "execute request: timed out");
}

}  // namespace
}  // namespace quillet::api
