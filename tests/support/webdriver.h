// A client of a WebDriver server on 127.0.0.1 (WebKit's WebKitWebDriver):
// the session that starts a program under automation, and the protocol's
// requests, for the tests and the benchmarks alike. No test framework.
//
// One thread at a time uses an object.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "tests/support/shared.h"

namespace orvane::testutil {

class WebDriver {
 public:
  // The driver listening on the port; nothing is sent yet.
  explicit WebDriver(uint16_t port);
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Waits (kPatience) until the driver answers its status, then opens a
  // session whose browser is `program` run with --automation, in which a
  // script may run for `script_limit`. Fails with what the driver answered.
  errors::Result<void> Open(const std::string& program, std::chrono::milliseconds script_limit = kPatience);
  // Ends the session, if one is open.
  void Close();

  // One request: the reply's "value", or {"error": text} when it failed or
  // the reply holds no value. `path` is from the server's root.
  nlohmann::json Request(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  // The same, `path` under the session: "/element" is
  // "/session/ID/element".
  nlohmann::json SessionRequest(const std::string& method, const std::string& path,
                                const nlohmann::json& body = nullptr);
  // Runs the script as an async function body of the page, `args` as
  // arguments[0..] and the callback last: the value it was called with.
  nlohmann::json Script(const std::string& body, const nlohmann::json& args = nlohmann::json::array());

 private:
  std::string base_, session_;
  std::chrono::milliseconds request_limit_;
};

}  // namespace orvane::testutil
