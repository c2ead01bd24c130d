// bench_proxy: what `quillet serve` costs an AI tool on its way to the
// gateway. Small JSON-RPC POSTs go, over keep-alive connections sent back to
// back, straight to the local organisation's gateway, through `quillet serve`
// and through nginx as a plain reverse proxy; then serve holds many idle
// event streams while its resident memory is read. With --soak, serve takes
// mixed traffic for that many minutes instead, and the run tells whether its
// memory stopped growing and whether every request was answered.
//
//   bench_proxy [--duration S] [--warmup S] [--rounds N] [--conns 1,16,64] [--streams N]
//               [--client-threads N] [--org-threads N]
//               [--quillet PATH] [--nginx PATH] [--gateway org|nginx] [--gateway-workers N]
//               [--streamed] [--tls] [--soak MINUTES] [--large MIB]
//
// The organisation runs in this process (tests/orgserver) on loopback, with
// a person signed in; serve runs in a temporary home holding that person's
// credentials, removed at the end, and makes its own device key there. A client that talks to
// the gateway or to nginx sends what serve would add: the bearer token, the
// organisation header and a device proof of its own, signed before the
// request's clock starts. With --rounds, each concurrency is measured that
// many times, the targets taking turns, and the table shows the medians.
//
// With --gateway nginx, nginx itself answers as the gateway, at once and
// checking nothing, so that what each proxy costs shows alone: the clients
// that bypass serve send one proof signed at the start, and serve is judged
// by its throughput beside nginx's as the proxy. The platform stays the
// organisation's.
//
// With --streamed the calls are tool calls that accept JSON or an event
// stream, as the MCP SDKs send them, which the organisation's gateway
// answers as a stream of the reply; with --tls the organisation is served
// over HTTPS (only serve and nginx reach it then). Every row counts the
// calls for each connection the gateway accepted meanwhile. With --large,
// a gateway of this process answers every call with a result of that many
// MiB, and calls one at a time, directly, through serve and through nginx,
// are timed instead.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/runs.h"
#include "pkg/deviceproof/deviceproof.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jwtauth/jwtauth.h"
#include "pkg/process/process.h"
#include "tests/support/shared.h"
#include "pkg/timeutil/timeutil.h"
#include "tests/orgserver/orgserver.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace process = orvane::process;
namespace orgserver = orvane::orgserver;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kServer = "bench";  // the MCP server every request names
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr auto kIoLimit = 10s;  // one request, or one connect, that takes longer has failed
constexpr size_t kFailuresShown = 5;

// The targets the proxy is judged by.
constexpr double kAddedP50Ms = 0.3;
constexpr double kThroughputShare = 0.5;
constexpr double kIdleRssMib = 100;
// With nginx as the gateway: serve's req/s over nginx-as-proxy's, 64 connections.
constexpr double kShareOfNginx = 0.5;
// Tool calls on one kept connection, answered as event streams: calls for
// each gateway connection opened (40 calls on at most 2).
constexpr double kCallsPerGatewayConn = 20;
// A large result through serve, its median time over nginx-as-proxy's.
constexpr double kLargeOverNginx = 1.2;
// With nginx as the gateway: serve's p50 less nginx-as-proxy's, 1 connection.
constexpr double kOverNginxP50Ms = 0.1;

int usage() {
  std::fprintf(stderr,
               "usage: bench_proxy [--duration S] [--warmup S] [--rounds N] [--conns 1,16,64] [--streams N]\n"
               "                   [--client-threads N] [--org-threads N] [--quillet PATH] [--nginx PATH]\n"
               "                   [--gateway org|nginx] [--gateway-workers N] [--streamed] [--tls]\n"
               "                   [--soak MINUTES] [--large MIB]\n");
  return 2;
}

bool parseCounts(std::string_view value, std::vector<int>& out) {
  out.clear();
  while (!value.empty()) {
    auto comma = value.find(',');
    int n = 0;
    if (!orvane::bench::ParseCount(value.substr(0, comma), n)) return false;
    out.push_back(n);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return !out.empty();
}

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

// Lets this process, and what it starts, hold as many descriptors as the
// system allows; returns the limit now in force.
rlim_t raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); 0 when unknown.
long statusKb(int pid, std::string_view field) {
  auto status = orvane::fsutil::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  auto at = status->find(std::string(field) + ":");
  return at == std::string::npos ? 0 : std::strtol(status->c_str() + at + field.size() + 1, nullptr, 10);
}

// How many descriptors the process holds; 0 when unknown.
int openFiles(int pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The user and system time that the processes have used so far, in µs.
double cpuMicros(const std::vector<int>& pids) {
  static const double tick_us = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int pid : pids) {
    auto stat = orvane::fsutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;
    // The fields after the name (which may hold blanks) start at state;
    // utime and stime are the 12th and 13th of those.
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const char* p = stat->c_str() + close + 2;
    for (int field = 0; field < 11 && *p != '\0'; ++field) p = std::strchr(p, ' ') + 1;
    char* end = nullptr;
    double utime = std::strtod(p, &end);
    double stime = std::strtod(end, nullptr);
    total += (utime + stime) * tick_us;
  }
  return total;
}

// The process and the processes it started (nginx's master and workers).
std::vector<int> withChildren(int pid) {
  std::vector<int> pids = {pid};
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto stat = orvane::fsutil::ReadFile("/proc/" + name + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    // After the name: the state, then the parent's pid.
    if (close != std::string::npos && std::atoi(stat->c_str() + close + 4) == pid) pids.push_back(std::atoi(name.c_str()));
  }
  return pids;
}

tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The status of GET target on 127.0.0.1:port, 0 when nothing answered.
int getStatus(uint16_t port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  error_code ec;
  stream.connect(loopback(port), ec);
  if (ec) return 0;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.keep_alive(false);
  bhttp::write(stream, req, ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buffer, res, ec);
  return ec ? 0 : static_cast<int>(res.result_int());
}

bool accepting(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  error_code ec;
  s.connect(loopback(port), ec);
  return !ec;
}

// A started program that is asked to end (SIGTERM) and waited for when this
// goes, so that nothing it started outlives the benchmark.
struct Running {
  std::unique_ptr<process::Child> child;
  Running() = default;
  Running(Running&&) = default;
  Running& operator=(Running&&) = default;
  ~Running() { Stop(); }
  process::Outcome Stop() {
    if (!child) return {};
    child->Signal(SIGTERM);
    auto out = child->Wait();
    child.reset();
    return out;
  }
  int Pid() const { return child ? child->Pid() : 0; }
};

// Removes the generated tree on every way out of main.
struct TreeRemover {
  std::string root;
  ~TreeRemover() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// What a client sends, and where.
struct Target {
  std::string label;
  uint16_t port = 0;
  // The client adds the bearer token, the organisation and a device proof,
  // as serve does for its tools.
  bool own_auth = false;
  // The processes whose CPU time a request is charged with: the proxy, or
  // nginx as the gateway; none for the organisation in this process.
  std::vector<int> cpu_pids = {};
};

// The signed-in person as the clients that bypass serve present it.
struct Identity {
  std::string token;
  std::string org_id;
  std::string proof_url;  // the gateway's URL of the MCP server, as the proof names it
  orvane::jwtauth::Key key;
  // When set, sent in place of a proof signed per request: for a gateway
  // that checks none, so that the client's signing does not bound the
  // figures of the targets it feeds.
  std::string fixed_proof;
};

// The header that names the call, for a gateway that answers from it.
constexpr const char* kCallHeader = "X-Bench-Call";

std::string rpcBody(uint64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list","params":{}})";
}

// The tool of the benchmark's MCP server.
constexpr const char* kTool = "echo";

std::string toolCallBody(uint64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + kTool +
         R"(","arguments":{}}})";
}

