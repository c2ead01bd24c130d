/*
 * Picks the commit, its time and the modified flag out of a build record's settings for display.
 * Both functions scan the whole list, so the last setting with a given key wins.
 */
#include "pkg/buildinfo/buildinfo.h"

namespace orvane::buildinfo {

Info Get(const Record& record) {
  Info info{"unknown", "unknown"};
  if (!record.present) return info;
  for (const auto& s : record.settings) {
    // substr stops at the end of a shorter value, so "abc" stays whole.
    if (s.key == "vcs.revision") info.commit = std::string(s.value.substr(0, 7));
    if (s.key == "vcs.time") info.time = std::string(s.value);
  }
  return info;
}

std::string Stamp(const Record& record) {
  if (!record.present) return "unknown";
  std::string_view revision, time;
  bool modified = false;
  for (const auto& s : record.settings) {
    if (s.key == "vcs.revision") revision = s.value;
    if (s.key == "vcs.time") time = s.value;
    // Any value but "true" clears a flag set by an earlier entry.
    if (s.key == "vcs.modified") modified = s.value == "true";
  }
  if (revision.empty()) return "unknown";
  std::string stamp(revision.substr(0, 7));
  if (!time.empty()) stamp.append(" (").append(time).append(")");
  if (modified) stamp += " +dirty";
  return stamp;
}

}  // namespace orvane::buildinfo
