/*
 * Composes each console line in full and sends it to one of two file descriptors with write(2),
 * past stdio. The process-wide JSON flag mutes the human lines on standard output; error lines
 * just lose their colour, and WriteOut, WriteErr and JSONDocument ignore the flag. Text reaches
 * the detail functions already escaped, whereas Table escapes its cells itself.
 */
#include "cmd/quillet/internal/output/output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace quillet::output {
namespace {

// Relaxed loads are enough, as no other data is published through the flag.
std::atomic<bool> json_mode{false};
int out_fd = STDOUT_FILENO;
int err_fd = STDERR_FILENO;

// write may take part of the text: if 60 of 100 bytes go out, the next round sends the other 40.
void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed console write is ignored
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void styled(const char* style, const char* mark, const std::string& message) {
  if (json_mode.load(std::memory_order_relaxed)) return;
  std::string line;
  // The additions take 16 bytes: colour 7, mark 3 in UTF-8, blank 1, reset and newline 5.
  line.reserve(message.size() + 24);
  line.append(style).append(mark).append(" ").append(message).append("\033[0m\n");
  writeFd(out_fd, line);
}

}  // namespace

void SetJSON() { json_mode.store(true); }
bool IsJSON() { return json_mode.load(std::memory_order_relaxed); }

void WriteOut(std::string_view text) { writeFd(out_fd, text); }
void WriteErr(std::string_view text) { writeFd(err_fd, text); }

// The descriptors are plain ints, so set them before other threads print.
void RedirectForTest(int out, int err) {
  out_fd = out;
  err_fd = err;
}

namespace detail {

void ErrorLine(const std::string& message) {
  std::string line;
  if (IsJSON()) line.append("✗ ").append(message).append("\n");
  else line.append("\033[1;31m✗ ").append(message).append("\033[0m\n");
  writeFd(err_fd, line);
}

}  // namespace detail

void ErrorVerbatim(const std::string& message) { detail::ErrorLine(message); }

namespace detail {

void SuccessLine(const std::string& message) { styled("\033[1;32m", "✓", message); }
void WarningLine(const std::string& message) { styled("\033[1;33m", "⚠", message); }
void InfoLine(const std::string& message) { styled("\033[1;34m", "●", message); }

void HeaderLine(const std::string& message) {
  if (IsJSON()) return;
  writeFd(out_fd, "\n\033[1m" + message + "\033[0m\n\n");
}

void DimmedLine(const std::string& message) {
  if (IsJSON()) return;
  writeFd(out_fd, "\033[90m" + message + "\033[0m\n");
}

void PlainLine(const std::string& message) {
  if (IsJSON()) return;
  writeFd(out_fd, message + "\n");
}

}  // namespace detail

void Table(const std::vector<std::vector<std::string>>& rows) {
  if (IsJSON()) return;
  std::vector<std::string> labels;
  labels.reserve(rows.size());
  size_t width = 0;
  for (const auto& row : rows) {
    // Rows too short to print get a label too, keeping labels[i] in step with rows[i], and count
    // towards the width.
    labels.push_back(row.empty() ? "" : orvane::strfmt::Escape(row[0]));
    width = std::max(width, labels.back().size());
  }
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() < 2) continue;
    // With width 6, a 2-byte label gets 4 blanks.
    text.append("  \033[90m").append(labels[i]).append(width - labels[i].size(), ' ');
    text.append("\033[0m  ").append(orvane::strfmt::Escape(rows[i][1])).append("\n");
  }
  writeFd(out_fd, text);
}

void Banner(std::string_view version) {
  if (IsJSON()) return;
  std::string line = "\033[1mquillet\033[0m \033[90m";
  line.append(version).append("\033[0m — MCP Gateway CLI\n");
  writeFd(out_fd, line);
}

void JSONDocument(const orvane::errors::Result<std::string>& document) {
  if (!document) {
    Error("failed to marshal JSON: %s", document.error().Message());
    return;
  }
  writeFd(out_fd, *document + "\n");
}

}  // namespace quillet::output
