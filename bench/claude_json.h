// The ~/.claude.json of a heavy Claude Code user, for the benchmarks that
// read or edit it: thousands of projects with their prompt history, text that
// a reader must decode with care, project-level servers that are not the
// user's, and the user's own servers in the top-level mcpServers after the
// projects. The same seed always gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/jsonwriter/jsonwriter.h"

namespace orvane::bench {

inline constexpr uint64_t kSeed = 0x5eed'a0d1'7b3e'4c21;
// The servers in the file's top-level mcpServers; one in three of them is
// approved (reaches the local proxy on 7777).
inline constexpr size_t kClaudeServers = 500;

// splitmix64: small, fast, and the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  size_t Between(size_t lo, size_t hi) { return lo + Below(hi - lo + 1); }
  bool OneIn(size_t n) { return Below(n) == 0; }

 private:
  uint64_t state_;
};

// One word of a prompt.
std::string_view Word(Rng& rng);
// Words and oddities (accents, other scripts, emoji, quotes, backslashes,
// control characters, line breaks) up to a length between lo and hi bytes;
// a single-line text has no line break.
std::string Text(Rng& rng, size_t lo, size_t hi, bool single_line = false);

// A server entry under name, in one of three shapes chosen by kind: an HTTP
// server on the local proxy (approved), a command with a remote URL among
// its arguments, and a local command.
void WriteServer(json::Writer& w, const std::string& name, size_t kind);

struct ClaudeJson {
  size_t projects = 0;
};

// Writes the file at path (mode 0600), about target_bytes long.
errors::Result<ClaudeJson> WriteClaudeJson(const std::string& path, size_t target_bytes);

}  // namespace orvane::bench
