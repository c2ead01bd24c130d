// Hostile clients against the real `quillet serve`: requests built to
// exhaust its memory, its time or its descriptors, each answered or
// refused while a well-behaved tool's requests go on being answered.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "tests/serve/serve_fixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1 << 20;
// serve holds a body up to 64 MiB; past the body it refuses it unread. The
// bound leaves room for one such body (and, under the sanitizers, for the
// memory they keep of freed blocks).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMaxRssKiB = 1536 * 1024;
#else
constexpr long kMaxRssKiB = 512 * 1024;
#endif

// A connection to 127.0.0.1:port as a hostile client holds it.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = Loopback(port);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() {
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool Connected() const { return connected_; }

  // Whether all of it was written; false once serve closed or reset.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends the piece `times` times, or every `pause` until stopped, on a
  // thread of its own, until serve stops taking them.
  void SendInBackground(std::string piece, uint64_t times, std::chrono::milliseconds pause = {}) {
    writer_ = std::thread([this, piece = std::move(piece), times, pause] {
      for (uint64_t i = 0; i < times && !stop_; ++i) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        if (!Send(piece)) return;
      }
    });
  }

  // Everything serve sends until it closes the connection; gives up after
  // `limit` (closed() stays false then).
  std::string ReadToClose(std::chrono::milliseconds limit) {
    std::string got;
    auto deadline = Clock::now() + limit;
    char buf[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      closed_ = true;  // the end, or a reset after the reply
      break;
    }
    stop_ = true;
    return got;
  }
  bool Closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

int StatusOf(std::string_view reply) { return reply.size() >= 12 ? std::atoi(std::string(reply.substr(9, 3)).c_str()) : 0; }

// A field of /proc/PID/status in KiB, or -1.
long StatusKiB(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}

size_t OpenDescriptors(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// A connection that never sends a byte is closed after 120 s (serve's idle
// time-out). A tool waits less than that for its reply, so that one let in
// only then, by no room being made, fails.
constexpr auto kToolPatience = 100s;

class HostileClientTest : public ServeTest {
 protected:
  // A well-behaved tool's call goes through; the hostile clients' time-outs
  // are longer than the wait, so they are not what let it through.
  ::testing::AssertionResult ToolIsAnswered() {
    HttpReply r = Exchange(port_, "POST", "/github/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})",
                           {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, kToolPatience);
    if (r.status != 200) return ::testing::AssertionFailure() << "status " << r.status << " " << r.error << r.body;
    return ::testing::AssertionSuccess();
  }

  // Opens n connections to serve that never send a byte, into fds.
  void OpenIdle(int n, std::vector<int>& fds) const {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0) << i;
      fds.push_back(fd);
      sockaddr_in addr = Loopback(port_);
      int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << i << ": " << std::strerror(errno);
    }
  }

  // serve started and listening with that descriptor limit, soft and hard,
  // beside `connections` of this process's own (which takes its hard
  // limit); null, and a failed test, otherwise.
  std::unique_ptr<process::Child> ServingWithLimit(rlim_t serve_limit, int connections) {
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max < static_cast<rlim_t>(connections + 512)) {
      ADD_FAILURE() << "the hard descriptor limit is too low for this test";
      return nullptr;
    }
    rlimit raised{own.rlim_max, own.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
      return nullptr;
    }
    const std::string limit = std::to_string(serve_limit);
    auto serve = home_.StartUnder({"prlimit", "--nofile=" + limit + ":" + limit, "--"},
                                  {"serve", "--port", std::to_string(port_)});
    if (!serve) return nullptr;
    if (auto listening = WaitListening(*serve); !listening) {
      ADD_FAILURE() << listening.message();
      return nullptr;
    }
    return serve;
  }

  std::string Post(std::string_view headers) const {
    return "POST /github/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + std::string(headers);
  }
};

