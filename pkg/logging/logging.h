// The process-wide structured logger: one JSON object per line on standard
// error, {"level":...,<fields in the order given>,"time":...,"message":...},
// with the time in local time to the second. Every level is written. Any
// thread may log; each line is written with one write call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace orvane::logging {

enum class Level { kDebug, kInfo, kWarn, kError };

// A named field. Durations are written as milliseconds (with a fraction),
// times as RFC 3339 texts, errors as their message.
struct Field {
  using Duration = std::chrono::duration<double, std::milli>;
  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, long long v) : key(k), value(v) {}
  Field(std::string_view k, int v) : key(k), value(static_cast<long long>(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  template <class Rep, class Period>
  Field(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(std::chrono::duration_cast<Duration>(d)) {}
  Field(std::string_view k, const timeutil::Time& t) : key(k), value(t) {}
  // An attached error, always under the key "error".
  Field(const errors::Error& e) : key("error"), value(e.Message()) {}

  std::string key;
  std::variant<std::string, long long, bool, Duration, timeutil::Time> value;
};

void Log(Level level, std::string_view message, const std::vector<Field>& fields = {});
inline void Debug(std::string_view m, const std::vector<Field>& f = {}) { Log(Level::kDebug, m, f); }
inline void Info(std::string_view m, const std::vector<Field>& f = {}) { Log(Level::kInfo, m, f); }
inline void Warn(std::string_view m, const std::vector<Field>& f = {}) { Log(Level::kWarn, m, f); }
inline void Error(std::string_view m, const std::vector<Field>& f = {}) { Log(Level::kError, m, f); }

// The line Log writes, without its newline, for the given time.
std::string FormatLine(Level level, std::string_view message, const std::vector<Field>& fields,
                       const timeutil::Time& now);

// For tests: the file descriptor lines go to (standard error by default).
void RedirectForTest(int fd);

}  // namespace orvane::logging
