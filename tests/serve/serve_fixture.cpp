#include "tests/serve/serve_fixture.h"

#include <strings.h>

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

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> HttpReply::Header(std::string_view name) const {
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
  for (const auto& [k, v] : headers) has_host |= equalFold(k, "Host");
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.insert(k, v);
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) bhttp::write(stream, req, ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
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

uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::unique_ptr<process::Child> ServeTest::StartServe(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"serve", "--port", std::to_string(port_)};
  args.insert(args.end(), extra.begin(), extra.end());
  return home_.Start(args);
}

::testing::AssertionResult ServeTest::WaitListening(const process::Child& serve, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool logged = serve.WaitOutput(
      [](std::string_view, std::string_view err) { return err.find("quillet proxy listening") != err.npos; }, limit);
  if (!logged) return ::testing::AssertionFailure() << "serve never said it listens; it wrote:\n" << serve.Err();
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exchange(port_, "GET", "/health", "", {}, std::chrono::seconds(2)).status == 200)
      return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ::testing::AssertionFailure() << "/health never answered; serve wrote:\n" << serve.Err();
}

HttpReply ServeTest::Call(const std::string& server, const std::string& method, const HeaderList& extra_headers) {
  HeaderList headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  return Exchange(port_, "POST", "/mcp/" + server,
                  R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":{}})", headers);
}

}  // namespace orvane::testing
