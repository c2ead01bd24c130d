#include "pkg/timeutil/timeutil.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace orvane::timeutil {
namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string format(const Time& t, bool fraction) {
  int64_t secs = floorDiv(t.unix_nanos, 1'000'000'000);
  auto nanos = static_cast<int32_t>(t.unix_nanos - secs * 1'000'000'000);
  auto days = std::chrono::sys_days{} + std::chrono::days{floorDiv(secs + t.offset_seconds, 86400)};
  int64_t sod = secs + t.offset_seconds - floorDiv(secs + t.offset_seconds, 86400) * 86400;
  std::chrono::year_month_day ymd{days};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out(buf, static_cast<size_t>(n));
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
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace

Time NowUTC() { return Time{nowNanos(), 0}; }

Time NowLocal() { return InLocal(nowNanos()); }

Time InLocal(int64_t unix_nanos) {
  std::time_t secs = static_cast<std::time_t>(floorDiv(unix_nanos, 1'000'000'000));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return Time{unix_nanos, static_cast<int32_t>(tm.tm_gmtoff)};
}

std::string FormatRFC3339Nano(const Time& t) { return format(t, true); }
std::string FormatRFC3339(const Time& t) { return format(t, false); }

}  // namespace orvane::timeutil