// What a call asks for.
enum class Ask {
  kJson,          // tools/list, answered as JSON
  kStream,        // tools/list accepting only an event stream: the gateway's steered stream, then the reply
  kStreamedCall,  // tools/call accepting both, as the MCP SDKs send it: a stream of the reply alone
};

// One JSON-RPC call as a tool sends it; a proof is signed now when the
// client must bring its own.
orvane::errors::Result<bhttp::request<bhttp::string_body>> rpcRequest(const Target& t, const Identity& who,
                                                                      uint64_t id, Ask ask) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, orgserver::OrgServer::McpPath(kServer), 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(t.port));
  req.set(bhttp::field::content_type, "application/json");
  req.set(bhttp::field::accept, ask == Ask::kJson            ? "application/json"
                                : ask == Ask::kStream        ? "text/event-stream"
                                                             : "application/json, text/event-stream");
  req.body() = ask == Ask::kStreamedCall ? toolCallBody(id) : rpcBody(id);
  req.set(kCallHeader, std::to_string(id));
  if (t.own_auth) {
    auto proof = who.fixed_proof.empty()
                     ? TRY(orvane::deviceproof::Generate(who.key, "POST", who.proof_url, req.body(),
                                                         orvane::timeutil::NowUTC()))
                     : who.fixed_proof;
    req.set(bhttp::field::authorization, "Bearer " + who.token);
    req.set("X-Organization-Id", who.org_id);
    req.set(std::string(orvane::deviceproof::kHeaderName), proof);
  }
  req.keep_alive(true);
  req.prepare_payload();
  return req;
}

// Whether a JSON reply is the gateway's answer to call id.
bool rpcAnswered(const bhttp::response<bhttp::string_body>& res, uint64_t id) {
  const auto& body = res.body();
  return res.result_int() == 200 && body.find("\"id\":" + std::to_string(id) + ",") != std::string::npos &&
         body.find("\"result\"") != std::string::npos;
}

std::string describe(const bhttp::response<bhttp::string_body>& res) {
  std::string body = res.body().substr(0, 200);
  std::replace(body.begin(), body.end(), '\n', ' ');
  return "status " + std::to_string(res.result_int()) + ": " + body;
}

// Failures of a run: all counted, the first few kept to be shown.
class Failures {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    ++count_;
    if (shown_.size() < kFailuresShown) shown_.push_back(std::move(what));
  }
  uint64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::vector<std::string> Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  uint64_t count_ = 0;
  std::vector<std::string> shown_;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A keep-alive connection of one client, opened again after any failure.
class Connection {
 public:
  explicit Connection(uint16_t port) : port_(port) {}

