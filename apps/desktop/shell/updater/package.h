// The release package: a tar archive of the ustar format, compressed with
// brotli, that holds exactly the two programs, orvane-desktop and quillet,
// as regular files at its top. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace desktop::updater {

inline constexpr std::array<std::string_view, 2> kReleaseFiles = {"orvane-desktop", "quillet"};

struct ReleaseFile {
  std::string name;  // one of kReleaseFiles
  std::string content;
};

// Reads the whole package, or fails before anything is returned: a stream
// that is cut short, corrupt, followed by other bytes or that unpacks to
// more than max_unpacked bytes; an archive whose blocks do not read
// exactly: a header that is not ustar's ("ustar", NUL, "00"), a data block
// padded with anything but zeros (a size that cuts the data short), fewer
// than two zero blocks at the end or an end inside a block; an entry whose
// header's checksum is wrong,
// that is not a regular file (a link, a folder, an extension header), whose
// name leaves the top folder, is not one of kReleaseFiles or comes twice;
// data after the end marker; a program missing. The files come in the
// order of kReleaseFiles.
orvane::errors::Result<std::vector<ReleaseFile>> ReadPackage(std::string_view compressed, size_t max_unpacked);
// Where a package's programs go as they are unpacked: Begin with a name
// of kReleaseFiles and the size its header gives, Write its bytes in
// order, End once they are all written.
class PackageOutput {
 public:
  virtual ~PackageOutput() = default;
  virtual orvane::errors::Result<void> Begin(const std::string& name, uint64_t size) = 0;
  virtual orvane::errors::Result<void> Write(std::string_view piece) = 0;
  virtual orvane::errors::Result<void> End() = 0;
};

// ReadPackage of the file open at fd, from its current offset to its end,
// read a piece at a time and each program handed to out as it is
// unpacked: only a piece is held in memory. Its faults are those of
// ReadPackage, found only as reading reaches them, so out may have been
// given part of a package that then fails.
orvane::errors::Result<void> ReadPackageFile(int fd, size_t max_unpacked, PackageOutput& out);

}  // namespace desktop::updater
