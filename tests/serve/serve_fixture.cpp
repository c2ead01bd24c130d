/*
 * Runs the serve program as a child process and talks to it over loopback, as a tool would. A test
 * starts the child, waits for its log line and then for /health, and sends calls that each go out
 * on a connection of their own through Exchange. Long replies are read by EventStream, whose
 * thread appends to a buffer that the waiting methods watch under one mutex. Its Close and Reset
 * share a once-flag, so whichever comes first decides how the connection ends. Log checks parse
 * the child's stderr as one JSON object per line.
 */
#include "tests/serve/serve_fixture.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace orvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The size test comes first: it keeps strncasecmp inside both views, which need not end in a NUL,
// and stops "Host" from matching "Hostname".
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  // The first match wins, so a header that was sent twice yields its earlier value; read `headers`
  // directly to see both.
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

HttpReply Exchange(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                   const HeaderList& headers, std::chrono::milliseconds limit) {
  HttpReply reply;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(limit);
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool has_host = false;
  // The default Host is set only when the caller gave none in whatever case, so a test can send a
  // foreign Host without a second one beside it.
  for (const auto& [k, v] : headers) has_host |= equalFold(k, "Host");
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // insert, unlike set, keeps repeated names, so a test can send the same header twice.
  for (const auto& [k, v] : headers) req.insert(k, v);
  // An empty POST or PUT takes this path too, so that it announces a length of 0 instead of no
  // length at all.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  // One error code runs through connect, write and read; a step is skipped once an earlier one
  // failed, and the reply then keeps status 0 with the reason in `error`.
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) bhttp::write(stream, req, ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's parser caps the body by default; lifting the cap keeps a large reply from being
  // reported as a failed exchange.
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  if (!ec) bhttp::read(stream, buffer, parser, ec);
  if (ec) {
    reply.error = ec.message();
    return reply;
  }
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = std::move(res.body());
  return reply;
}

EventStream::EventStream(uint16_t port, const std::string& target, const HeaderList& headers) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(port);
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: text/event-stream\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n";
  bool sent = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // send may take just part of the request, so the loop goes on from `at`. MSG_NOSIGNAL turns a
  // peer that has gone into an error here instead of a SIGPIPE that would kill the test program.
  for (size_t at = 0; sent && at < request.size();) {
    ssize_t n = ::send(fd_, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    sent = n > 0;
    at += sent ? static_cast<size_t>(n) : 0;
  }
  // No reader exists yet, so `ended_` needs no lock. A socket that was opened stays in fd_ for
  // Close to release.
  if (!sent) {
    ended_ = true;
    return;
  }
  // Started last, once fd_ is set and the request is out; from here on received_ and ended_ belong
  // to the mutex.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Locked after recv returns, never across it: a quiet connection would otherwise block
      // Received and the waits.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      received_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  });
}

EventStream::~EventStream() { Close(); }

std::string EventStream::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool EventStream::WaitReceived(const std::function<bool(std::string_view)>& done) const {
  std::unique_lock lock(mu_);
  // `done` runs with the mutex held, so it must not call back into this stream. It is asked once
  // more after the wait, because the connection may have ended with the wanted bytes already in.
  changed_.wait_for(lock, kPatience, [&] { return ended_ || done(received_); });
  return done(received_);
}

bool EventStream::WaitEnded() const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kPatience, [&] { return ended_; });
}