  // The open stream, connecting first when there is none; nullptr (after
  // telling failures) when the connect failed.
  asio::awaitable<beast::tcp_stream*> Get(Failures& failures) {
    if (stream_) co_return &*stream_;
    auto& s = stream_.emplace(co_await asio::this_coro::executor);
    buffer_.clear();
    error_code ec;
    s.expires_after(kIoLimit);
    co_await s.async_connect(loopback(port_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failures.Add("connect: " + ec.message());
      stream_.reset();
      co_await pause(10ms);
      co_return nullptr;
    }
    s.socket().set_option(tcp::no_delay(true), ec);
    co_return &s;
  }
  beast::flat_buffer& Buffer() { return buffer_; }
  void Close() { stream_.reset(); }

 private:
  uint16_t port_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// One call over c: written, its reply read whole. The reply's status is 0
// (and failures told) when none came.
asio::awaitable<bhttp::response<bhttp::string_body>> call(Connection& c, beast::tcp_stream& s,
                                                          bhttp::request<bhttp::string_body>& req,
                                                          Failures& failures) {
  bhttp::response<bhttp::string_body> res;
  error_code ec;
  s.expires_after(kIoLimit);
  co_await bhttp::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await bhttp::async_read(s, c.Buffer(), res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    failures.Add("exchange: " + ec.message());
    c.Close();
    res.result(0);
    co_return res;
  }
  if (!res.keep_alive()) c.Close();
  co_return res;
}

// --- requests per second and latency ---

struct Measured {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_us = -1;  // CPU time of the target's processes per counted request; -1 when not measured
  uint64_t counted = 0;
  uint64_t failed = 0;
  // The calls answered right over the whole run, warm-up included, for each
  // connection the gateway accepted meanwhile; -1 when not counted.
  double calls_per_gateway_conn = -1;
  std::vector<std::string> failures;
};

// Sends calls back to back until `until`; the latency of every call that
// began at `from` or later and was answered right goes into us, and every
// call answered right counts in answered.
asio::awaitable<void> loadClient(const Target& t, const Identity& who, Ask ask, uint64_t index,
                                 Clock::time_point from, Clock::time_point until, std::vector<float>& us,
                                 std::atomic<uint64_t>& answered, Failures& failures) {
  Connection c(t.port);
  for (uint64_t seq = 1; Clock::now() < until; ++seq) {
    beast::tcp_stream* s = co_await c.Get(failures);
    if (s == nullptr) continue;
    uint64_t id = index * 1'000'000'000 + seq;
    auto req = rpcRequest(t, who, id, ask);
    if (!req) {
      failures.Add("signing: " + req.error().Message());
      continue;
    }
    auto start = Clock::now();
    auto res = co_await call(c, *s, *req, failures);
    auto end = Clock::now();
    if (res.result_int() == 0) continue;
    if (!rpcAnswered(res, id)) {
      failures.Add(describe(res));
      continue;
    }
    answered++;
    if (start >= from) us.push_back(std::chrono::duration<float, std::micro>(end - start).count());
  }
}

double percentile(const std::vector<float>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

// gateway_accepted, when given, tells how many connections the gateway has
// accepted so far.
Measured measure(const Target& t, const Identity& who, Ask ask, int conns, int threads, std::chrono::seconds warmup,
                 std::chrono::seconds duration, const std::function<uint64_t()>& gateway_accepted) {
  threads = std::min(threads, conns);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::vector<float>> us(static_cast<size_t>(conns));
  Failures failures;
  std::atomic<uint64_t> answered{0};
  const uint64_t accepted_before = gateway_accepted ? gateway_accepted() : 0;
  auto from = Clock::now() + warmup;
  auto until = from + duration;
  for (int i = 0; i < conns; ++i)
    asio::co_spawn(*ios[static_cast<size_t>(i % threads)],
                   loadClient(t, who, ask, static_cast<uint64_t>(i + 1), from, until, us[static_cast<size_t>(i)],
                              answered, failures),
                   asio::detached);
  // The target's CPU time over the counted span.
  double cpu_from = 0, cpu_until = 0;
  std::jthread cpu_meter;
  if (!t.cpu_pids.empty())
    cpu_meter = std::jthread([&] {
      std::this_thread::sleep_until(from);
      cpu_from = cpuMicros(t.cpu_pids);
      std::this_thread::sleep_until(until);
      cpu_until = cpuMicros(t.cpu_pids);
    });
  {
    std::vector<std::jthread> running;
    for (auto& io : ios) running.emplace_back([&io] { io->run(); });
  }
  if (cpu_meter.joinable()) cpu_meter.join();
  std::vector<float> all;
  for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Measured m;
  m.counted = all.size();
  m.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(duration).count();
  m.p50_ms = percentile(all, 0.50) / 1000.0;
  m.p99_ms = percentile(all, 0.99) / 1000.0;
  m.failed = failures.Count();
  m.failures = failures.Shown();
  if (!t.cpu_pids.empty() && !all.empty()) m.cpu_us = (cpu_until - cpu_from) / static_cast<double>(all.size());
  if (gateway_accepted) {
    uint64_t opened = gateway_accepted() - accepted_before;
    m.calls_per_gateway_conn = static_cast<double>(answered.load()) / static_cast<double>(std::max<uint64_t>(opened, 1));
  }
  return m;
}

// --- idle event streams ---

struct IdleStreams {
  int wanted = 0;
  int opened = 0;
  long rss_before_kb = 0;
  long rss_kb = 0;
  int open_at_gateway = 0;
  // serve's descriptors before, with the streams open, and 2 s after the
  // tools closed them
  int fds_before = 0;
  int fds_open = 0;
  int fds_after = 0;
  std::vector<std::string> failures;
};

// Opens a stream through serve and reads its headers and first event; the
// connection is then kept in held.
asio::awaitable<void> openStream(uint16_t port, std::vector<std::unique_ptr<beast::tcp_stream>>& held,
                                 Failures& failures) {
  auto s = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
  error_code ec;
  s->expires_after(kIoLimit);
  co_await s->async_connect(loopback(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    failures.Add("connect: " + ec.message());
    co_return;
  }
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, orgserver::OrgServer::McpPath(kServer), 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::accept, "text/event-stream");
  co_await bhttp::async_write(*s, req, asio::redirect_error(asio::use_awaitable, ec));
  // The headers end in CRLF CRLF; the first event is the first "\n\n".
  std::string got;
  if (!ec)
    co_await asio::async_read_until(*s, asio::dynamic_buffer(got), "\n\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    failures.Add("stream: " + ec.message());
    co_return;
  }
  if (!got.starts_with("HTTP/1.1 200") || got.find("data: ") == std::string::npos) {
    failures.Add("stream: " + got.substr(0, 200));
    co_return;
  }
  s->expires_never();
  held.push_back(std::move(s));
}

IdleStreams holdIdleStreams(orgserver::OrgServer& org, uint16_t serve_port, int serve_pid, int count) {
  IdleStreams r;
  r.wanted = count;
  r.rss_before_kb = statusKb(serve_pid, "VmRSS");
  r.fds_before = openFiles(serve_pid);
  // One event with the headers, the next one an hour later.
  org.Gateway().SetStream({2, std::chrono::hours(1)});
  asio::io_context io(1);
  std::vector<std::unique_ptr<beast::tcp_stream>> held;
  Failures failures;
  for (int i = 0; i < count; ++i) asio::co_spawn(io, openStream(serve_port, held, failures), asio::detached);
  io.run();
  r.opened = static_cast<int>(held.size());
  r.failures = failures.Shown();
  std::this_thread::sleep_for(500ms);
  r.rss_kb = statusKb(serve_pid, "VmRSS");
  r.open_at_gateway = org.Gateway().OpenStreams();
  r.fds_open = openFiles(serve_pid);
  held.clear();
  std::this_thread::sleep_for(2s);
  r.fds_after = openFiles(serve_pid);
  org.Gateway().SetStream({});
  return r;
}

// --- soak ---

struct SoakCounts {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> ok{0};        // 200 with the call's result, or a whole stream
  std::atomic<uint64_t> refused{0};   // 503 with the JSON-RPC error that replaces a gateway 401
  std::atomic<uint64_t> streams{0};   // streams read to their end
  std::atomic<uint64_t> cut{0};       // streams the tool left after the first event
  std::atomic<uint64_t> other{0};     // any other answer
};

constexpr int kSoakJsonConns = 8;
constexpr int kSoakStreamConns = 4;
constexpr int kSoakStreamEvents = 5;
constexpr auto kSoakStreamInterval = 20ms;
constexpr int kSoakCutEvery = 5;       // one stream in this many is left after its first event
constexpr auto kSoakRefuseEvery = 2s;  // a gateway 401 this often
constexpr auto kSoakSampleEvery = 30s;

bool isRefusalReply(const bhttp::response<bhttp::string_body>& res) {
  return res.result_int() == 503 && res.body().find("-32001") != std::string::npos;
}

void tally(SoakCounts& n, Failures& failures, const bhttp::response<bhttp::string_body>& res, bool ok) {
  n.answered++;
  if (ok) n.ok++;
  else if (isRefusalReply(res)) n.refused++;
  else {
    n.other++;
    failures.Add(describe(res));
  }
}

asio::awaitable<void> soakJson(const Target& t, const Identity& who, uint64_t index, Clock::time_point until,
                               SoakCounts& n, Failures& failures) {
  Connection c(t.port);
  for (uint64_t seq = 1; Clock::now() < until; ++seq) {
    beast::tcp_stream* s = co_await c.Get(failures);
    if (s == nullptr) continue;
    uint64_t id = index * 1'000'000'000 + seq;
    auto req = rpcRequest(t, who, id, Ask::kJson);
    if (!req) continue;
    n.sent++;
    auto res = co_await call(c, *s, *req, failures);
    if (res.result_int() != 0) tally(n, failures, res, rpcAnswered(res, id));
  }
}

// Short streams back to back; every kSoakCutEvery-th is left after its
// first event, the connection closed mid-stream.
asio::awaitable<void> soakStreams(const Target& t, const Identity& who, uint64_t index, Clock::time_point until,
                                  SoakCounts& n, Failures& failures) {
  Connection c(t.port);
  for (uint64_t seq = 1; Clock::now() < until; ++seq) {
    beast::tcp_stream* s = co_await c.Get(failures);
    if (s == nullptr) continue;
    auto req = rpcRequest(t, who, index * 1'000'000'000 + seq, Ask::kStream);
    if (!req) continue;
    bool cut = seq % kSoakCutEvery == 0;
    n.sent++;
    error_code ec;
    s->expires_after(kIoLimit);
    co_await bhttp::async_write(*s, *req, asio::redirect_error(asio::use_awaitable, ec));
    bhttp::response_parser<bhttp::string_body> parser;
    if (!ec) co_await bhttp::async_read_header(*s, c.Buffer(), parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && cut && parser.get().result_int() == 200) {
      while (!ec && !parser.is_done() && parser.get().body().find("\n\n") == std::string::npos)
        co_await bhttp::async_read_some(*s, c.Buffer(), parser, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        n.answered++;
        n.ok++;
        n.cut++;
        c.Close();
        continue;
      }
    }
    if (!ec) co_await bhttp::async_read(*s, c.Buffer(), parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failures.Add("stream: " + ec.message());
      c.Close();
      continue;
    }
    auto res = parser.release();
    bool whole = res.result_int() == 200 &&
                 res.body().find("\"index\":" + std::to_string(kSoakStreamEvents - 1)) != std::string::npos;
    if (whole) n.streams++;
    tally(n, failures, res, whole);
    if (!res.keep_alive()) c.Close();
  }
}

int soak(orgserver::OrgServer& org, const Target& serve, const Identity& who, int serve_pid, int minutes,
         int threads) {
  auto duration = std::chrono::minutes(minutes);
  std::printf("soak: %d min of mixed traffic through quillet serve: %d connections of JSON POSTs back to back, "
              "%d of event streams (%d events %lld ms apart, one in %d left after its first event), a gateway 401 "
              "every %lld s\n",
              minutes, kSoakJsonConns, kSoakStreamConns, kSoakStreamEvents,
              static_cast<long long>(kSoakStreamInterval.count()), kSoakCutEvery,
              static_cast<long long>(std::chrono::seconds(kSoakRefuseEvery).count()));
  org.Gateway().SetStream({kSoakStreamEvents, kSoakStreamInterval});
  SoakCounts n;
  Failures failures;
  auto start = Clock::now();
  auto until = start + duration;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  int k = 0;
  for (int i = 0; i < kSoakJsonConns; ++i, ++k)
    asio::co_spawn(*ios[static_cast<size_t>(k % threads)], soakJson(serve, who, static_cast<uint64_t>(k + 1), until, n, failures),
                   asio::detached);
  for (int i = 0; i < kSoakStreamConns; ++i, ++k)
    asio::co_spawn(*ios[static_cast<size_t>(k % threads)],
                   soakStreams(serve, who, static_cast<uint64_t>(k + 1), until, n, failures), asio::detached);
  std::vector<std::jthread> running;
  for (auto& io : ios) running.emplace_back([&io] { io->run(); });

  std::printf("\n%8s %10s %14s %12s\n", "t", "RSS MiB", "requests sent", "answered");
  std::vector<long> samples;
  uint64_t refusals = 0;
  auto next_refusal = start + kSoakRefuseEvery;
  auto next_sample = start + kSoakSampleEvery;
  while (next_sample <= until) {
    auto now = Clock::now();
    if (now >= next_refusal) {
      org.Gateway().RefuseNext(1, "bench refusal");
      ++refusals;
      next_refusal += kSoakRefuseEvery;
    }
    if (now >= next_sample) {
      long kb = statusKb(serve_pid, "VmRSS");
      samples.push_back(kb);
      std::printf("%6llds %10.1f %14llu %12llu\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(next_sample - start).count()),
                  mib(kb), static_cast<unsigned long long>(n.sent.load()),
                  static_cast<unsigned long long>(n.answered.load()));
      std::fflush(stdout);
      next_sample += kSoakSampleEvery;
    }
    std::this_thread::sleep_until(std::min(next_refusal, next_sample));
  }
  running.clear();
  org.Gateway().RefuseNext(0, "");
  org.Gateway().SetStream({});

  uint64_t sent = n.sent, answered = n.answered;
  std::printf("\nrequests sent %llu, answered %llu: 200 %llu (streams read whole %llu, left by the tool after the "
              "first event %llu), 503 for a gateway 401 %llu, other %llu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
              static_cast<unsigned long long>(n.ok.load()), static_cast<unsigned long long>(n.streams.load()),
              static_cast<unsigned long long>(n.cut.load()), static_cast<unsigned long long>(n.refused.load()),
              static_cast<unsigned long long>(n.other.load()));
  std::printf("gateway 401s asked for: %llu\n", static_cast<unsigned long long>(refusals));
  for (const auto& f : failures.Shown()) std::printf("  failure: %s\n", f.c_str());
  if (failures.Count() > kFailuresShown)
    std::printf("  ... %llu failures in all\n", static_cast<unsigned long long>(failures.Count()));

  bool all_answered = sent == answered && n.other == 0;
  std::printf("\n%-40s %s\n", "every request answered", all_answered ? "met" : "MISSED");
  if (samples.size() < 3) {
    std::printf("%-40s too few samples (run at least 2 minutes)\n", "RSS stopped growing");
    return 0;
  }
  size_t third = samples.size() / 3;
  long middle = *std::max_element(samples.begin() + static_cast<long>(third),
                                  samples.begin() + static_cast<long>(samples.size() - third));
  long last = *std::max_element(samples.end() - static_cast<long>(third), samples.end());
  // Allocators round what they keep; a growth under 2% (at least 1 MiB) is
  // not a trend.
  long slack = std::max<long>(1024, middle / 50);
  bool flat = last <= middle + slack;
  std::printf("RSS peak of the middle third %.1f MiB, of the last third %.1f MiB\n", mib(middle), mib(last));
  std::printf("%-40s %s\n", "RSS stopped growing", flat ? "met" : "MISSED");
  return 0;
}

// --- the setting ---

// The environment serve gets: this one's, with HOME set to the generated
// home, no session bus (so that the device key stays in its file), the
// local organisation's platform, the gateway's address and nothing else
// that points quillet elsewhere.
// The authority that a gateway over TLS chains to, when ca_file is given.
std::vector<std::string> serveEnvironment(const std::string& home, const orgserver::OrgServer& org,
                                          const std::string& gateway_url, const std::string& ca_file) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("QUILLET_")) changes.emplace_back(std::string(entry.substr(0, entry.find('='))), std::nullopt);
  }
  changes.insert(changes.end(), {{"HOME", home},
                                 {"QUILLET_GATEWAY_URL", gateway_url},
                                 {"QUILLET_PLATFORM_URL", org.PlatformUrl()},
                                 {"APPDATA", std::nullopt},
                                 {"XDG_CONFIG_HOME", std::nullopt},
                                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                 {"XDG_RUNTIME_DIR", home},
                                 {"SSL_CERT_FILE", ca_file.empty() ? std::nullopt : std::optional(ca_file)},
                                 {"TZ", "UTC"}});
  return process::EnvWith(changes);
}

orvane::errors::Result<Running> startServe(const std::string& quillet, const std::string& home,
                                           const orgserver::OrgServer& org, const std::string& gateway_url,
                                           const std::string& ca_file, uint16_t port) {
  process::Options opts;
  opts.env = serveEnvironment(home, org, gateway_url, ca_file);
  opts.dir = home;
  Running serve;
  serve.child = TRY_CTX(process::Start({quillet, "serve", "--port", std::to_string(port)}, opts), "start quillet serve");
  auto deadline = Clock::now() + 15s;
  while (getStatus(port, "/health") != 200) {
    if (Clock::now() > deadline)
      return orvane::errors::Fail("quillet serve never answered /health; it wrote:\n" + serve.child->Err());
    std::this_thread::sleep_for(20ms);
  }
  return serve;
}

// nginx in the foreground with `workers` worker processes ("auto": one per
// core), every path of
// its own under dir, listening on port with the given server block body
// (and, before the server, any upstream blocks). Connections are kept for
// as many requests as the clients send.
orvane::errors::Result<Running> startNginx(const std::string& nginx, const std::string& dir,
                                           const std::string& workers, uint16_t port, const std::string& upstreams,
                                           const std::string& server) {
  TRY(orvane::fsutil::MkdirAll(dir, 0755));
  std::string conf = "daemon off;\n"
                     "worker_processes " + workers + ";\n"
                     "pid " + dir + "/nginx.pid;\n"
                     "error_log " + dir + "/error.log warn;\n"
                     "events { worker_connections 4096; }\n"
                     "http {\n"
                     "  access_log off;\n"
                     "  keepalive_requests 100000000;\n"
                     "  keepalive_timeout 300s;\n"
                     "  client_body_temp_path " + dir + "/client_body;\n"
                     "  proxy_temp_path " + dir + "/proxy;\n"
                     "  fastcgi_temp_path " + dir + "/fastcgi;\n"
                     "  uwsgi_temp_path " + dir + "/uwsgi;\n"
                     "  scgi_temp_path " + dir + "/scgi;\n" +
                     upstreams +
                     "  server {\n"
                     "    listen 127.0.0.1:" + std::to_string(port) + ";\n" +
                     server +
                     "  }\n"
                     "}\n";
  std::string conf_file = orvane::fsutil::Join({dir, "nginx.conf"});
  TRY(orvane::fsutil::WriteFile(conf_file, conf, 0644));
  Running running;
  running.child = TRY_CTX(process::Start({nginx, "-p", dir + "/", "-c", conf_file, "-e", dir + "/error.log"}),
                          "start nginx");
  auto deadline = Clock::now() + 10s;
  while (!accepting(port)) {
    if (Clock::now() > deadline) {
      auto out = running.Stop();
      auto log = orvane::fsutil::ReadFile(dir + "/error.log");
      return orvane::errors::Fail("nginx never listened: " + out.err + (log ? *log : ""));
    }
    std::this_thread::sleep_for(20ms);
  }
  // The master listens before it starts its workers, whose CPU time counts.
  size_t want = workers == "auto" ? std::max(1u, std::thread::hardware_concurrency()) : std::stoul(workers);
  while (withChildren(running.Pid()).size() < want + 1) {
    if (Clock::now() > deadline) return orvane::errors::Fail("nginx never started its workers");
    std::this_thread::sleep_for(20ms);
  }
  return running;
}

// How nginx as the proxy reaches the gateway, and the most KiB it reads of
// a reply at once (0: its default of a page).
struct NginxUpstream {
  bool https = false;
  int read_kib = 0;
};

// nginx as a reverse proxy set up as one would for speed: a worker per
// core, forwarding everything to the gateway over pooled HTTP/1.1 upstream
// connections (over TLS with sessions reused, for a gateway behind TLS),
// each reply passed on as it comes.
orvane::errors::Result<Running> startNginxProxy(const std::string& nginx, const std::string& dir, uint16_t port,
                                                uint16_t gateway_port, const NginxUpstream& up = {}) {
  return startNginx(nginx, dir, "auto", port,
                    "  upstream gateway {\n"
                    "    server 127.0.0.1:" + std::to_string(gateway_port) + ";\n"
                    "    keepalive 64;\n"
                    "    keepalive_requests 100000000;\n"
                    "  }\n",
                    "    location / {\n"
                    "      proxy_pass " + std::string(up.https ? "https" : "http") + "://gateway;\n"
                    "      proxy_http_version 1.1;\n"
                    "      proxy_set_header Connection \"\";\n"
                    "      proxy_buffering off;\n" +
                    // The other buffers' sizes must agree with the first one's.
                    (up.read_kib == 0 ? ""
                                      : "      proxy_buffer_size " + std::to_string(up.read_kib) +
                                            "k;\n      proxy_buffers 4 " + std::to_string(up.read_kib) +
                                            "k;\n      proxy_busy_buffers_size " + std::to_string(2 * up.read_kib) +
                                            "k;\n") +
                    (up.https ? "      proxy_ssl_session_reuse on;\n" : "") +
                    "    }\n");
}

// nginx as the gateway: every request is answered 200 with a JSON-RPC
// result for the call that its X-Bench-Call header names, checking nothing.
orvane::errors::Result<Running> startNginxGateway(const std::string& nginx, const std::string& dir, int workers,
                                                  uint16_t port) {
  return startNginx(nginx, dir, std::to_string(workers), port, "",
                    std::string("    location / {\n"
                                "      default_type application/json;\n"
                                "      return 200 '{\"jsonrpc\":\"2.0\",\"id\":$http_x_bench_call,"
                                "\"result\":{\"server\":\"") +
                        kServer + "\",\"method\":\"tools/list\"}}';\n"
                                  "    }\n");
}

// The median of each figure over the rounds; the failures of them all.
Measured median(std::vector<Measured> rounds) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const auto& m : rounds) v.push_back(m.*field);
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  Measured out;
  out.rps = mid(&Measured::rps);
  out.p50_ms = mid(&Measured::p50_ms);
  out.p99_ms = mid(&Measured::p99_ms);
  out.cpu_us = mid(&Measured::cpu_us);
  out.calls_per_gateway_conn = mid(&Measured::calls_per_gateway_conn);
  for (auto& m : rounds) {
    out.counted += m.counted;
    out.failed += m.failed;
    for (auto& f : m.failures)
      if (out.failures.size() < kFailuresShown) out.failures.push_back(std::move(f));
  }
  return out;
}

