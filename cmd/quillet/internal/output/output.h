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

// Switches JSON mode on for the rest of the process.
void SetJSON();
bool IsJSON();

// The formatted lines; format takes the placeholders of strfmt.
void ErrorLine(const std::string& message);
void SuccessLine(const std::string& message);
void WarningLine(const std::string& message);
void InfoLine(const std::string& message);
void HeaderLine(const std::string& message);
void DimmedLine(const std::string& message);
void PlainLine(const std::string& message);

template <class... A> void Error(std::string_view f, const A&... a) { ErrorLine(orvane::strfmt::Sprintf(f, a...)); }
template <class... A> void Success(std::string_view f, const A&... a) { SuccessLine(orvane::strfmt::Sprintf(f, a...)); }
template <class... A> void Warning(std::string_view f, const A&... a) { WarningLine(orvane::strfmt::Sprintf(f, a...)); }
template <class... A> void Info(std::string_view f, const A&... a) { InfoLine(orvane::strfmt::Sprintf(f, a...)); }
template <class... A> void Header(std::string_view f, const A&... a) { HeaderLine(orvane::strfmt::Sprintf(f, a...)); }
template <class... A> void Dimmed(std::string_view f, const A&... a) { DimmedLine(orvane::strfmt::Sprintf(f, a...)); }
template <class... A> void Plain(std::string_view f, const A&... a) { PlainLine(orvane::strfmt::Sprintf(f, a...)); }

// Rows of cells: each row of two or more cells as its first cell, grey and
// padded to the longest first cell, two blanks and its second cell.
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

// Writes text as it stands on standard output or standard error.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

// For tests: where the two streams go (file descriptors).
void RedirectForTest(int out_fd, int err_fd);

}  // namespace quillet::output