TEST_F(HostileClientTest, MalformedAndHugeRequestsAreRefusedUnread) {
  SignIn();
  auto serve = Serving();
  ASSERT_TRUE(serve);
  ASSERT_TRUE(ToolIsAnswered());
  const std::string mib(kMiB, 'a');
  struct Case {
    const char* name;
    std::string head;
    std::string piece;     // sent after the head, again and again, while the reply is awaited
    uint64_t pieces = 0;
    int status;
  } cases[] = {
      {"length of 100 GB", Post("Content-Length: 100000000000\r\n\r\na"), "", 0, 413},
      {"length past 64 MiB", Post("Content-Length: " + std::to_string(64 * kMiB + 1) + "\r\n\r\n"), mib, 65, 413},
      {"chunked body growing past 64 MiB", Post("Transfer-Encoding: chunked\r\n\r\n"), "100000\r\n" + mib + "\r\n",
       80, 413},
      {"foreign origin, 2 GiB body", Post("Origin: http://evil.example\r\nContent-Length: 2147483648\r\n\r\n"), mib,
       2048, 403},
      {"negative length", Post("Content-Length: -5\r\n\r\n"), "", 0, 400},
      {"length not a number", Post("Content-Length: ten\r\n\r\n"), "", 0, 400},
      {"lengths that differ", Post("Content-Length: 2\r\nContent-Length: 20\r\n\r\n{}"), "", 0, 400},
      {"length and chunked", Post("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"), "", 0, 400},
      {"bad chunk size", Post("Transfer-Encoding: chunked\r\n\r\n-2\r\n{}\r\n0\r\n\r\n"), "", 0, 400},
      {"header line without a colon", Post("X-No-Colon\r\nContent-Length: 2\r\n\r\n{}"), "", 0, 400},
      {"100 KB of headers", Post("X-Padding: " + std::string(100000, 'p') + "\r\n\r\n"), "", 0, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = org_->CountOf("/github/mcp");
    RawConnection hostile(port_);
    ASSERT_TRUE(hostile.Connected());
    hostile.Send(c.head);
    if (c.pieces > 0) hostile.SendInBackground(c.piece, c.pieces);
    auto reply = hostile.ReadToClose(kPatience);
    EXPECT_EQ(StatusOf(reply), c.status) << reply.substr(0, 300);
    EXPECT_TRUE(hostile.Closed());
    EXPECT_TRUE(ToolIsAnswered());
    EXPECT_EQ(org_->CountOf("/github/mcp"), before + 1);
    long rss = StatusKiB(serve->Pid(), "VmRSS:");
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, kMaxRssKiB) << "serve holds " << rss / 1024 << " MiB";
  }
  EXPECT_LT(StatusKiB(serve->Pid(), "VmHWM:"), kMaxRssKiB);
  ExpectCleanStop(*serve);
}

// Eight uploads in chunks that never end: serve holds at most its bound on
// all bodies together, tells those past it to come back (503) or refuses
// those past 64 MiB (413), and gives the memory back once they ended.
TEST_F(HostileClientTest, EndlessUploadsTogetherAreBoundedAndGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers keep freed memory of their own";
#endif
  constexpr uint64_t kEndless = ~uint64_t{0};
  SignIn();
  auto serve = Serving();
  ASSERT_TRUE(serve);
  ASSERT_TRUE(ToolIsAnswered());
  const long before = StatusKiB(serve->Pid(), "VmRSS:");
  ASSERT_GT(before, 0);
  const std::string piece = "100000\r\n" + std::string(kMiB, 'u') + "\r\n";
  {
    std::vector<std::unique_ptr<RawConnection>> uploads;
    for (int i = 0; i < 8; ++i) {
      uploads.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(uploads.back()->Connected());
      uploads.back()->Send(Post("Transfer-Encoding: chunked\r\n\r\n"));
      uploads.back()->SendInBackground(piece, kEndless);
    }
    std::map<int, int> statuses;
    for (auto& u : uploads) ++statuses[StatusOf(u->ReadToClose(kPatience))];
    for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 503 || status == 413) << n << " got " << status;
    EXPECT_GT(statuses[503], 0);
    EXPECT_TRUE(ToolIsAnswered());
  }
  // The bound (256 MiB), and what a growing body briefly holds beside it.
  const long peak = StatusKiB(serve->Pid(), "VmHWM:");
  EXPECT_LT(peak - before, 400 * 1024) << before / 1024 << " MiB before, " << peak / 1024 << " MiB at most";
  // Not all of it comes back (the allocator keeps some of what its threads
  // freed), but nothing near what the bodies held together.
  long after = 0;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        after = StatusKiB(serve->Pid(), "VmRSS:");
        return after - before < 128 * 1024;
      }))
      << before / 1024 << " MiB before, " << after / 1024 << " MiB after";
  ExpectCleanStop(*serve);
}

