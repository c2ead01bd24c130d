#include "apps/desktop/shell/updater/package.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace desktop::updater {
namespace {

using orvane::errors::Fail;
using orvane::errors::Result;

constexpr size_t kBlock = 512;

Result<std::string> decompress(std::string_view in, size_t max) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return Fail("out of memory");
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  for (;;) {
    uint8_t buf[1 << 16];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const size_t got = sizeof buf - avail_out;
    if (got > max - out.size()) return Fail("it unpacks to more than " + std::to_string(max) + " bytes");
    out.append(reinterpret_cast<const char*>(buf), got);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return Fail("other bytes follow the compressed stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return Fail("the compressed stream is cut short");
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return Fail(std::string("corrupt compressed stream: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

// A NUL-terminated field of the header (the whole field when no NUL).
std::string_view field(std::string_view header, size_t at, size_t size) {
  std::string_view f = header.substr(at, size);
  return f.substr(0, f.find('\0'));
}

// An octal number field: digits, padded with blanks or NULs.
std::optional<uint64_t> octal(std::string_view header, size_t at, size_t size) {
  std::string_view f = header.substr(at, size);
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  uint64_t n = 0;
  size_t digits = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) n = n * 8 + static_cast<uint64_t>(f[i] - '0');
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  if (digits == 0) return std::nullopt;
  return n;
}

bool allZero(std::string_view s) { return std::ranges::all_of(s, [](char c) { return c == '\0'; }); }

}  // namespace

Result<std::vector<ReleaseFile>> ReadPackage(std::string_view compressed, size_t max_unpacked) {
  std::string tar = TRY_CTX(decompress(compressed, max_unpacked), "read the package");
  std::vector<ReleaseFile> found;
  size_t at = 0;
  for (int entry = 1;; ++entry) {
    const std::string where = "read the package: entry " + std::to_string(entry);
    if (tar.size() - at < kBlock) return Fail(where + ": the archive is cut short");
    std::string_view header(tar.data() + at, kBlock);
    if (allZero(header)) {
      // The end: two zero blocks, and nothing but zeros after them.
      if (tar.size() - at < 2 * kBlock || !allZero(std::string_view(tar).substr(at)))
        return Fail(where + (tar.size() - at < 2 * kBlock ? ": the archive is cut short" : ": data after the end"));
      break;
    }
    auto sum = octal(header, 148, 8);
    uint64_t computed = 0;
    for (size_t i = 0; i < kBlock; ++i)
      computed += (i >= 148 && i < 156) ? uint64_t{' '} : static_cast<unsigned char>(header[i]);
    if (!sum || *sum != computed) return Fail(where + ": its header's checksum is wrong");
    if (field(header, 257, 6) != "ustar") return Fail(where + ": not a ustar header");
    const std::string name(field(header, 0, 100));
    const std::string_view prefix = field(header, 345, 155);
    if (!prefix.empty() || name.find('/') != std::string::npos || name == ".." || name == ".")
      return Fail(where + ": the path " + (prefix.empty() ? name : std::string(prefix) + "/" + name) +
                  " is not a file at the top of the package");
    const char type = header[156];
    if (type != '0' && type != '\0')
      return Fail(where + " (" + name + "): not a regular file (" +
                  (type == '1' || type == '2' ? "a link" : type == '5' ? "a folder" : std::string("type ") + type) + ")");
    if (std::ranges::find(kReleaseFiles, name) == kReleaseFiles.end())
      return Fail(where + ": " + name + " is not a file of a release");
    if (std::ranges::any_of(found, [&](const ReleaseFile& f) { return f.name == name; }))
      return Fail(where + ": " + name + " comes twice");
    auto size = octal(header, 124, 12);
    if (!size) return Fail(where + " (" + name + "): its size is not a number");
    at += kBlock;
    const uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (tar.size() - at < padded) return Fail(where + " (" + name + "): the archive is cut short");
    found.push_back({name, tar.substr(at, *size)});
    at += padded;
  }
  std::vector<ReleaseFile> ordered;
  for (std::string_view want : kReleaseFiles) {
    auto it = std::ranges::find_if(found, [&](const ReleaseFile& f) { return f.name == want; });
    if (it == found.end()) return Fail("read the package: " + std::string(want) + " is missing");
    ordered.push_back(std::move(*it));
  }
  return ordered;
}

}  // namespace desktop::updater
