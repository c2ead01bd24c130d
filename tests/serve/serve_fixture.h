// End-to-end tests of `quillet serve`: the real program, started signed in
// (or not) against the local organisation, and a plain HTTP client that
// talks to it as an AI tool would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/process/process.h"
#include "tests/harness/org.h"

namespace orvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What came back from one exchange; status 0 when none came.
struct HttpReply {
  int status = 0;
  HeaderList headers;
  std::string body;
  std::string error;  // why no reply came

  std::optional<std::string> Header(std::string_view name) const;
};

// One request over a connection of its own to 127.0.0.1:port. Host is
// "127.0.0.1:port" unless `headers` holds one; Content-Length is set for a
// body. Waits up to `limit` for the whole reply.
HttpReply Exchange(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                   const HeaderList& headers = {}, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A loopback port nothing listened on a moment ago.
uint16_t FreePort();

class ServeTest : public OrgTest {
 protected:
  // Starts `quillet serve --port <port_>` with the extra arguments; null
  // (and a failed test) when it cannot start.
  std::unique_ptr<process::Child> StartServe(const std::vector<std::string>& extra = {});
  // Waits until the child logged that it listens and /health answers 200.
  ::testing::AssertionResult WaitListening(const process::Child& serve,
                                           std::chrono::milliseconds limit = std::chrono::seconds(15));
  // A JSON-RPC call of `method` to the MCP server through the proxy, as a
  // tool sends it, asking for a JSON reply.
  HttpReply Call(const std::string& server, const std::string& method = "tools/list",
                 const HeaderList& extra_headers = {});

  uint16_t port_ = FreePort();
};

}  // namespace orvane::testing