// A header or a body sent a byte at a time holds its connection only for
// the header's 15 s (from its first byte) or the body's 30 s. The trickles
// go on until serve cuts them, so a close is a cut.
TEST_F(HostileClientTest, TrickledRequestsAreCutOff) {
  constexpr uint64_t kEndless = ~uint64_t{0};
  SignIn();
  auto serve = Serving();
  ASSERT_TRUE(serve);
  RawConnection header(port_), body(port_);
  ASSERT_TRUE(header.Connected() && body.Connected());
  auto started = Clock::now();
  header.Send(Post("X-Slow: "));
  header.SendInBackground("s", kEndless, 100ms);
  body.Send(Post("Content-Length: 100000\r\n\r\n"));
  body.SendInBackground("b", kEndless, 100ms);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ToolIsAnswered()) << i;
  EXPECT_EQ(header.ReadToClose(kPatience), "");
  EXPECT_TRUE(header.Closed());
  EXPECT_GE(Clock::now() - started, 15s);
  EXPECT_EQ(body.ReadToClose(kPatience), "");
  EXPECT_TRUE(body.Closed());
  EXPECT_GE(Clock::now() - started, 30s);
  EXPECT_TRUE(ToolIsAnswered());
  ExpectCleanStop(*serve);
}

// 5,000 connections that never send a byte, against a serve whose
// descriptor limit is 1,024 and can go no higher: serve stays within its
// limit, asks the longest idle of them to leave to let a tool in, and is as
// before once they go.
TEST_F(HostileClientTest, FiveThousandIdleConnectionsLeaveRoomForTools) {
  constexpr int kIdle = 5000;
  constexpr rlim_t kServeLimit = 1024;
  SignIn();
  auto serve = ServingWithLimit(kServeLimit, kIdle);
  ASSERT_TRUE(serve);
  ASSERT_TRUE(ToolIsAnswered());

  std::vector<int> idle;
  ASSERT_NO_FATAL_FAILURE(OpenIdle(kIdle, idle));
  // The first tool may wait while serve works through the queue, the next
  // ones while the longest idle leave; none waits for the idle time-out.
  EXPECT_TRUE(ToolIsAnswered());
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(ToolIsAnswered()) << i;
    EXPECT_EQ(Exchange(port_, "GET", "/health", "", {}, kToolPatience).status, 200) << i;
  }
  EXPECT_LT(OpenDescriptors(serve->Pid()), kServeLimit);
  EXPECT_LT(StatusKiB(serve->Pid(), "VmRSS:"), kMaxRssKiB);
  EXPECT_TRUE(LogLines(serve->Err(), "upstream request failed").empty()) << serve->Err();

  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(testutil::WaitUntil([&] { return OpenDescriptors(serve->Pid()) < 100; }))
      << OpenDescriptors(serve->Pid()) << " descriptors open";
  EXPECT_TRUE(ToolIsAnswered());
  ExpectCleanStop(*serve);
}

// What became of one request of a tool that pauses before sending it.
struct Asked {
  int status = 0;          // of the reply; 0 when none came
  bool dismissed = false;  // serve had closed the idle connection before the request left
};

