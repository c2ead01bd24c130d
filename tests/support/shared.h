// What the tests share with the benchmarks, with no test framework in it:
// the one way to wait for what is bound to happen, a free loopback port to
// start a server on, the check that a file changed only by one insertion, a
// large scan of a machine and a large list of servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::testutil {

// How long a test waits for something that is bound to happen (a reply, a
// log line, a file, an exit): a backstop against a hang, which no load on
// the machine comes near, never a bound on how soon it must happen. Every
// wait of the tests and the benchmarks has this patience.
inline constexpr std::chrono::seconds kPatience{120};

// Asks `done` until it answers true, at once and then every few
// milliseconds; false when kPatience passed first. `done` runs on the
// calling thread, between asks nothing of it is held. Any thread.
bool WaitUntil(const std::function<bool()>& done);

// The bytes inserted into `was` to make `now`, when `now` is `was` with one
// run of bytes inserted ("" when the two are equal); nothing when `now`
// differs from `was` in any other way.
std::optional<std::string> Insertion(std::string_view was, std::string_view now);

// A port on 127.0.0.1 that nothing listened on a moment ago, which neither
// this process nor the kernel's choice of ports for others will hand out
// again: a server started on it later finds it free, and a connection to it
// meanwhile is refused. Throws std::system_error when no port is left, which
// fails the test that asks. Any thread.
uint16_t FreePort();

// The audit of a machine whose nine AI tools hold `servers` servers each,
// a third of them the gateway's, as `quillet audit --json` prints it (with
// its final newline): about 1.5 MB for 1,000.
std::string LargeScan(int servers);

// The answer of `quillet servers --json`, indented as quillet prints it, of
// at least `bytes` bytes: servers of 20 tools each, texts mostly ASCII with
// a few other characters.
std::string LargeServers(size_t bytes);

}  // namespace orvane::testutil
