// The organisation's MCP gateway: streamable HTTP under /mcp/<server>, any
// method. Every request needs a current access token of this organisation,
// its X-Organization-Id and a device proof of its own URL, a person's and an
// agent's alike. A JSON-RPC POST that accepts only application/json gets one
// JSON reply; a GET, or a POST that accepts only text/event-stream, gets a
// stream of server-sent events. Tests steer it through the methods below,
// each thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/orgserver/devices.h"
#include "tests/orgserver/http_server.h"
#include "tests/orgserver/identity.h"
#include "tests/orgserver/proof.h"

namespace orvane::orgserver {

// What the event stream sends: `events` events, the first with the
// headers and each further one `interval` after the one before. Event i is
// the line `data: {"index":i,"sentAtMs":T,"server":"<server>"}` and a
// blank line, T the milliseconds since the epoch as it was written. A paced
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
  // when an enrolled key signed a proof. Both must outlive this service.
  GatewayService(std::string base_url, const IdentityService& identity, DeviceService& devices);

  // Adds the routes below base_path ("/mcp").
  void AddRoutes(Router& router, const std::string& base_path);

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

 private:
  Response serve(const Request& r, const std::string& base_path);
  Response eventStream(const std::string& server);
  std::shared_ptr<ReplyGate> eventGate(int index);

  const IdentityService& identity_;
  DeviceService& devices_;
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
};

}  // namespace orvane::orgserver
