// Packages for tests: ustar entries of any kind, compressed with brotli,
// so that a test can make a good release and every kind of bad one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace desktop::updater::testing {

struct Entry {
  std::string name;
  std::string content{};
  char type = '0';          // '0' a file, '2' a symbolic link, '5' a folder
  std::string linkname{};   // for a link
  std::string prefix{};     // ustar's path prefix
};

// A whole program for this machine, as an update must hold: an ELF header,
// one loadable, executable segment over the whole file, and `body` after
// the headers, where the entry point is.
std::string Program(std::string_view body);

// The tar archive: each entry's header and data, then the end marker.
std::string Tar(const std::vector<Entry>& entries);
// The archive with the size field of the header that begins at `at`
// rewritten to `size`, and its checksum made to match.
std::string Resized(std::string tar, size_t at, unsigned long long size);
// Brotli of data.
std::string Compress(std::string_view data);
// A release package of orvane-desktop and quillet with these contents.
std::string Package(std::string_view desktop, std::string_view quillet);
// The same with Program of each body, as a test's stand-in programs.
std::string Release(std::string_view desktop, std::string_view quillet);

}  // namespace desktop::updater::testing