std::string fixed(double v, int digits, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s", digits, v, unit);
  return text;
}

void row(const std::string& label, const Measured& m) {
  std::string cpu = m.cpu_us < 0 ? "-" : fixed(m.cpu_us, 1, "");
  std::string per_conn = m.calls_per_gateway_conn < 0 ? "-" : fixed(m.calls_per_gateway_conn, 1, "");
  std::printf("  %-18s %10.0f %9.3f %9.3f %10s %12s %8llu\n", label.c_str(), m.rps, m.p50_ms, m.p99_ms, cpu.c_str(),
              per_conn.c_str(), static_cast<unsigned long long>(m.failed));
  for (const auto& f : m.failures) std::printf("    failure: %s\n", f.c_str());
}

void verdict(const char* what, const std::string& value, const char* target, std::optional<bool> met) {
  std::printf("%-44s %12s   %-22s %s\n", what, value.c_str(), target, !met ? "-" : *met ? "met" : "MISSED");
}

// --- large replies ---

// A gateway of this process for --large, checking nothing: every POST is
// answered 200 with a JSON-RPC result for the call that X-Bench-Call names,
// a text of `bytes` bytes, as JSON, or as an event stream of the reply alone
// when the request accepts only text/event-stream (the MCP SDKs' servers
// write such a reply as one piece).
orvane::errors::Result<std::unique_ptr<orgserver::HttpServer>> startLargeGateway(size_t bytes) {
  auto server = TRY(orgserver::HttpServer::Listen("127.0.0.1", 0, std::nullopt));
  auto text = std::make_shared<const std::string>(bytes, 'x');
  server->Serve(
      [text](const orgserver::Request& r) {
        std::string reply = R"({"jsonrpc":"2.0","id":)" + r.Header(kCallHeader).value_or("0") +
                            R"(,"result":{"content":[{"type":"text","text":")";
        reply.reserve(reply.size() + text->size() + 64);
        reply += *text;
        reply += R"("}],"isError":false}})";
        if (r.Header("Accept").value_or("") != "text/event-stream")
          return orgserver::Response::Body(200, "application/json", std::move(reply));
        auto body = std::make_shared<orgserver::BodyStream>();
        body->pieces = 1;
        body->piece = [reply = std::move(reply)](int) { return "data: " + reply + "\n\n"; };
        orgserver::Response out{200, {{"Content-Type", "text/event-stream"}}, "", {}, {}, {}};
        out.stream = std::move(body);
        return out;
      },
      2);
  return server;
}

