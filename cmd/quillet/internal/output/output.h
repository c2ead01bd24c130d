// The console printer. Human lines carry ANSI colours and the marks
// ✓ ⚠ ● ✗; in JSON mode only JSON documents reach standard output and errors
// still reach standard error, without colour. Each call formats its whole
// line first and writes it with one write; nothing is buffered. Any thread may
// print; JSON mode is set once, before any background task starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::output {

// Writes text as it stands on standard output or standard error: the
// program's own text (help, JSON documents). Text from a file or a service
// goes through the operations below.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

// Switches JSON mode on for the rest of the process.
void SetJSON();
bool IsJSON();

namespace detail {
// One composed line: its texts are escaped already, its colours are ours.
void ErrorLine(const std::string& message);
void SuccessLine(const std::string& message);
void WarningLine(const std::string& message);
void InfoLine(const std::string& message);
void HeaderLine(const std::string& message);
void DimmedLine(const std::string& message);
void PlainLine(const std::string& message);

template <class... A>
std::string Escaped(std::string_view format, const A&... args) {
  return orvane::strfmt::SprintfEscaped(format, args...);
}
}  // namespace detail

// The formatted lines; format takes the placeholders of strfmt. The format is
// ours and is printed as it stands; the arguments' texts come from files and
// services and are escaped (strfmt::Escape), so that none can move the
// cursor, clear the screen or start a line of its own.
template <class... A> void Error(std::string_view f, const A&... a) { detail::ErrorLine(detail::Escaped(f, a...)); }
template <class... A> void Success(std::string_view f, const A&... a) { detail::SuccessLine(detail::Escaped(f, a...)); }
template <class... A> void Warning(std::string_view f, const A&... a) { detail::WarningLine(detail::Escaped(f, a...)); }
template <class... A> void Info(std::string_view f, const A&... a) { detail::InfoLine(detail::Escaped(f, a...)); }
template <class... A> void Header(std::string_view f, const A&... a) { detail::HeaderLine(detail::Escaped(f, a...)); }
template <class... A> void Dimmed(std::string_view f, const A&... a) { detail::DimmedLine(detail::Escaped(f, a...)); }
template <class... A> void Plain(std::string_view f, const A&... a) { detail::PlainLine(detail::Escaped(f, a...)); }

// The error line of a message that is the program's own text from end to
// end, printed as it stands (its line breaks kept). Anything that may hold a
// file's or a service's text goes through Error.
void ErrorVerbatim(const std::string& message);

// Writes the formatted text, its arguments escaped as above, on standard
// output or standard error, in both modes and without adding a newline.
template <class... A> void Print(std::string_view f, const A&... a) { WriteOut(detail::Escaped(f, a...)); }
template <class... A> void PrintErr(std::string_view f, const A&... a) { WriteErr(detail::Escaped(f, a...)); }

// Rows of cells: each row of two or more cells as its first cell, grey and
// padded to the longest first cell, two blanks and its second cell. Cells
// are escaped; the padding counts the escaped text.
void Table(const std::vector<std::vector<std::string>>& rows);
// "quillet <version> — MCP Gateway CLI" with the name bold and the version grey.
void Banner(std::string_view version);

// Prints a JSON document (in both modes) and a newline. When the value cannot
// be serialised, prints nothing on standard output and reports
// "failed to marshal JSON: %s" through Error.
void JSONDocument(const orvane::errors::Result<std::string>& document);
template <class T>
void JSON(const T& value) {
  JSONDocument(orvane::json::Marshal(value));
}


// For tests: where the two streams go (file descriptors).
void RedirectForTest(int out_fd, int err_fd);

}  // namespace quillet::output
