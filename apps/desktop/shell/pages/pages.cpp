/*
 * Turns a request path into a page file in three steps: Resolve normalises the path and tries
 * candidate keys in order, Find compares each with the table, and Serve decompresses the match and
 * adds its media type. Nothing is cached, so each Serve call decompresses anew.
 */
#include "apps/desktop/shell/pages/pages.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "pkg/strfmt/strfmt.h"
#include "pkg/url/url.h"

namespace desktop::pages {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string PercentDecode(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    int hi = 0, lo = 0;
    // An escape counts only with two hex digits after it: "%2E" gives 2 * 16 + 14 = 46, a dot,
    // while the "%" ending "/100%" is copied as it is.
    if (path[i] == '%' && i + 2 < path.size() && (hi = orvane::url::HexDigit(path[i + 1])) >= 0 &&
        (lo = orvane::url::HexDigit(path[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(path[i]);
    }
  }
  // Repaired only once all bytes are joined, since one character may span several escapes, as
  // "%C3%A9" does.
  return orvane::strfmt::LossyUTF8(bytes);
}

std::string_view MediaType(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, type] : kTypes)
    if (endsWith(key, ext)) return type;
  return "application/octet-stream";
}

const PageFile* PageTable::Find(std::string_view key) const {
  for (const auto& f : files_)
    if (f.key == key) return &f;
  return nullptr;
}

std::string PageTable::Resolve(std::string_view raw) const {
  // Done before decoding, so an escaped slash at the end is not removed.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = PercentDecode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;
  // The order decides: an exact file wins over "/docs.html", and that over "/docs/index.html".
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (Find(candidate) != nullptr) return candidate;
  return "";
}

std::optional<Served> PageTable::Serve(std::string_view path) const {
  std::string key = Resolve(path);
  const PageFile* file = Find(key);
  if (file == nullptr) return std::nullopt;
  std::string body(file->raw_size, '\0');
  size_t out = body.size();
  // `out` enters as the buffer's capacity and returns as the bytes written, so a result shorter
  // than raw_size is caught too.
  if (BrotliDecoderDecompress(file->size, file->data, &out, reinterpret_cast<uint8_t*>(body.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out != file->raw_size)
    return std::nullopt;
  // The type is taken from the table's key, as `key` has already been moved from.
  return Served{std::move(key), std::move(body), std::string(MediaType(file->key))};
}

}  // namespace desktop::pages
