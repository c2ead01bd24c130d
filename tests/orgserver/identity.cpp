/*
 * Serves device sign-in, token refresh, agent credentials and session exchange from memory, and
 * lets tests read or steer the outcome. A device code is stored by device(), approved by a test,
 * the verification page or self-approval, and turned into tokens once by poll(). Both poll() and
 * refresh() issue through signInLocked(), which records the pair in the maps that the token state
 * queries read. One non-recursive mutex, mu_, guards all state that changes after construction.
 * Functions ending in Locked expect it held, while the public methods that touch that state take
 * it themselves, so code holding mu_ must not call them.
 */
#include "tests/orgserver/identity.h"

#include "pkg/timeutil/timeutil.h"

namespace orvane::orgserver {

namespace {

using json = nlohmann::json;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// The device grant's standard identifier; poll() compares it exactly and refuses any other
// grant_type.
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";


// XXXX-XXXX from letters that cannot be mistaken for each other or for digits.
std::string newUserCode() {
  // Twenty letters, so byte 47 gives index 47 % 20 = 7, which is K.
  static constexpr std::string_view kLetters = "BCDFGHJKLMNPQRSTVWXZ";
  std::string code;
  for (unsigned char b : RandomBytes(8)) {
    // True only before the fifth letter: adding the dash takes the size to 5 and it grows from
    // there, so the result is nine characters with a single dash.
    if (code.size() == 4) code.push_back('-');
    code.push_back(kLetters[b % kLetters.size()]);
  }
  return code;
}

// A template so that a const vector yields a const pointer and a mutable one a mutable pointer,
// and so that this free function need not name the private Code type. The pointer goes into the
// vector itself: a later push_back may move the elements, so use it only while mu_ stays held.
template <class Codes>
auto findIn(Codes& codes, std::string_view code) -> decltype(&codes.front()) {
  for (auto& c : codes)
    if (c.view.device_code == code || c.view.user_code == code) return &c;
  return nullptr;
}

}  // namespace

IdentityService::IdentityService(std::string base_url, const TokenSigner& signer)
    : base_url_(std::move(base_url)), signer_(signer) {}

void IdentityService::AddRoutes(Router& router, const std::string& base_path) {
  auto route = [&](const char* method, const std::string& path, Response (IdentityService::*h)(const Request&)) {
    // The handler keeps this and h by value because the route lambda is gone once AddRoutes
    // returns. The service must therefore outlive any use of the router's handlers.
    router.Add(method, path, [this, h](const Request& r) { return (this->*h)(r); });
  };
  route("POST", base_path + "/v1/identity/device", &IdentityService::device);
  route("POST", base_path + "/v1/identity/device/poll", &IdentityService::poll);
  route("POST", base_path + "/v1/identity/token/refresh", &IdentityService::refresh);
  route("POST", base_path + "/v1/identity/agent-credentials", &IdentityService::agentCredentials);
  route("POST", base_path + "/v1/identity/session-exchange", &IdentityService::sessionExchange);
  // Outside base_path, because device() builds verification_uri as base_url_ + "/device".
  route("GET", "/device", &IdentityService::verificationPage);
}

// --- device codes -----------------------------------------------------------

void IdentityService::settleLocked(Code& c) const {
  // No timer expires codes; a code lapses when something looks at it after its deadline. Only open
  // codes can lapse, so a redeemed or denied one keeps its state however old it gets. The deadline
  // itself counts as past: with an expires_in of 0, even a self-approved code is expired at its
  // first poll.
  bool open = c.view.state == DeviceCodeState::kPending || c.view.state == DeviceCodeState::kApproved;
  if (open && steady_clock::now() >= c.expires) c.view.state = DeviceCodeState::kExpired;
}

// Settles before returning, so callers that change a code judge it by its state now and cannot
// reopen one whose time has run out.
IdentityService::Code* IdentityService::findLocked(std::string_view code) {
  Code* c = findIn(codes_, code);
  if (c != nullptr) settleLocked(*c);
  return c;
}

void IdentityService::SetDeviceTiming(int expires_in, int interval) {
  std::lock_guard lock(mu_);
  code_expires_in_ = expires_in;
  code_interval_ = interval;
}

void IdentityService::SetEnforceInterval(bool on) {
  // Read at each poll, so unlike the timing above, which device() copies into each code, this also
  // affects codes already issued.
  std::lock_guard lock(mu_);
  enforce_interval_ = on;
}

void IdentityService::SetSelfApproval(std::optional<Person> who) {
  std::lock_guard lock(mu_);
  self_approval_ = std::move(who);
}

std::vector<DeviceCode> IdentityService::DeviceCodes() const {
  std::lock_guard lock(mu_);
  std::vector<DeviceCode> out;
  // Copied on purpose: settling changes the state, and this const method must leave codes_ as it
  // is.
  for (Code c : codes_) {
    settleLocked(c);
    out.push_back(c.view);
  }
  return out;
}

std::optional<DeviceCode> IdentityService::FindDeviceCode(std::string_view code) const {
  std::lock_guard lock(mu_);
  const Code* found = findIn(codes_, code);
  if (found == nullptr) return std::nullopt;
  Code c = *found;
  settleLocked(c);
  return c.view;
}

// The one gate for Approve, Deny and Expire. Redeemed, denied and expired are final: none of the
// three can move a code out of them.
bool IdentityService::setOpenState(std::string_view code, DeviceCodeState to, const Person* who) {
  std::lock_guard lock(mu_);
  Code* c = findLocked(code);
  if (c == nullptr || (c->view.state != DeviceCodeState::kPending && c->view.state != DeviceCodeState::kApproved))
    return false;
  c->view.state = to;
  // Deny and Expire pass null, which leaves the person of an earlier approval in place.
  if (who != nullptr) c->who = *who;
  return true;
}

bool IdentityService::Approve(std::string_view code, const Person& who) {
  return setOpenState(code, DeviceCodeState::kApproved, &who);
}
bool IdentityService::Deny(std::string_view code) { return setOpenState(code, DeviceCodeState::kDenied, nullptr); }
bool IdentityService::Expire(std::string_view code) { return setOpenState(code, DeviceCodeState::kExpired, nullptr); }

bool IdentityService::SlowDown(std::string_view code) {
  std::lock_guard lock(mu_);
  Code* c = findLocked(code);
  if (c == nullptr) return false;
  // A flag, not a count: two calls before the next poll still cause one slow_down. A poll that
  // finds the code redeemed, denied or expired answers with that instead.
  c->slow_down_next = true;
  return true;
}

bool IdentityService::StripTokens(std::string_view code) {
  std::lock_guard lock(mu_);
  Code* c = findLocked(code);
  if (c == nullptr) return false;
  c->strip_tokens = true;
  return true;
}

Response IdentityService::device(const Request& r) {
  auto body = r.JsonObject({"client_id"});
  if (!body) return BadBody();
  if (JsonText(*body, "client_id") != "quillet-cli") return Response::Error(400, "invalid_client", "unknown client");
  std::lock_guard lock(mu_);
  Code c;
  c.view.device_code = RandomHex(20);
  c.view.user_code = newUserCode();
  // The issue counts as a poll, so with enforcement on even the first poll has to wait out the
  // interval.
  c.last_poll = steady_clock::now();
  // Measured on the steady clock, so a change of the wall clock neither shortens nor extends a
  // code's life.
  c.expires = c.last_poll + std::chrono::seconds(code_expires_in_);
  c.interval = std::chrono::seconds(code_interval_);
  if (self_approval_) {
    c.view.state = DeviceCodeState::kApproved;
    c.who = *self_approval_;
  }
  codes_.push_back(c);
  return Response::Json(200, {{"device_code", c.view.device_code},
                              {"user_code", c.view.user_code},
                              {"verification_uri", base_url_ + "/device"},
                              {"verification_uri_complete", base_url_ + "/device?user_code=" + c.view.user_code},
                              {"expires_in", code_expires_in_},
                              {"interval", code_interval_}});
}

Response IdentityService::poll(const Request& r) {
  auto body = r.JsonObject({"device_code", "grant_type", "device_id", "device_name", "device_public_key_jwk"});
  if (!body || JsonText(*body, "device_code").empty()) return BadBody();
  if (JsonText(*body, "grant_type") != kDeviceGrant) return Response::Error(400, "unsupported_grant_type");

  std::lock_guard lock(mu_);
  Code* c = findIn(codes_, JsonText(*body, "device_code"));
  if (c == nullptr) return Response::Error(400, "invalid_grant", "unknown device code");
  settleLocked(*c);
  // Counted and recorded before the state is judged, so refused polls show up in the view too, and
  // the device fields hold what the latest poll sent.
  c->view.polls++;
  c->view.device_id = JsonText(*body, "device_id");
  c->view.device_name = JsonText(*body, "device_name");
  c->view.device_public_key_jwk = JsonText(*body, "device_public_key_jwk");
  auto now = steady_clock::now();
  // A poll exactly one interval later is in time. A refused poll also resets last_poll, so the
  // wait starts over. With enforcement on and an interval of 5, a poll 3 s after issue gets
  // slow_down and raises the interval to 10; the next is accepted from 13 s after issue.
  bool too_soon = enforce_interval_ && now - c->last_poll < c->interval;
  c->last_poll = now;

  // Final states answer first, ahead of any slow_down; past the switch the code is pending or
  // approved.
  switch (c->view.state) {
    case DeviceCodeState::kRedeemed:
      return Response::Error(400, "invalid_grant", "device code already used");
    case DeviceCodeState::kExpired:
      return Response::Error(400, "expired_token");
    case DeviceCodeState::kDenied:
      return Response::Error(400, "access_denied");
    case DeviceCodeState::kPending:
    case DeviceCodeState::kApproved:
      break;
  }
  if (c->slow_down_next || too_soon) {
    c->slow_down_next = false;
    c->interval += std::chrono::seconds(5);
    return Response::Error(400, "slow_down");
  }
  if (c->view.state == DeviceCodeState::kPending) return Response::Error(400, "authorization_pending");
  // Marked under the same lock that issues the tokens, so of two simultaneous polls only one can
  // redeem the code.
  c->view.state = DeviceCodeState::kRedeemed;
  json reply = tokenReplyLocked(signInLocked(c->who), c->who);
  // Only the reply loses the tokens. The sign-in exists and its tokens are current on this side.
  if (c->strip_tokens) {
    reply.erase("access_token");
    reply.erase("refresh_token");
  }
  return Response::Json(200, reply);
}

Response IdentityService::verificationPage(const Request& r) {
  auto code = r.Query("user_code");
  Person who;
  {
    // Released before Approve and FindDeviceCode run, since each locks mu_ itself and would
    // otherwise deadlock.
    std::lock_guard lock(mu_);
    if (self_approval_) who = *self_approval_;
  }
  // A sign-in the program has already completed (the demo approves its own
  // at once, and the program redeems it before the browser opens this page)
  // is done, not unknown.
  auto done = [&] {
    auto view = FindDeviceCode(*code);
    return view && view->state == DeviceCodeState::kRedeemed;
  };
  // The order matters: the code is checked for presence before anything dereferences it, and
  // done() runs only after Approve has refused. Reloading the page thus still gives 200 for an
  // approved or redeemed code, while a denied or expired one gives 404.
  bool approved = code && (Approve(*code, who) || done());
  return Response::Body(approved ? 200 : 404, "text/plain; charset=utf-8",
                        approved ? "Approved " + *code + "; you can close this page.\n"
                                 : "No pending sign-in has that code.\n");
}

// --- tokens -----------------------------------------------------------------

std::string IdentityService::issueAccessLocked(json claims, const Principal& who, int expires_in) {
  // Cut to whole seconds so that the claims and the exp kept in access_ agree exactly. Issued at
  // 100.9 with an expires_in of 3600, a token has iat 100 and exp 3700.
  auto iat = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  auto exp = iat + std::chrono::seconds(expires_in);
  claims["iat"] = iat.time_since_epoch().count();
  claims["exp"] = exp.time_since_epoch().count();
  // Keeps tokens issued to the same person within one second distinct; the token string is the key
  // of access_, so equal tokens would share an entry.
  claims["jti"] = RandomHex(12);
  std::string token = signer_.Sign(claims);
  access_[token] = Issued{exp, false, who};
  return token;
}

TokenPair IdentityService::signInLocked(const Person& who) {
  json claims = {{"sub", who.user_id}};
  if (!who.org_id.empty()) claims["organizations"] = json::array({{{"organizationId", who.org_id}, {"role", who.role}}});
  Principal principal{who.user_id, who.org_id, "", who.user_email};
  TokenPair tokens{issueAccessLocked(std::move(claims), principal, who.expires_in), "rt_" + RandomHex(24)};
  // False means current. A refresh token is in sign_ins_ exactly while its value here is false, so
  // whatever ends a sign-in must set this to true and erase the other entry together.
  refresh_retired_[tokens.refresh_token] = false;
  sign_ins_[tokens.refresh_token] = {who, tokens.access_token};
  return tokens;
}

json IdentityService::tokenReplyLocked(const TokenPair& tokens, const Person& who) const {
  return {{"access_token", tokens.access_token}, {"refresh_token", tokens.refresh_token},
          {"expires_in", who.expires_in},        {"token_type", "Bearer"},
          {"user_email", who.user_email},        {"user_id", who.user_id},
          {"org_id", who.org_id},                {"org_name", who.org_name}};
}

TokenPair IdentityService::SignIn(const Person& who) {
  std::lock_guard lock(mu_);
  return signInLocked(who);
}

int IdentityService::RevokeSignIns(std::string_view subject) {
  std::lock_guard lock(mu_);
  int ended = 0;
  for (auto it = sign_ins_.begin(); it != sign_ins_.end();) {
    if (it->second.first.user_id != subject) {
      ++it;
      continue;
    }
    // Both tokens are retired before the erase, which destroys the strings they are looked up by.
    // The entries in refresh_retired_ and access_ stay, so that the tokens later read as retired,
    // not unknown.
    refresh_retired_[it->first] = true;
    access_[it->second.second].retired = true;
    it = sign_ins_.erase(it);
    ++ended;
  }
  return ended;
}

void IdentityService::QueueRefreshReply(const RefreshReply& reply) {
  std::lock_guard lock(mu_);
  refresh_replies_.push_back(reply);
}

Response IdentityService::refresh(const Request& r) {
  auto body = r.JsonObject({"refresh_token"});
  if (!body || JsonText(*body, "refresh_token").empty()) return BadBody();

  std::lock_guard lock(mu_);
  RefreshReply how;
  // Taken before the token is looked up, so a refresh with an unknown token uses up a reply too,
  // while a bad body does not. A default reply has status 200 and means plain rotation: queue a
  // default and then a 503, and the first refresh rotates while the second fails with
  // server_error.
  if (!refresh_replies_.empty()) {
    how = refresh_replies_.front();
    refresh_replies_.pop_front();
  }
  Response out;
  // Refused before any map is touched, so the same refresh token still works on a later try.
  if (how.status != 200) {
    out = how.body.empty() ? Response::Error(how.status, how.status >= 500 ? "server_error" : "invalid_grant")
                           : Response::Body(how.status, "application/json", how.body);
  } else if (auto it = sign_ins_.find(JsonText(*body, "refresh_token")); it == sign_ins_.end()) {
    // Presence is enough here: a current token would have been found in sign_ins_, so one known
    // only to this map must be retired.
    bool retired = refresh_retired_.contains(JsonText(*body, "refresh_token"));
    out = Response::Error(401, "invalid_grant", retired ? "refresh token already used" : "unknown refresh token");
  } else {
    // Rotation: the old pair is done with the moment the new one exists.
    auto [who, old_access] = it->second;
    // who and old_access are copies, because the erase below destroys the entry they came from and
    // both the new sign-in and the reply still need the person.
    refresh_retired_[it->first] = true;
    access_[old_access].retired = true;
    sign_ins_.erase(it);
    json reply = tokenReplyLocked(signInLocked(who), who);
    if (how.empty_refresh_token) reply["refresh_token"] = "";
    if (how.omit_org_id) reply.erase("org_id");
    if (how.omit_org_id || how.omit_org_name) reply.erase("org_name");
    out = Response::Json(200, reply);
  }
  // Set on refusals as well. The delay travels with the response instead of being waited out here,
  // where mu_ is held and would stall other calls.
  out.delay = how.delay;
  return out;
}

TokenState IdentityService::AccessTokenState(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = access_.find(token);
  if (it == access_.end()) return TokenState::kUnknown;
  // Checked before the expiry, so a token that is both replaced and past its exp reads as retired.
  if (it->second.retired) return TokenState::kRetired;
  return system_clock::now() >= it->second.exp ? TokenState::kExpired : TokenState::kCurrent;
}

std::optional<Principal> IdentityService::CurrentPrincipal(std::string_view token) const {
  // Called before locking, as it takes mu_ itself. The lookup below needs no check for a missing
  // entry, because nothing erases from access_.
  if (AccessTokenState(token) != TokenState::kCurrent) return std::nullopt;
  std::lock_guard lock(mu_);
  return access_.find(token)->second.who;
}

std::optional<Principal> IdentityService::BearerPrincipal(const Request& r) const {
  constexpr std::string_view kBearer = "Bearer ";
  auto auth = r.Header("Authorization").value_or("");
  // The match is case-sensitive with one space; a missing header has become an empty string and
  // fails here too.
  if (!auth.starts_with(kBearer)) return std::nullopt;
  return CurrentPrincipal(std::string_view(auth).substr(kBearer.size()));
}

TokenState IdentityService::RefreshTokenState(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = refresh_retired_.find(token);
  if (it == refresh_retired_.end()) return TokenState::kUnknown;
  // Refresh tokens carry no expiry, so kExpired is never returned.
  return it->second ? TokenState::kRetired : TokenState::kCurrent;
}

// --- agents -----------------------------------------------------------------

void IdentityService::RegisterAgent(const Agent& agent) {
  std::lock_guard lock(mu_);
  // Replaces the credential only; a token already issued for this client id stays current until it
  // expires or the next exchange retires it.
  agents_[agent.client_id] = agent;
}

Response IdentityService::agentCredentials(const Request& r) {
  auto body = r.JsonObject({"client_id", "client_secret"});
  if (!body) return BadBody();
  std::lock_guard lock(mu_);
  auto it = agents_.find(JsonText(*body, "client_id"));
  // An unknown client and a wrong secret get the same answer.
  if (it == agents_.end() || it->second.client_secret != JsonText(*body, "client_secret"))
    return Response::Error(401, "invalid_client");
  const Agent& agent = it->second;
  json claims = {{"sub", agent.agent_id}, {"agentId", agent.agent_id}};
  if (!agent.org_id.empty()) claims["organizations"] = json::array({{{"organizationId", agent.org_id}}});
  // The agent's id fills both subject and agent_id; a filled agent_id is what sets an agent's
  // principal apart from a person's.
  std::string token = issueAccessLocked(std::move(claims), {agent.agent_id, agent.org_id, agent.agent_id, ""}, agent.expires_in);
  // An agent has one current token per client id and no refresh token: each exchange retires the
  // token before it. The prior token must be read before the next line overwrites it.
  if (auto prev = agent_access_.find(agent.client_id); prev != agent_access_.end()) access_[prev->second].retired = true;
  agent_access_[agent.client_id] = token;
  return Response::Json(200, {{"access_token", token}, {"expires_in", agent.expires_in}, {"token_type", "Bearer"}});
}

// --- session exchange -------------------------------------------------------

void IdentityService::SetExchangeReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  exchange_reply_.emplace(status, std::move(body));
}

Response IdentityService::sessionExchange(const Request& r) {
  // Runs before mu_ is taken, since the lookup locks it. Agents' tokens pass as well as people's.
  if (!BearerPrincipal(r)) return Response::Error(401, "invalid_token");
  auto body = r.JsonObject({"product"});
  if (!body || JsonText(*body, "product").empty()) return BadBody();

  std::lock_guard lock(mu_);
  // Applies only after the token and body checks, so a fixed reply does not hide a 401 or a bad
  // body.
  if (exchange_reply_)
    return Response::Body(exchange_reply_->first, "application/json", exchange_reply_->second);
  std::string code = RandomHex(16);
  return Response::Json(201, {{"code", code},
                              {"redeem_url", base_url_ + "/auth/redeem?code=" + code},
                              {"expires_at", timeutil::FormatRFC3339({timeutil::NowUTC().unix_nanos + 60'000'000'000LL, 0})}});
}

}  // namespace orvane::orgserver
