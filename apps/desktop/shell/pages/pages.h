// The page's files, carried in the executable brotli-compressed, and the
// rule by which a request's path names the file that answers it: every path
// is answered, the page's document standing in for a path that names no
// file, so the page's own routes survive a reload.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop::pages {

// One file: its key (its path under the page's folder with a leading "/"),
// its compressed bytes and its size before compression.
struct PageFile {
  std::string_view key;
  const unsigned char* data;
  size_t size;
  size_t raw_size;
};

// A served file: its key, its bytes decompressed and its media type.
struct Served {
  std::string key;
  std::string body;
  std::string media_type;
};

// The files of one build of the page, looked up by exact key. Read-only
// once made; any thread.
class PageTable {
 public:
  explicit PageTable(std::span<const PageFile> files) : files_(files) {}

  const PageFile* Find(std::string_view key) const;
  // The key that answers the request's path (without query or fragment):
  // one trailing "/" removed, percent-escapes decoded (invalid UTF-8 becomes
  // U+FFFD), "" meaning "index.html"; then the path, the path with ".html",
  // the path with "/index.html", else "/index.html". "" only when the table
  // has no "/index.html".
  std::string Resolve(std::string_view path) const;
  // The file that answers the path, decompressed; nullopt only when the
  // table lacks "/index.html" or a file's bytes do not decompress.
  std::optional<Served> Serve(std::string_view path) const;

 private:
  std::span<const PageFile> files_;
};

// The table that the build generated from the built page.
const PageTable& BuiltPage();

// The media type by the key's extension; "application/octet-stream" for
// one not known.
std::string_view MediaType(std::string_view key);

// Percent-escapes decoded; bytes that are not valid UTF-8 become U+FFFD.
std::string PercentDecode(std::string_view path);

}  // namespace desktop::pages
