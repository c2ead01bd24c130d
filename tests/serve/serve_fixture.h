// End-to-end tests of `quillet serve`: the real program, started signed in
// (or not) against the local organisation, and a plain HTTP client that
// talks to it as an AI tool would.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/process/process.h"
#include "tests/support/testutil.h"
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

// The address 127.0.0.1:port, for a socket of one's own.
sockaddr_in Loopback(uint16_t port);

// One request over a connection of its own to 127.0.0.1:port. Host is
// "127.0.0.1:port" unless `headers` holds one; Content-Length is set for a
// body. Waits up to `limit` for the whole reply.
HttpReply Exchange(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                   const HeaderList& headers = {}, std::chrono::milliseconds limit = testutil::kPatience);

// A GET to 127.0.0.1:port that asks for an event stream, as a tool opens one,
// read by a thread of its own until the connection ends. Any thread may call
// its methods.
class EventStream {
 public:
  // Connects and sends the request (Host "127.0.0.1:port", Accept
  // text/event-stream, then `headers`); a failure to connect ends the stream
  // at once.
  EventStream(uint16_t port, const std::string& target, const HeaderList& headers = {});
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();  // Close

  // Every byte received so far, the reply's head included.
  std::string Received() const;
  // Waits until done(received) holds, kPatience has passed or the
  // connection ended; returns done's last answer.
  bool WaitReceived(const std::function<bool(std::string_view)>& done) const;
  // Waits until the connection ended (closed by the peer or failed); false
  // when kPatience passed first.
  bool WaitEnded() const;
  // Drops the connection, as a tool that goes away.
  void Close();
  // Drops it with a reset, as a tool that is killed or crashes.
  void Reset();

 private:
  int fd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string received_;
  bool ended_ = false;
  std::once_flag closed_;
  std::thread reader_;
};

using testutil::FreePort;
using testutil::kPatience;

class ServeTest : public OrgTest {
 protected:
  // OrgTest's, with the MCP server "github" in the registry.
  void SetUp() override;
  // Starts `quillet serve --port <port_>` with the extra arguments; null
  // (and a failed test) when it cannot start.
  std::unique_ptr<process::Child> StartServe(const std::vector<std::string>& extra = {});
  // Waits until the child logged that it listens and /health answers 200.
  ::testing::AssertionResult WaitListening(const process::Child& serve);
  // The same for a serve listening on `port`.
  ::testing::AssertionResult WaitListeningOn(const process::Child& serve, uint16_t port);
  // A JSON-RPC call of `method` to the MCP server through the proxy, as a
  // tool sends it, asking for a JSON reply.
  HttpReply Call(const std::string& server, const std::string& method = "tools/list",
                 const HeaderList& extra_headers = {});

  // serve started and listening; null (and a failed test) otherwise.
  std::unique_ptr<process::Child> Serving(const std::vector<std::string>& extra = {});
  // A terminate signal ends serve as a user's would: "proxy stopped" and
  // status 0, after any lines its loops printed.
  static void ExpectCleanStop(process::Child& serve);

  // serve's log lines with that message in what it wrote so far, and the
  // same once the n-th has appeared or kPatience has passed.
  static std::vector<nlohmann::json> LogLines(std::string_view err, std::string_view message);
  static std::vector<nlohmann::json> WaitForLog(const process::Child& serve, std::string_view message, size_t n = 1);

  uint16_t port_ = FreePort();
};

}  // namespace orvane::testing
