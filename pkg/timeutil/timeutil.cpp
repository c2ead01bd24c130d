/*
 * Converts between nanoseconds since 1970 and RFC 3339 text, and provides waits that a stop token
 * can cut short. A Time always holds the UTC instant; the offset is added only while formatting
 * and subtracted while parsing. SleepFor and the real clock both end in the free SleepUntil, so
 * they share its answer on a stop.
 */
#include "pkg/timeutil/timeutil.h"

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace orvane::timeutil {
namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rounds towards negative infinity, where plain division rounds towards zero: floorDiv(-1,
// 1'000'000'000) is -1, not 0. Times before 1970 depend on it.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string format(const Time& t, bool fraction) {
  int64_t secs = floorDiv(t.unix_nanos, 1'000'000'000);
  // Never negative, thanks to the floor: for -1 ns, secs is -1 and nanos is 999'999'999, which
  // prints as 23:59:59.999999999 of the day before 1970.
  auto nanos = static_cast<int32_t>(t.unix_nanos - secs * 1'000'000'000);
  auto days = std::chrono::sys_days{} + std::chrono::days{floorDiv(secs + t.offset_seconds, 86400)};
  int64_t sod = secs + t.offset_seconds - floorDiv(secs + t.offset_seconds, 86400) * 86400;
  std::chrono::year_month_day ymd{days};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out(buf, static_cast<size_t>(n));
  // With nanos not zero, at least one digit is not '0', so the trimming loop stops before it
  // reaches the dot: ".500000000" becomes ".5".
  if (fraction && nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    // The sign is taken before the division, which would otherwise make both parts negative:
    // -19800 gives '-', then 05 and 30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

// Reads exactly n decimal digits; a sign, a blank or text that ends too early gives nullopt.
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view s) {
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The digit checks come first: once second is known to be present, s has at least 19 bytes and
  // the separators can be indexed.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':' || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t end = pos + 1;
    // The weight of the next digit in nanoseconds. It falls to 1 at the ninth digit and to 0 after
    // it, so further digits are accepted but add nothing.
    int64_t scale = 100'000'000;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
      nanos += (s[end] - '0') * scale;
      scale /= 10;
      ++end;
    }
    if (end == pos + 1) return std::nullopt;
    pos = end;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // At most 23:59 either way, in seconds: "-05:30" gives -(18000 + 1800) = -19800.
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Local time minus the offset is UTC: 07:50:17 at +02:00 becomes 05:50:17.
  int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // Nanoseconds since 1970 reach from 1678 to 2262.
  if (secs < -9'223'372'035 || secs > 9'223'372'035) return std::nullopt;
  // At the upper bound the sum is at most 9'223'372'035'999'999'999, which still fits in int64_t.
  return Time{secs * 1'000'000'000 + nanos, offset};
}

Time NowUTC() { return Time{nowNanos(), 0}; }

Time NowLocal() { return InLocal(nowNanos()); }

Time InLocal(int64_t unix_nanos) {
  // Floored, so that an instant before 1970 asks for the offset of the second it lies in.
  std::time_t secs = static_cast<std::time_t>(floorDiv(unix_nanos, 1'000'000'000));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return Time{unix_nanos, static_cast<int32_t>(tm.tm_gmtoff)};
}

std::string FormatRFC3339Nano(const Time& t) { return format(t, true); }
std::string FormatRFC3339(const Time& t) { return format(t, false); }

bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies the local condition variable and the predicate is always false, so only the
  // deadline or the stop token ends the wait. The final check tells them apart; a stop that
  // arrives right at the deadline counts as a stop.
  return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  return SleepUntil(std::move(stop), std::chrono::steady_clock::now() + d);
}

void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // A token without a stop source never becomes requested, so with one this wait does not return.
  cv.wait(lock, stop, [] { return false; });
}

namespace {

class RealClock final : public SteadyClock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) const override {
    // The qualified name picks the free function; unqualified, the member would hide it.
    return timeutil::SleepUntil(std::move(stop), deadline);
  }
};

}  // namespace

const SteadyClock& RealSteadyClock() {
  // Built once, on the first call, even when threads race; the reference stays valid until the
  // program's static objects are destroyed.
  static const RealClock clock;
  return clock;
}

}  // namespace orvane::timeutil
