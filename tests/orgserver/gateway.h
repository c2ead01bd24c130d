// The organisation's MCP gateway: each MCP server of the registry at
// /<name>/mcp (the name one path segment, percent-escapes resolved), speaking
// MCP's streamable HTTP transport. Every request needs a current access
// token of this organisation, its X-Organization-Id and a device proof of its
// own URL, a person's and an agent's alike; a server the registry does not
// list answers 404, one closed to the caller 403.
//
// POST carries one JSON-RPC message or a batch: notifications and responses
// alone get 202; requests (initialize, ping, tools/list, tools/call,
// logging/setLevel) get one JSON reply, except that a POST whose Accept takes
// only text/event-stream gets the steered event stream below ending with the
// reply, and a tools/call whose Accept takes both gets a stream of the reply
// alone. initialize answers with the client's protocol revision when it is
// one of kProtocolVersions, else the newest, and opens a session
// (Mcp-Session-Id); a request naming a session that is not open for that
// server gets 404, one without a session is served on its own. GET opens the
// steered stream of notifications; DELETE ends the session it names. Tests
// steer it through the methods below, each thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/orgserver/devices.h"
#include "tests/orgserver/http_server.h"
#include "tests/orgserver/identity.h"
#include "tests/orgserver/proof.h"
#include "tests/orgserver/registry.h"

namespace orvane::orgserver {

// The protocol revisions the gateway speaks, oldest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-03-26", "2025-06-18", "2025-11-25"};

// What the steered event stream sends: `events` events, the first with the
// headers and each further one `interval` after the one before. Event i is
// the line `data: ` with the notification
// {"jsonrpc":"2.0","method":"notifications/message","params":{"data":
// {"index":i,"sentAtMs":T,"server":"<server>"},"level":"info","logger":
// "<server>"}} and a blank line, T the milliseconds since the epoch as it was
// written; a POST's reply follows the last one as one more event. A paced
// stream's event i > 0 waits, besides, for ReleaseEvent(i): a test that
// releases the next event only once the last one reached it knows that no
// event was held back on the way.
struct StreamShape {
  int events = 3;
  std::chrono::milliseconds interval{500};
  bool paced = false;
};

class GatewayService {
 public:
  // base_url: the server's scheme://host:port, which proofs' htu name. The
  // identity service names the tokens' principals; the device service learns
  // when an enrolled key signed a proof; the registry names the servers, their
  // tools and who may use them. All three must outlive this service.
  GatewayService(std::string base_url, const IdentityService& identity, DeviceService& devices,
                 const RegistryService& registry);

  // Adds the routes of the MCP endpoints: every path that no other route
  // names.
  void AddRoutes(Router& router);

  // The streams opened from now on.
  void SetStream(StreamShape shape);
  // Lets event `index` of the paced streams go out once due, in the streams
  // open and those opened later, until the next SetStream.
  void ReleaseEvent(int index);
  // Streams opened from now on close their connection after that many
  // events, unfinished; a negative count ends that.
  void DropStreamsAfter(int events);
  // The next n requests (n < 0: all from now on) are answered 401 with
  // {"message":message}, whatever they carry; their proofs are checked and
  // recorded all the same. n == 0 ends an earlier choice.
  void RefuseNext(int n, std::string message);

  // Whether the checks made from now on are kept for the three below (the
  // default); a benchmark turns it off so that memory stays flat.
  void RecordProofChecks(bool on);

  // Streams that have begun and not ended yet.
  int OpenStreams() const;
  // Every device proof checked, in order: the refused with the reason, the
  // accepted with their key's thumbprint.
  std::vector<ProofCheck> ProofChecks() const;
  // How many requests carried a proof that passed.
  size_t ValidProofs() const;
  // The thumbprint of the key of the last proof that passed; "" before one.
  std::string LastProofKey() const;
  // Sessions that initialize opened and nothing ended yet.
  size_t OpenSessions() const;

 private:
  struct Session {
    std::string server;
    std::string protocol_version;
  };

  Response serve(const Request& r);
  Response post(const Request& r, const McpServer& server);
  // The reply to one request; nullopt for a notification or a response.
  std::optional<nlohmann::json> answer(const nlohmann::json& message, const McpServer& server,
                                       std::string* session_id);
  // The steered stream of notifications, then `replies` as one event each.
  Response eventStream(const std::string& server, std::vector<std::string> replies, bool steered);
  std::shared_ptr<ReplyGate> eventGate(int index);

  const IdentityService& identity_;
  DeviceService& devices_;
  const RegistryService& registry_;
  ProofVerifier proofs_;

  mutable std::mutex mu_;
  StreamShape shape_;
  std::map<int, std::shared_ptr<ReplyGate>> event_gates_;  // of the paced streams, by index
  int drop_after_ = -1;
  int refuse_left_ = 0;
  std::string refuse_message_;
  int open_streams_ = 0;
  std::vector<ProofCheck> proof_checks_;
  bool record_checks_ = true;
  std::map<std::string, Session, std::less<>> sessions_;  // by Mcp-Session-Id
};

}  // namespace orvane::orgserver