// One kept connection of a tool that asks for large results, one at a
// time, and times each from the request's first byte to the reply's last.
class LargeClient {
 public:
  explicit LargeClient(const Target& t) : target_(t) {}

  // The wall time of one call in ms, or nothing (after telling failures)
  // when its reply was not the whole result.
  std::optional<double> Call(const Identity& who, uint64_t id, bool stream, size_t bytes, Failures& failures) {
    error_code ec;
    if (!stream_.socket().is_open()) {
      stream_.connect(loopback(target_.port), ec);
      if (ec) {
        failures.Add(target_.label + ": connect: " + ec.message());
        return std::nullopt;
      }
      stream_.socket().set_option(tcp::no_delay(true), ec);
      // Reads as large as the socket gives, for every target alike.
      buffer_.reserve(64 << 10);
    }
    auto req = rpcRequest(target_, who, id, stream ? Ask::kStream : Ask::kJson);
    if (!req) {
      failures.Add("signing: " + req.error().Message());
      return std::nullopt;
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto start = Clock::now();
    bhttp::write(stream_, *req, ec);
    if (!ec) bhttp::read(stream_, buffer_, parser, ec);
    auto end = Clock::now();
    if (ec) {
      failures.Add(target_.label + ": exchange: " + ec.message());
      stream_.close();
      buffer_.clear();
      return std::nullopt;
    }
    const auto& res = parser.get();
    if (!res.keep_alive()) stream_.close();
    if (!rpcAnswered(res, id) || res.body().size() < bytes) {
      failures.Add(target_.label + ": " + describe(res) + " (" + std::to_string(res.body().size()) + " bytes)");
      return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
  }

 private:
  Target target_;
  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
};

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each round calls every target once for a JSON result and once for an
// event stream, the targets' order turning from round to round; the first
// round is not counted. Prints the medians and serve's time over the
// fastest nginx's.
int largeReplies(const std::vector<Target>& targets, const Identity& who, size_t bytes, int rounds) {
  std::printf("results of %zu bytes, one call at a time on a kept connection per target, %d rounds after one "
              "uncounted, the targets taking turns\n\n",
              bytes, rounds);
  std::fflush(stdout);
  std::vector<std::unique_ptr<LargeClient>> clients;
  for (const auto& t : targets) clients.push_back(std::make_unique<LargeClient>(t));
  // ms[kind][target]: kind 0 JSON, 1 event stream.
  std::vector<std::vector<std::vector<double>>> ms(2, std::vector<std::vector<double>>(targets.size()));
  Failures failures;
  uint64_t id = 1;
  for (int round = 0; round <= rounds; ++round)
    for (int kind = 0; kind < 2; ++kind)
      for (size_t k = 0; k < targets.size(); ++k) {
        size_t ti = (k + static_cast<size_t>(round)) % targets.size();
        auto took = clients[ti]->Call(who, id++, kind == 1, bytes, failures);
        if (took && round > 0) ms[static_cast<size_t>(kind)][ti].push_back(*took);
      }
  std::printf("  %-26s %14s %14s\n", "median ms", "JSON", "event stream");
  std::vector<double> med[2];
  for (size_t ti = 0; ti < targets.size(); ++ti) {
    for (int kind = 0; kind < 2; ++kind) med[kind].push_back(medianOf(ms[static_cast<size_t>(kind)][ti]));
    std::string name = targets[ti].label == "direct" ? "direct to the gateway" : "through " + targets[ti].label;
    std::printf("  %-26s %14.2f %14.2f\n", name.c_str(), med[0][ti], med[1][ti]);
  }
  for (const auto& f : failures.Shown()) std::printf("    failure: %s\n", f.c_str());
  std::printf("\n");
  size_t serve_at = 0;
  std::optional<size_t> fastest[2];
  for (size_t ti = 0; ti < targets.size(); ++ti) {
    if (targets[ti].label == "quillet serve") serve_at = ti;
    if (!targets[ti].label.starts_with("nginx")) continue;
    for (int kind = 0; kind < 2; ++kind)
      if (!fastest[kind] || med[kind][ti] < med[kind][*fastest[kind]]) fastest[kind] = ti;
  }
  for (int kind = 0; kind < 2; ++kind) {
    if (!fastest[kind]) continue;
    double over = med[kind][*fastest[kind]] > 0 ? med[kind][serve_at] / med[kind][*fastest[kind]] : 0;
    std::string what = std::string("serve / fastest nginx, ") + (kind == 0 ? "JSON" : "event stream");
    verdict(what.c_str(), fixed(over, 2, "x"), "target within 1.2x", over <= kLargeOverNginx);
  }
  if (auto load = orvane::fsutil::ReadFile("/proc/loadavg")) std::printf("load average at the end: %s", load->c_str());
  if (failures.Count() > 0)
    std::printf("\nwarning: %llu replies were not the whole result\n",
                static_cast<unsigned long long>(failures.Count()));
  return 0;
}


}  // namespace

int main(int argc, char** argv) {
  int duration_s = 5, warmup_s = 1, rounds = 1, streams = 1000, client_threads = 2, soak_minutes = 0;
  bool streamed = false, tls = false;
  int large_mb = 0;
  // Enough that the direct figures are the gateway's, not its threads'.
  int org_threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  int gateway_workers = 4;
  std::vector<int> conns = {1, 16, 64};
  std::string quillet = QUILLET_PATH, nginx = kNginx, gateway_kind = "org";
  namespace bench = orvane::bench;
  if (!bench::ParseOptions(
          argc, argv,
          {bench::CountOption("--duration", duration_s), bench::CountOption("--warmup", warmup_s),
           bench::CountOption("--rounds", rounds), {"--conns", [&](std::string_view v) { return parseCounts(v, conns); }},
           bench::CountOption("--streams", streams), bench::CountOption("--client-threads", client_threads),
           bench::CountOption("--org-threads", org_threads), bench::CountOption("--gateway-workers", gateway_workers),
           bench::CountOption("--soak", soak_minutes), bench::TextOption("--quillet", quillet),
           bench::TextOption("--nginx", nginx), bench::FlagOption("--streamed", streamed),
           bench::FlagOption("--tls", tls), bench::CountOption("--large", large_mb),
           {"--gateway", [&](std::string_view v) {
              gateway_kind = v;
              return gateway_kind == "org" || gateway_kind == "nginx";
            }}}))
    return usage();
  const bool nginx_gateway = gateway_kind == "nginx";
  if (nginx_gateway && (soak_minutes > 0 || streamed || tls)) {
    std::fprintf(stderr, "bench_proxy: --soak, --streamed and --tls need the organisation's gateway (--gateway org)\n");
    return 2;
  }
  if (large_mb > 0 && (nginx_gateway || soak_minutes > 0 || streamed || tls)) {
    std::fprintf(stderr, "bench_proxy: --large goes with none of --gateway nginx, --soak, --streamed, --tls\n");
    return 2;
  }
  const Ask ask = streamed ? Ask::kStreamedCall : Ask::kJson;
  bool have_nginx = ::access(nginx.c_str(), X_OK) == 0;
  if (nginx_gateway && !have_nginx) {
    std::fprintf(stderr, "bench_proxy: --gateway nginx needs %s (apt-get install nginx)\n", nginx.c_str());
    return 1;
  }
  // serve runs in its home: a relative path would be looked up there.
  quillet = fs::absolute(quillet).string();
  rlim_t files = raiseFileLimit();

  const char* tmp = std::getenv("TMPDIR");
  std::string root = orvane::fsutil::Join({tmp && *tmp ? tmp : "/tmp", "bench_proxy.XXXXXX"});
  if (::mkdtemp(root.data()) == nullptr) {
    std::perror("bench_proxy: mkdtemp");
    return 1;
  }
  TreeRemover remover{root};
  // nginx's workers drop to an unprivileged user that must reach its paths.
  ::chmod(root.c_str(), 0711);
  std::string home = orvane::fsutil::Join({root, "home"});

  orgserver::Options org_options;
  org_options.threads = org_threads;
  org_options.record = false;
  // Over TLS the organisation's certificate is signed by an authority made
  // for the run, which serve is told to trust.
  std::string ca_file;
  if (tls) {
    auto ca = orgserver::MakeTestCa(root);
    if (!ca) {
      std::fprintf(stderr, "bench_proxy: test authority: %s\n", ca.error().Message().c_str());
      return 1;
    }
    org_options.tls = ca->server;
    ca_file = ca->ca_file;
  }
  auto started = orgserver::OrgServer::Start(org_options);
  if (!started) {
    std::fprintf(stderr, "bench_proxy: %s\n", started.error().Message().c_str());
    return 1;
  }
  auto& org = **started;
  org.Registry().SetServers({{.id = "srv-bench", .name = kServer, .tools = {{.name = kTool}}}});
  auto tokens = org.Identity().SignIn();
  auto key = orvane::jwtauth::GenerateEC("P-256");
  if (!key) {
    std::fprintf(stderr, "bench_proxy: device key: %s\n", key.error().Message().c_str());
    return 1;
  }
  // serve makes its own device key at its first signed request and keeps it
  // in its file: the gateway checks each proof under the key it names.
  if (auto written = orvane::bench::WriteCredentials(home, tokens.access_token, tokens.refresh_token); !written) {
    std::fprintf(stderr, "bench_proxy: writing the home: %s\n", written.error().Message().c_str());
    return 1;
  }
  Identity who{tokens.access_token, "org-example", org.McpUrl(kServer), *key, ""};

  // The gateway: the organisation's, which checks every token and proof, or
  // nginx answering at once, so that what a proxy costs shows alone. The
  // platform stays the organisation's either way.
  std::string gateway_url = org.Url();
  uint16_t gateway_port = org.Port();
  Running gateway_nginx;
  if (nginx_gateway) {
    gateway_port = orvane::testutil::FreePort();
    auto g = startNginxGateway(nginx, orvane::fsutil::Join({root, "nginx-gateway"}), gateway_workers, gateway_port);
    if (!g) {
      std::fprintf(stderr, "bench_proxy: nginx as the gateway: %s\n", g.error().Message().c_str());
      return 1;
    }
    gateway_nginx = std::move(*g);
    gateway_url = "http://127.0.0.1:" + std::to_string(gateway_port);
    who.proof_url = gateway_url + orgserver::OrgServer::McpPath(kServer);
    // One proof of the right size serves every request of the clients that
    // bypass serve; serve still signs one per request.
    auto proof = orvane::deviceproof::Generate(who.key, "POST", who.proof_url, rpcBody(1), orvane::timeutil::NowUTC());
    if (!proof) {
      std::fprintf(stderr, "bench_proxy: signing: %s\n", proof.error().Message().c_str());
      return 1;
    }
    who.fixed_proof = *proof;
  }

  // The gateway of large results: one of this process, which checks
  // nothing, so the clients that bypass serve send no proof it would check.
  std::unique_ptr<orgserver::HttpServer> large_gateway;
  if (large_mb > 0) {
    auto g = startLargeGateway(static_cast<size_t>(large_mb) << 20);
    if (!g) {
      std::fprintf(stderr, "bench_proxy: the gateway of large results: %s\n", g.error().Message().c_str());
      return 1;
    }
    large_gateway = std::move(*g);
    gateway_port = large_gateway->Port();
    gateway_url = "http://127.0.0.1:" + std::to_string(gateway_port);
    who.proof_url = gateway_url + orgserver::OrgServer::McpPath(kServer);
  }

  uint16_t serve_port = orvane::testutil::FreePort();
  auto serve = startServe(quillet, home, org, gateway_url, ca_file, serve_port);
  if (!serve) {
    std::fprintf(stderr, "bench_proxy: %s\n", serve.error().Message().c_str());
    return 1;
  }
  int serve_pid = serve->Pid();
  Target direct{"direct", gateway_port, true, nginx_gateway ? withChildren(gateway_nginx.Pid()) : std::vector<int>{}};
  Target through_serve{"quillet serve", serve_port, false, {serve->Pid()}};
  if (nginx_gateway)
    std::printf("gateway: nginx answering at %s (%d workers, no checks), platform %s; ", gateway_url.c_str(),
                gateway_workers, org.PlatformUrl().c_str());
  else if (large_gateway)
    std::printf("gateway: this process answering at %s with results of %d MiB (no checks), platform %s; ",
                gateway_url.c_str(), large_mb, org.PlatformUrl().c_str());
  else
    std::printf("gateway %s (%d threads), ", org.Url().c_str(), org_threads);
  std::printf("quillet serve pid %d on port %u, descriptors up to %llu\n", serve_pid, serve_port,
              static_cast<unsigned long long>(files));
  // Other work on the machine moves every figure: say how busy it was.
  if (auto load = orvane::fsutil::ReadFile("/proc/loadavg"))
    std::printf("load average at the start: %s", load->c_str());
  std::fflush(stdout);

  if (soak_minutes > 0) return soak(org, through_serve, who, serve_pid, soak_minutes, client_threads);

  // The load's clients speak plain HTTP: over TLS only serve and nginx
  // reach the gateway.
  std::vector<Target> targets = {direct, through_serve};
  if (tls) targets.erase(targets.begin());
  Running nginx_running;
  std::string nginx_note;
  if (!have_nginx) {
    nginx_note = "nginx: skipped, " + nginx + " not found (apt-get install nginx enables it)";
  } else {
    uint16_t nginx_port = orvane::testutil::FreePort();
    auto n = startNginxProxy(nginx, orvane::fsutil::Join({root, "nginx"}), nginx_port, gateway_port,
                             {.https = tls, .read_kib = 0});
    if (n) {
      nginx_running = std::move(*n);
      targets.push_back({"nginx", nginx_port, true, withChildren(nginx_running.Pid())});
    } else if (nginx_gateway) {
      std::fprintf(stderr, "bench_proxy: nginx as the proxy: %s\n", n.error().Message().c_str());
      return 1;
    } else {
      nginx_note = "nginx: skipped, " + n.error().Message();
    }
  }

  if (large_mb > 0) {
    // nginx passes a reply on in reads of a page by default; the same
    // nginx reading 64 KiB at a time is the faster yardstick for large ones.
    Running nginx_large;
    if (nginx_running.child) {
      uint16_t port = orvane::testutil::FreePort();
      auto n = startNginxProxy(nginx, orvane::fsutil::Join({root, "nginx-64k"}), port, gateway_port,
                               {.https = false, .read_kib = 64});
      if (!n) {
        std::fprintf(stderr, "bench_proxy: nginx as the proxy: %s\n", n.error().Message().c_str());
        return 1;
      }
      nginx_large = std::move(*n);
      targets.push_back({"nginx, 64k reads", port, true, withChildren(nginx_large.Pid())});
    } else {
      std::printf("%s\n", nginx_note.c_str());
    }
    return largeReplies(targets, who, static_cast<size_t>(large_mb) << 20, rounds > 1 ? rounds : 20);
  }

  std::printf("%s back to back on keep-alive connections, %d s after %d s of warm-up, %d client threads",
              streamed ? "tool calls answered as event streams" : "small JSON-RPC POSTs", duration_s, warmup_s,
              client_threads);
  if (tls) std::printf(", the gateway behind TLS");
  if (rounds > 1) std::printf("; the median of %d rounds, the targets taking turns", rounds);
  std::printf("\n\n");
  std::fflush(stdout);
  // runs[target][concurrency]: one per round. At each concurrency the
  // targets take turns, so that a burst of other work on the machine falls
  // on all of them alike.
  std::vector<std::vector<std::vector<Measured>>> runs(targets.size(), std::vector<std::vector<Measured>>(conns.size()));
  for (size_t ci = 0; ci < conns.size(); ++ci)
    for (int round = 0; round < rounds; ++round)
      for (size_t ti = 0; ti < targets.size(); ++ti)
        runs[ti][ci].push_back(measure(targets[ti], who, ask, conns[ci], client_threads,
                                       std::chrono::seconds(warmup_s), std::chrono::seconds(duration_s),
                                       nginx_gateway ? std::function<uint64_t()>()
                                                     : [&org] { return org.AcceptedConnections(); }));
  std::vector<std::vector<Measured>> results(targets.size());
  std::printf("  %-18s %10s %9s %9s %10s %12s %8s\n", "", "req/s", "p50 ms", "p99 ms", "cpu us/req", "calls/gw conn",
              "failed");
  for (size_t ti = 0; ti < targets.size(); ++ti) {
    const std::string& name = targets[ti].label;
    std::printf("%s\n", name == "direct" ? "direct to the gateway" : ("through " + name).c_str());
    for (size_t ci = 0; ci < conns.size(); ++ci) {
      results[ti].push_back(median(runs[ti][ci]));
      row(std::to_string(conns[ci]) + (conns[ci] == 1 ? " connection" : " connections"), results[ti].back());
    }
  }
  if (!nginx_note.empty()) std::printf("%s\n", nginx_note.c_str());

  // The idle streams need the organisation's gateway, which can hold them.
  std::optional<IdleStreams> idle;
  if (!nginx_gateway) {
    std::printf("\n%d idle event streams through quillet serve\n", streams);
    idle = holdIdleStreams(org, serve_port, serve_pid, streams);
    std::printf("  opened %d of %d; the gateway serves %d; serve's RSS %.1f MiB before, %.1f MiB with them open\n",
                idle->opened, idle->wanted, idle->open_at_gateway, mib(idle->rss_before_kb), mib(idle->rss_kb));
    for (const auto& f : idle->failures) std::printf("    failure: %s\n", f.c_str());
    std::printf("  serve's descriptors: %d before, %d with them open, %d 2 s after the tools closed them\n",
                idle->fds_before, idle->fds_open, idle->fds_after);
  }

  std::printf("\n");
  auto at = [&](int want) -> std::optional<size_t> {
    for (size_t i = 0; i < conns.size(); ++i)
      if (conns[i] == want) return i;
    return std::nullopt;
  };
  auto one = at(1), many = at(64);
  auto target_at = [&](std::string_view label) -> std::optional<size_t> {
    for (size_t i = 0; i < targets.size(); ++i)
      if (targets[i].label == label) return i;
    return std::nullopt;
  };
  auto direct_at = target_at("direct"), serve_at = target_at("quillet serve"), nginx_at = target_at("nginx");
  // Against the organisation's gateway serve is judged by what it adds to
  // the direct figures; against nginx as the gateway, by its throughput
  // beside nginx's as the proxy.
  for (size_t ti = 1; direct_at && ti < targets.size(); ++ti) {
    const std::string& name = targets[ti].label;
    bool judged = name == "quillet serve" && !nginx_gateway;
    if (one) {
      double added = results[ti][*one].p50_ms - results[0][*one].p50_ms;
      std::string what = name + " p50 - direct p50, 1 connection";
      verdict(what.c_str(), fixed(added, 3, " ms"), judged ? "target under 0.3 ms" : "",
              judged ? std::optional<bool>(added < kAddedP50Ms) : std::nullopt);
    }
    if (many) {
      double direct_rps = results[0][*many].rps;
      double share = direct_rps > 0 ? results[ti][*many].rps / direct_rps : 0;
      std::string what = name + " / direct req/s, 64 connections";
      verdict(what.c_str(), fixed(share * 100, 1, " %"), judged ? "target at least 50 %" : "",
              judged ? std::optional<bool>(share >= kThroughputShare) : std::nullopt);
    }
  }
  if (tls && serve_at && nginx_at && one) {
    double over = results[*serve_at][*one].p50_ms - results[*nginx_at][*one].p50_ms;
    verdict("quillet serve p50 - nginx p50, 1 connection", fixed(over, 3, " ms"), "", std::nullopt);
  }
  // A kept tool connection's calls share a gateway connection, however
  // their replies came.
  if (serve_at && one && results[*serve_at][*one].calls_per_gateway_conn >= 0) {
    double per = results[*serve_at][*one].calls_per_gateway_conn;
    verdict("quillet serve calls per gateway conn, 1 conn", fixed(per, 1, ""), streamed ? "target at least 20" : "",
            streamed ? std::optional<bool>(per >= kCallsPerGatewayConn) : std::nullopt);
  }
  if (nginx_gateway && targets.size() == 3) {
    for (size_t ci = 0; ci < conns.size(); ++ci) {
      double nginx_rps = results[2][ci].rps;
      double share = nginx_rps > 0 ? results[1][ci].rps / nginx_rps : 0;
      bool judged = conns[ci] == 64;
      std::string what = "quillet serve / nginx req/s, " + std::to_string(conns[ci]) +
                         (conns[ci] == 1 ? " connection" : " connections");
      verdict(what.c_str(), fixed(share * 100, 1, " %"), judged ? "target at least 50 %" : "",
              judged ? std::optional<bool>(share >= kShareOfNginx) : std::nullopt);
    }
    if (one) {
      double over = results[1][*one].p50_ms - results[2][*one].p50_ms;
      verdict("quillet serve p50 - nginx p50, 1 connection", fixed(over, 3, " ms"), "target within 0.1 ms",
              over <= kOverNginxP50Ms);
    }
  }
  if (idle)
    verdict(("serve RSS with " + std::to_string(streams) + " idle streams").c_str(), fixed(mib(idle->rss_kb), 1, " MiB"),
            "target under 100 MiB", idle->opened == streams && mib(idle->rss_kb) < kIdleRssMib);

  if (auto load = orvane::fsutil::ReadFile("/proc/loadavg")) std::printf("load average at the end: %s", load->c_str());
  uint64_t failed = 0;
  for (const auto& per : results)
    for (const auto& m : per) failed += m.failed;
  int unopened = idle ? idle->wanted - idle->opened : 0;
  std::printf("\n");
  if (failed == 0 && unopened == 0)
    std::printf(idle ? "every reply: 200 with the call's result; every stream opened\n"
                     : "every reply: 200 with the call's result\n");
  else
    std::printf("warning: %llu replies were not 200 with the call's result, %d streams did not open\n",
                static_cast<unsigned long long>(failed), unopened);
  return 0;
}