// Sends `request` on the connection after the pause, unless serve has
// closed it by then, and reads the reply.
Asked AskAfter(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds pause, const std::string& request) {
  namespace bhttp = boost::beast::http;
  std::this_thread::sleep_for(pause);
  Asked asked;
  pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    asked.dismissed = true;
    return asked;
  }
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  if (!ec) bhttp::read(socket, buffer, res, ec);
  if (!ec) asked.status = res.result_int();
  return asked;
}

// With 256 descriptors, 1,000 tools at once, each pausing up to 2 s before
// its first request, or between its first and its second on a kept
// connection. serve may close a connection idle at its bound before the
// request leaves, but every request that reaches it is answered: served,
// or told to come back.
TEST_F(HostileClientTest, EveryRequestReadIsAnsweredAtTheDescriptorLimit) {
  constexpr int kTools = 1000;
  constexpr rlim_t kServeLimit = 256;
  SignIn();
  auto serve = ServingWithLimit(kServeLimit, kTools);
  ASSERT_TRUE(serve);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})";
  const std::string call = Post("Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  struct Case {
    const char* name;
    bool second;  // the pause comes after a first request answered
  } cases[] = {{"first requests", false}, {"second requests", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    std::vector<Asked> fates(kTools);
    std::atomic<int> unconnected{0};
    {
      std::vector<std::jthread> tools;
      for (int i = 0; i < kTools; ++i)
        tools.emplace_back([&, i] {
          boost::asio::ip::tcp::socket socket(io);
          boost::system::error_code ec;
          socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
          if (ec) {
            ++unconnected;
            return;
          }
          const auto pause = std::chrono::milliseconds(i * 7919 % 2000);
          if (c.second) {
            Asked first = AskAfter(socket, {}, call);
            if (first.status != 200) {
              fates[i] = first;
              return;
            }
          }
          fates[i] = AskAfter(socket, pause, call);
        });
    }
    EXPECT_EQ(unconnected.load(), 0);
    int unanswered = 0, served = 0, dismissed = 0;
    std::map<int, int> statuses;
    for (const auto& f : fates) {
      if (f.dismissed) ++dismissed;
      else if (f.status == 0) ++unanswered;
      else ++statuses[f.status];
      served += f.status == 200;
    }
    EXPECT_EQ(unanswered, 0) << served << " served, " << dismissed << " dismissed";
    for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 200 || status == 503) << n << " answered " << status;
  }
  EXPECT_TRUE(ToolIsAnswered());
  ExpectCleanStop(*serve);
}

// Started with the soft descriptor limit a shell leaves, serve takes the
// hard one and says so: 5,000 idle connections are all held and a tool's
// probes are answered beside them.
TEST_F(HostileClientTest, SoftDescriptorLimitIsRaisedToTheHardOne) {
  constexpr int kIdle = 5000;
  SignIn();
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, static_cast<rlim_t>(kIdle + 512)) << "the hard descriptor limit is too low for this test";
  // serve inherits the common soft limit; this process takes the hard one.
  rlimit lower{1024, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  auto serve = StartServe();
  rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_TRUE(serve);
  ASSERT_TRUE(WaitListening(*serve));
  auto said = LogLines(serve->Err(), "open-file limit");
  EXPECT_EQ(said.size(), 1u) << serve->Err();
  for (const auto& line : said) {
    EXPECT_EQ(line.value("soft", 0LL), static_cast<long long>(own.rlim_max)) << line;
    EXPECT_EQ(line.value("hard", 0LL), static_cast<long long>(own.rlim_max)) << line;
  }

  std::vector<int> idle;
  ASSERT_NO_FATAL_FAILURE(OpenIdle(kIdle, idle));
  EXPECT_TRUE(testutil::WaitUntil([&] { return OpenDescriptors(serve->Pid()) >= kIdle; }))
      << OpenDescriptors(serve->Pid()) << " descriptors open";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Exchange(port_, "GET", "/health").status, 200) << i;
  EXPECT_TRUE(ToolIsAnswered());
  for (int fd : idle) ::close(fd);
  ExpectCleanStop(*serve);
}

}  // namespace
}  // namespace orvane::testing