void EventStream::Close() {
  // A second Close, a Close after Reset, and the destructor after either do nothing, so the
  // descriptor is closed once.
  std::call_once(closed_, [this] {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes the blocked recv return; joining before the close keeps the reader from
    // using a descriptor number that the system may have handed out again.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  });
}

void EventStream::Reset() {
  std::call_once(closed_, [this] {
    if (fd_ < 0) return;
    // Linger on with a time of 0 makes close send a reset instead of an orderly end. The shutdown
    // before it covers just the reading side, since shutting the writing side would send that
    // orderly end first.
    linger abort_at_once{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
    ::shutdown(fd_, SHUT_RD);  // wakes the reader without a word to the peer
    if (reader_.joinable()) reader_.join();
    ::close(fd_);  // the reset
  });
}

void ServeTest::SetUp() {
  OrgTest::SetUp();
  org_->Registry().SetServers({{.id = "id-github", .name = "github", .tools = {{"search_code"}}}});
}

std::unique_ptr<process::Child> ServeTest::StartServe(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"serve", "--port", std::to_string(port_)};
  args.insert(args.end(), extra.begin(), extra.end());
  return home_.Start(args);
}

::testing::AssertionResult ServeTest::WaitListening(const process::Child& serve) {
  return WaitListeningOn(serve, port_);
}

::testing::AssertionResult ServeTest::WaitListeningOn(const process::Child& serve, uint16_t port) {
  // The log line shows that this child got as far as listening; the health request then shows that
  // it answers. On failure the child's stderr goes into the message.
  bool logged = serve.WaitOutput(
      [](std::string_view, std::string_view err) { return err.find("quillet proxy listening") != err.npos; },
      kPatience);
  if (!logged) return ::testing::AssertionFailure() << "serve never said it listens; it wrote:\n" << serve.Err();
  // A try that takes long is given up and made again.
  const auto healthy = [&] { return Exchange(port, "GET", "/health", "", {}, std::chrono::seconds(2)).status == 200; };
  if (testutil::WaitUntil(healthy)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "/health never answered; serve wrote:\n" << serve.Err();
}

HttpReply ServeTest::Call(const std::string& server, const std::string& method, const HeaderList& extra_headers) {
  // Extra headers are added, not swapped in: passing another Accept sends two. `method` is pasted
  // into the JSON as it is, so it must need no escaping.
  HeaderList headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  return Exchange(port_, "POST", orgserver::OrgServer::McpPath(server),
                  R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":{}})", headers);
}

std::unique_ptr<process::Child> ServeTest::Serving(const std::vector<std::string>& extra) {
  auto serve = StartServe(extra);
  if (!serve) return nullptr;
  auto up = WaitListening(*serve);
  if (!up) {
    // Recorded as a failure here because a helper that returns a pointer cannot use ASSERT; the
    // caller still has to test for null before going on.
    ADD_FAILURE() << up.message();
    return nullptr;
  }
  return serve;
}

void ServeTest::ExpectCleanStop(process::Child& serve) {
  serve.Signal(SIGTERM);
  auto done = serve.Wait();
  EXPECT_EQ(done.exit_code, 0) << "signal " << done.signal << "\n" << done.err;
  EXPECT_TRUE(done.out.ends_with("proxy stopped\n")) << done.out;
  // A loop's run may have come first, however short the test.
  std::string_view before(done.out);
  // The check above does not stop the function, so the output may be shorter than the suffix; min
  // keeps remove_suffix in range.
  before.remove_suffix(std::min(before.size(), std::string_view("proxy stopped\n").size()));
  while (!before.empty()) {
    auto line = before.substr(0, before.find('\n'));
    EXPECT_TRUE(line.starts_with("config updated: ") || line.starts_with("inventory reported: ")) << done.out;
    // The + 1 drops the newline, and min covers a last line that has none: with 5 characters left
    // and no newline, 5 are removed, not 6.
    before.remove_prefix(std::min(before.size(), line.size() + 1));
  }
}

std::vector<nlohmann::json> ServeTest::LogLines(std::string_view err, std::string_view message) {
  std::vector<nlohmann::json> out;
  while (!err.empty()) {
    auto nl = err.find('\n');
    if (nl == std::string_view::npos) break;  // a line still being written
    // Parsing without exceptions turns plain text such as an "Error: " line into a value that is
    // no object, which the test below passes over.
    auto line = nlohmann::json::parse(err.substr(0, nl), nullptr, false);
    err.remove_prefix(nl + 1);
    if (line.is_object() && line.value("message", "") == message) out.push_back(std::move(line));
  }
  return out;
}

std::vector<nlohmann::json> ServeTest::WaitForLog(const process::Child& serve, std::string_view message, size_t n) {
  std::vector<nlohmann::json> lines;
  serve.WaitOutput(
      [&](std::string_view, std::string_view err) {
        // Rebuilt from the whole output at each look, so no line is counted twice. After a
        // time-out the result may hold fewer than n lines, and the caller must check its size.
        lines = LogLines(err, message);
        return lines.size() >= n;
      },
      kPatience);
  return lines;
}

}  // namespace orvane::testing
