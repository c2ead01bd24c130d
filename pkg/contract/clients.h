// The nine AI tools by the keys that quillet's commands, its documents, the
// desktop and the page name them with, in the fixed order of every scan and
// every list of tools.
#pragma once

#include <array>
#include <string_view>

namespace orvane::contract {

inline constexpr std::string_view kClaudeCode = "claude-code";
inline constexpr std::string_view kClaudeDesktop = "claude-desktop";
inline constexpr std::string_view kCursor = "cursor";
inline constexpr std::string_view kWindsurf = "windsurf";
inline constexpr std::string_view kVSCode = "vscode";
inline constexpr std::string_view kCline = "cline";
inline constexpr std::string_view kContinue = "continue";
inline constexpr std::string_view kZed = "zed";
inline constexpr std::string_view kAmazonQ = "amazon-q";

inline constexpr std::array<std::string_view, 9> kClients = {
    kClaudeCode, kClaudeDesktop, kCursor, kWindsurf, kVSCode, kCline, kContinue, kZed, kAmazonQ};

}  // namespace orvane::contract
