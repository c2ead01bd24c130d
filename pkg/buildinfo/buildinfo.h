// What the build knew of the checkout it was built from.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvane::buildinfo {

// One key/value setting of the build record ("vcs.revision", "vcs.time",
// "vcs.modified").
struct Setting {
  std::string_view key;
  std::string_view value;
};

// The build record embedded in the executable; nullopt-like empty span with
// present == false when the build had no version control data.
struct Record {
  bool present = false;
  std::span<const Setting> settings;
};

// The record linked into this executable.
Record Embedded();

struct Info {
  std::string commit;  // first 7 characters of vcs.revision, or "unknown"
  std::string time;    // vcs.time as stored, or "unknown"
};

// The commit and commit time of the record; never fails.
Info Get(const Record& record);
inline Info Get() { return Get(Embedded()); }

// The build stamp: the revision's first 7 characters, " (time)" when a time is
// known, " +dirty" for a modified tree; "unknown" without a revision.
std::string Stamp(const Record& record);
inline std::string Stamp() { return Stamp(Embedded()); }

// The two labels the build sets: the version label ("dev" unless set) and the
// build's version name shown by `quillet version` ("main" unless set).
std::string_view VersionLabel();
std::string_view BuildVersion();

}  // namespace orvane::buildinfo
