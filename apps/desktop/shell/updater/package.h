// The release package: a tar archive of the ustar format, compressed with
// brotli, that holds exactly the two programs, orvane-desktop and quillet,
// as regular files at its top. Any thread.
#pragma once

#include <array>
#include <cstddef>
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
// more than max_unpacked bytes; an entry whose header's checksum is wrong,
// that is not a regular file (a link, a folder, an extension header), whose
// name leaves the top folder, is not one of kReleaseFiles or comes twice;
// data after the end marker; a program missing. The files come in the
// order of kReleaseFiles.
orvane::errors::Result<std::vector<ReleaseFile>> ReadPackage(std::string_view compressed, size_t max_unpacked);
// The same, read from the file open at fd from its current offset to its
// end, a piece at a time: only the unpacked programs are held in memory.
orvane::errors::Result<std::vector<ReleaseFile>> ReadPackageFile(int fd, size_t max_unpacked);

}  // namespace desktop::updater
