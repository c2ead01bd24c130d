#include "tests/support/webdriver.h"

#include <utility>

#include "pkg/httpclient/httpclient.h"

namespace orvane::testutil {

namespace {

// What a request may take beyond the script it runs: the driver's own work.
constexpr std::chrono::seconds kRequestOverScript{30};

}  // namespace

WebDriver::WebDriver(uint16_t port)
    : base_("http://127.0.0.1:" + std::to_string(port)), request_limit_(kPatience + kRequestOverScript) {}

errors::Result<void> WebDriver::Open(const std::string& program, std::chrono::milliseconds script_limit) {
  const bool ready = WaitUntil([&] {
    http::Request r;
    r.url = base_ + "/status";
    r.timeout = std::chrono::seconds(5);
    auto reply = http::DefaultTransport()->RoundTrip(r);
    return reply && reply->status == 200;
  });
  if (!ready) return errors::Fail("WebKitWebDriver does not answer its status at " + base_);
  request_limit_ = script_limit + kRequestOverScript;
  const nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", program}, {"args", nlohmann::json::array({"--automation"})}}}}}}}};
  nlohmann::json created = Request("POST", "/session", caps);
  if (!created.is_object() || !created.contains("sessionId") || !created["sessionId"].is_string())
    return errors::Fail("no WebDriver session: " + created.dump());
  session_ = created["sessionId"].get<std::string>();
  SessionRequest("POST", "/timeouts", {{"script", script_limit.count()}});
  return {};
}

void WebDriver::Close() {
  if (session_.empty()) return;
  SessionRequest("DELETE", "");
  session_.clear();
}

nlohmann::json WebDriver::Request(const std::string& method, const std::string& path, const nlohmann::json& body) {
  http::Request r;
  r.method = method;
  r.url = base_ + path;
  r.timeout = request_limit_;
  if (!body.is_null()) {
    r.body = body.dump();
    r.SetHeader("Content-Type", "application/json");
  }
  auto reply = http::DefaultTransport()->RoundTrip(r);
  if (!reply) return nlohmann::json{{"error", reply.error().Message()}};
  nlohmann::json parsed = nlohmann::json::parse(reply->body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("value")) return nlohmann::json{{"error", reply->body}};
  return std::move(parsed["value"]);
}

nlohmann::json WebDriver::SessionRequest(const std::string& method, const std::string& path,
                                         const nlohmann::json& body) {
  return Request(method, "/session/" + session_ + path, body);
}

nlohmann::json WebDriver::Script(const std::string& body, const nlohmann::json& args) {
  return SessionRequest("POST", "/execute/async", {{"script", body}, {"args", args}});
}

}  // namespace orvane::testutil
