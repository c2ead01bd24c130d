// The organisation's identity service: device sign-in, token refresh with
// rotation, agent credentials and single-use dashboard links, under the
// platform base path. Tests steer it through the methods below; every method
// is thread-safe and may be called while quillet talks to the server.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/orgserver/crypto.h"
#include "tests/orgserver/http_server.h"

namespace orvane::orgserver {

// The person a device code signs in, as the token reply and the access
// token's claims name them.
struct Person {
  std::string user_email = "ada@example.com";
  std::string user_id = "user-ada";
  std::string org_id = "org-example";
  std::string org_name = "Example Org";  // may be empty
  std::string role = "admin";
  int expires_in = 3600;  // seconds, of each access token issued to this person
};

struct Agent {
  std::string client_id{};
  std::string client_secret{};
  std::string agent_id{};
  std::string org_id{};  // empty: the token carries no organizations claim
  int expires_in = 3600;
};

enum class DeviceCodeState {
  kPending,   // neither approved nor refused yet
  kApproved,  // the next poll gets the tokens
  kRedeemed,  // a poll got the tokens; the code is spent
  kDenied,
  kExpired,   // by Expire, or its expires_in has passed
};

struct DeviceCode {
  std::string device_code;
  std::string user_code;
  DeviceCodeState state = DeviceCodeState::kPending;
  int polls = 0;
  // What the last poll sent; empty when it left the key out.
  std::string device_id;
  std::string device_name;
  std::string device_public_key_jwk;
};

// A person's tokens, as a poll or a refresh issued them.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// How one refresh is answered instead of a plain rotation.
struct RefreshReply {
  // Anything but 200 refuses the refresh: nothing rotates and the body (or,
  // when empty, {"error":"invalid_grant"}, {"error":"server_error"} for 5xx)
  // goes out with this status.
  int status = 200;
  std::string body{};
  // A 200 whose refresh_token is empty; the rotation still happens, as when
  // something between the two sides stripped the reply.
  bool empty_refresh_token = false;
  bool omit_org_id = false;    // a 200 without the org_id and org_name keys
  bool omit_org_name = false;  // a 200 without the org_name key
  std::chrono::milliseconds delay{0};
};

enum class TokenState {
  kUnknown,  // never issued here
  kCurrent,  // the latest of its sign-in and, for an access token, not expired
  kExpired,  // an access token still the latest of its sign-in, past its exp
  kRetired,  // replaced by a rotation or a new agent exchange
};

// Who a current access token speaks for.
struct Principal {
  std::string subject;   // its sub: the person's user id or the agent's id
  std::string org_id;    // its organisation; empty when it names none
  std::string agent_id;  // empty for a person
  std::string email;     // a person's e-mail; empty for an agent
};

class IdentityService {
 public:
  // base_url: the server's own scheme://host:port, for the verification and
  // redeem links; the signer must outlive the service.
  IdentityService(std::string base_url, const TokenSigner& signer);

  // Adds the routes under base_path ("/api"), and the verification page at
  // /device, which approves the user_code in its query as the default Person.
  void AddRoutes(Router& router, const std::string& base_path);

  // Device codes: the expires_in and interval of the codes issued from now
  // on (defaults 900 and 5). With enforce_interval, a poll sooner than the
  // code's interval after the previous one (or after its issue) answers
  // slow_down; every slow_down adds 5 s to that code's interval.
  void SetDeviceTiming(int expires_in, int interval);
  void SetEnforceInterval(bool on);
  // With a person, every code issued from now on is approved as them when
  // issued, so that its first poll signs them in, and the verification page
  // approves as them; nullopt (the default) leaves codes pending and the page
  // approving as the default Person.
  void SetSelfApproval(std::optional<Person> who);
  // Every code issued, oldest first, with its state as of now.
  std::vector<DeviceCode> DeviceCodes() const;
  // The code with that device code or user code.
  std::optional<DeviceCode> FindDeviceCode(std::string_view code) const;
  // By device code or user code, on a pending or approved code (Approve
  // again replaces the person); false for any other or no code.
  bool Approve(std::string_view code, const Person& who = {});
  bool Deny(std::string_view code);
  bool Expire(std::string_view code);
  // The next poll of that code answers slow_down; false when unknown.
  bool SlowDown(std::string_view code);
  // The poll that redeems that code answers 200 without the token keys, as
  // when something between the two sides stripped the reply; false when
  // unknown.
  bool StripTokens(std::string_view code);

  // A sign-in as if a device code had been approved and polled, for tests
  // that start signed in.
  TokenPair SignIn(const Person& who = {});

  // Ends every sign-in of that subject (a person's user id), as an
  // administrator who revokes their sessions: their access tokens stop
  // being current and their refresh tokens are refused. Returns how many
  // sign-ins it ended.
  int RevokeSignIns(std::string_view subject);

  // The next refreshes, one reply each, in order; once they are used up,
  // refreshes rotate plainly again.
  void QueueRefreshReply(const RefreshReply& reply);

  // Registers (or replaces, by client id) an agent credential.
  void RegisterAgent(const Agent& agent);

  // The reply of every session exchange from now on; without a call, 201
  // with a fresh code, its redeem_url and an expires_at 60 s ahead.
  void SetExchangeReply(int status, std::string body);

  TokenState AccessTokenState(std::string_view token) const;
  // The principal of a current access token; nullopt for any other token.
  std::optional<Principal> CurrentPrincipal(std::string_view token) const;
  // The same for the token of a request's "Authorization: Bearer <token>";
  // nullopt without one.
  std::optional<Principal> BearerPrincipal(const Request& r) const;
  TokenState RefreshTokenState(std::string_view token) const;

 private:
  struct Code {
    DeviceCode view;
    std::chrono::steady_clock::time_point expires;
    std::chrono::steady_clock::time_point last_poll;  // or the issue
    std::chrono::seconds interval;
    bool slow_down_next = false;
    bool strip_tokens = false;
    Person who;
  };
  struct Issued {
    std::chrono::system_clock::time_point exp;
    bool retired = false;
    Principal who;
  };

  Response device(const Request& r);
  Response poll(const Request& r);
  Response refresh(const Request& r);
  Response agentCredentials(const Request& r);
  Response sessionExchange(const Request& r);
  Response verificationPage(const Request& r);

  // Moves a pending or approved code to `to` (taking who, when given).
  bool setOpenState(std::string_view code, DeviceCodeState to, const Person* who);

  // Each needs mu_ held.
  Code* findLocked(std::string_view code);
  void settleLocked(Code& c) const;
  std::string issueAccessLocked(nlohmann::json claims, const Principal& who, int expires_in);
  TokenPair signInLocked(const Person& who);
  nlohmann::json tokenReplyLocked(const TokenPair& tokens, const Person& who) const;

  const std::string base_url_;
  const TokenSigner& signer_;

  mutable std::mutex mu_;
  int code_expires_in_ = 900;
  int code_interval_ = 5;
  bool enforce_interval_ = false;
  std::optional<Person> self_approval_;
  std::vector<Code> codes_;
  std::map<std::string, Issued, std::less<>> access_;
  std::map<std::string, bool, std::less<>> refresh_retired_;
  // A current refresh token → its person and the access token issued with it.
  std::map<std::string, std::pair<Person, std::string>, std::less<>> sign_ins_;
  std::deque<RefreshReply> refresh_replies_;
  std::map<std::string, Agent, std::less<>> agents_;
  std::map<std::string, std::string, std::less<>> agent_access_;  // client id → latest token
  std::optional<std::pair<int, std::string>> exchange_reply_;
};

}  // namespace orvane::orgserver
