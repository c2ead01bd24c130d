/*
 * Turns a level, a message and typed fields into one line of JSON and writes it to a file
 * descriptor shared by the whole process. Formatting is separate from writing and takes the time
 * as an argument, so a test can fix it; the writer passes the current local time.
 */
#include "pkg/logging/logging.h"

#include <cerrno>
#include <unistd.h>

#include "pkg/jsonwriter/jsonwriter.h"

namespace orvane::logging {
namespace {

int log_fd = STDERR_FILENO;

const char* levelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

}  // namespace

std::string FormatLine(Level level, std::string_view message, const std::vector<Field>& fields,
                       const timeutil::Time& now) {
  json::Writer w(json::Style::kCompact);
  w.BeginObject();
  w.Member("level", levelName(level));
  for (const auto& f : fields) {
    w.Key(f.key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The branches match exact types, so the last one takes timeutil::Time, the only
          // alternative of Field's variant left.
          if constexpr (std::is_same_v<T, std::string>) w.String(v);
          else if constexpr (std::is_same_v<T, long long>) w.Int(v);
          else if constexpr (std::is_same_v<T, bool>) w.Bool(v);
          else if constexpr (std::is_same_v<T, Field::Duration>) w.Double(v.count());
          else w.Time(v);
        },
        f.value);
  }
  w.Member("time", timeutil::FormatRFC3339(now));
  w.Member("message", message);
  w.EndObject();
  auto line = std::move(w).Finish();
  // Without a finished document, a fixed line that is still valid JSON stands in.
  return line ? *line : std::string(R"({"level":"error","message":"unloggable fields"})");
}

void Log(Level level, std::string_view message, const std::vector<Field>& fields) {
  std::string line = FormatLine(level, message, fields, timeutil::NowLocal()) + "\n";
  std::string_view rest = line;
  // A short write loops: with 60 of 100 bytes taken, the next call sends the other 40.
  while (!rest.empty()) {
    ssize_t n = ::write(log_fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void RedirectForTest(int fd) { log_fd = fd; }

}  // namespace orvane::logging
