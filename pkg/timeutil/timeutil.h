// Points in time with the offset of the zone they are read in, and their
// RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

namespace orvane::timeutil {

struct Time {
  int64_t unix_nanos = 0;      // nanoseconds since 1970-01-01T00:00:00Z
  int32_t offset_seconds = 0;  // the zone's offset east of UTC at that instant
};

// The current time in UTC.
Time NowUTC();
// The current time in the process's local zone (TZ).
Time NowLocal();
// The instant in the process's local zone.
Time InLocal(int64_t unix_nanos);

// RFC 3339 with as many fractional-second digits as needed (up to nine) and
// the offset, "Z" for a zero offset: "2026-10-08T05:50:17.5+02:00".
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 to the second: "2026-10-08T05:50:17Z".
std::string FormatRFC3339(const Time& t);

// Reads "2006-01-02T15:04:05[.fraction](Z|+07:00)" (a lower-case "t" or "z"
// too), keeping the fraction (to nanoseconds) and the offset; nullopt for
// anything else, an impossible date or time included.
std::optional<Time> ParseRFC3339(std::string_view text);

// Waits until the deadline of the steady clock; false when stop was
// requested first (or before the call). Any thread.
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
// SleepUntil, d from now.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);
// Waits until stop is requested.
void WaitForStop(std::stop_token stop);

// The steady clock and the waits on it, for code whose timing a test drives
// with a clock of its own. Any thread.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // As SleepUntil above: false when stop was requested first.
  virtual bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) const = 0;
};

// std::chrono::steady_clock itself.
const SteadyClock& RealSteadyClock();

}  // namespace orvane::timeutil
