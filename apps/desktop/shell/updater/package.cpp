/*
 * Turns a brotli-compressed tar archive into the programs of a release, checking the archive while
 * it streams through. decompress pulls compressed pieces from a callback and pushes what they
 * unpack to into TarReader::Feed, which passes each program on to a PackageOutput as Begin, Write
 * and End. Finish then checks that the archive ended properly and lacks no program, so what an
 * output has received counts only once the whole call has succeeded. ReadPackage collects the
 * programs in memory, while ReadPackageFile streams from a descriptor into the caller's output.
 */
#include "apps/desktop/shell/updater/package.h"

#include <brotli/decode.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

namespace desktop::updater {
namespace {

using orvane::errors::Fail;
using orvane::errors::Result;

constexpr size_t kBlock = 512;

// A NUL-terminated field of the header (the whole field when no NUL).
std::string_view field(std::string_view header, size_t at, size_t size) {
  std::string_view f = header.substr(at, size);
  return f.substr(0, f.find('\0'));
}

// An octal number field: digits, padded with blanks or NULs.
std::optional<uint64_t> octal(std::string_view header, size_t at, size_t size) {
  // "0000644" followed by a NUL gives 420. The longest field read is 12 characters, so a value
  // stays below 8^12 = 2^36 and cannot overflow.
  std::string_view f = header.substr(at, size);
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  uint64_t n = 0;
  size_t digits = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) n = n * 8 + static_cast<uint64_t>(f[i] - '0');
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  // A field of blanks or NULs alone is no number, rather than 0.
  if (digits == 0) return std::nullopt;
  return n;
}

bool allZero(std::string_view s) { return std::ranges::all_of(s, [](char c) { return c == '\0'; }); }

// A fault of the archive itself, whose text already names the package; any
// other failure met while reading it gets that context.
const orvane::errors::Kind kArchiveFault{"package archive fault"};

std::unexpected<orvane::errors::Error> fault(std::string message) {
  return Fail(orvane::errors::Error(kArchiveFault, std::move(message)));
}

// The tar archive read as it is unpacked, each program handed to the
// output a piece at a time, so that no more than a piece is held here.
class TarReader {
 public:
  explicit TarReader(PackageOutput& out) : out_(out) {}

  // Takes pieces of any length, cut anywhere. Each pass handles one state (data, padding, the end,
  // or a header) and removes the bytes it used. Data is tested before padding because header()
  // sets both counts at once.
  Result<void> Feed(std::string_view data) {
    while (!data.empty()) {
      if (data_left_ > 0) {
        const size_t n = std::min<uint64_t>(data_left_, data.size());
        // The piece is a view into a buffer that decompress fills again, so an output must copy
        // whatever it keeps.
        TRY(out_.Write(data.substr(0, n)));
        data.remove_prefix(n);
        data_left_ -= n;
        if (data_left_ == 0) TRY(out_.End());
        continue;
      }
      if (pad_left_ > 0) {
        // What fills the data's last block is zeros: anything else is a
        // size that cuts the data short.
        const size_t n = std::min<uint64_t>(pad_left_, data.size());
        if (!allZero(data.substr(0, n)))
          return fault(member() + ": bytes that are no padding follow its data (its size is wrong)");
        data.remove_prefix(n);
        pad_left_ -= n;
        continue;
      }
      if (ended_) {
        // The end: two zero blocks, and nothing but zeros after them.
        if (!allZero(data)) return fault(where() + ": data after the end");
        // header() has already counted the first zero block, so one more block here makes the 1024
        // bytes that Finish asks for.
        end_bytes_ += data.size();
        return {};
      }
      const size_t n = std::min(kBlock - header_.size(), data.size());
      // A header may arrive split over several pieces, so it is gathered here until all 512 bytes
      // are present.
      header_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (header_.size() == kBlock) TRY(header());
    }
    return {};
  }

  // Succeeds once the whole archive has been fed and held every program.
  Result<void> Finish() {
    if (data_left_ > 0 || pad_left_ > 0) return fault(member() + ": the archive is cut short");
    // This also catches an empty archive and one that stops inside a header, since ended_ is set
    // only by a full block of zeros.
    if (!ended_ || end_bytes_ < 2 * kBlock) return fault(where() + ": the archive is cut short");
    if (end_bytes_ % kBlock != 0) return fault(where() + ": the archive ends inside a block");
    for (std::string_view want : kReleaseFiles)
      if (std::ranges::find(names_, want) == names_.end())
        return fault("read the package: " + std::string(want) + " is missing");
    return {};
  }

 private:
  std::string where() const { return "read the package: entry " + std::to_string(entry_); }
  // The entry whose data is being read.
  std::string member() const {
    // entry_ has already moved on to the next entry by the time data is read, hence the minus one.
    // names_ is not empty then, because data or padding is left only after a header was accepted.
    return "read the package: entry " + std::to_string(entry_ - 1) + " (" + names_.back() + ")";
  }

  Result<void> header() {
    std::string_view h = header_;
    if (allZero(h)) {
      ended_ = true;
      end_bytes_ = kBlock;
      header_.clear();
      return {};
    }
    const std::string at = where();
    auto sum = octal(h, 148, 8);
    uint64_t computed = 0;
    // The checksum's own eight bytes count as blanks, adding 8 * 32 = 256. The cast to unsigned
    // char keeps bytes above 127 from being counted as negative.
    for (size_t i = 0; i < kBlock; ++i)
      computed += (i >= 148 && i < 156) ? uint64_t{' '} : static_cast<unsigned char>(h[i]);
    if (!sum || *sum != computed) return fault(at + ": its header's checksum is wrong");
    // The literal is in two parts because "\000" would be read as a single NUL. The length 8 is
    // given so that the comparison does not stop at the NUL.
    if (h.substr(257, 8) != std::string_view("ustar\0" "00", 8)) return fault(at + ": not a ustar header");
    const std::string name(field(h, 0, 100));
    const std::string_view prefix = field(h, 345, 155);
    // A prefix is refused even before a valid name: with "lib" and "quillet", the name alone would
    // pass for a file at the top.
    if (!prefix.empty() || name.find('/') != std::string::npos || name == ".." || name == ".")
      return fault(at + ": the path " + (prefix.empty() ? name : std::string(prefix) + "/" + name) +
                  " is not a file at the top of the package");
    const char type = h[156];
    if (type != '0' && type != '\0')
      return fault(at + " (" + name + "): not a regular file (" +
                  (type == '1' || type == '2' ? "a link" : type == '5' ? "a folder" : std::string("type ") + type) + ")");
    if (std::ranges::find(kReleaseFiles, name) == kReleaseFiles.end())
      return fault(at + ": " + name + " is not a file of a release");
    if (std::ranges::find(names_, name) != names_.end()) return fault(at + ": " + name + " comes twice");
    auto size = octal(h, 124, 12);
    if (!size) return fault(at + " (" + name + "): its size is not a number");
    names_.push_back(name);
    TRY(out_.Begin(name, *size));
    data_left_ = *size;
    // Rounds the size up to whole blocks and keeps the difference: 700 bytes leave 1024 - 700 =
    // 324 of padding, while 512 or 0 leave none.
    pad_left_ = (*size + kBlock - 1) / kBlock * kBlock - *size;
    // Feed calls End when the last data byte goes by, which never happens for an empty file, so
    // End is called here.
    if (data_left_ == 0) TRY(out_.End());
    // Cleared only now, because h and prefix are views into it.
    header_.clear();
    ++entry_;
    return {};
  }

  PackageOutput& out_;
  std::vector<std::string> names_;
  std::string header_;  // the header block read so far
  uint64_t data_left_ = 0, pad_left_ = 0;
  int entry_ = 1;
  bool ended_ = false;
  uint64_t end_bytes_ = 0;  // read since the first zero block
};

// The programs kept in memory.
class Collected final : public PackageOutput {
 public:
  explicit Collected(size_t max) : max_(max) {}
  Result<void> Begin(const std::string& name, uint64_t size) override {
    files.push_back({name, {}});
    // The size is only what the header claims. Memory is set aside just for sizes within the
    // limit, so a huge claim allocates nothing up front.
    if (size <= max_) files.back().content.reserve(size);
    return {};
  }
  Result<void> Write(std::string_view piece) override {
    files.back().content.append(piece);
    return {};
  }
  Result<void> End() override { return {}; }
  std::vector<ReleaseFile> files;

 private:
  size_t max_;
};

// Unpacks the brotli stream that `next` hands out piece by piece (an empty
// piece: no more) into the reader.
Result<void> decompress(const std::function<Result<std::string_view>()>& next, size_t max, TarReader& tar) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return Fail("out of memory");
  // Counts the unpacked archive as a whole, so max has to leave room for headers, padding and the
  // end blocks besides the programs.
  size_t total = 0;
  std::string_view in;
  std::vector<uint8_t> buf(size_t{1} << 16);
  for (;;) {
    if (in.empty()) in = TRY(next());
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    size_t avail_in = in.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      uint8_t* next_out = buf.data();
      size_t avail_out = buf.size();
      r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      const size_t got = buf.size() - avail_out;
      // total never exceeds max, so the subtraction cannot wrap as total + got might. The check
      // comes before Feed, so nothing past the limit reaches the output; exactly max bytes are
      // allowed.
      if (got > max - total) return Fail("it unpacks to more than " + std::to_string(max) + " bytes");
      total += got;
      TRY(tar.Feed(std::string_view(reinterpret_cast<const char*>(buf.data()), got)));
    }
    const bool more = avail_in != 0;
    in.remove_prefix(in.size() - avail_in);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Extra bytes may be left in the current piece or still wait in the source, so both are
        // checked.
        if (more || !TRY(next()).empty()) return Fail("other bytes follow the compressed stream");
        return {};
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // For an empty package this asks again after an empty piece, so next must keep giving
        // empty pieces once it has run out.
        if (in.empty() && (in = TRY(next())).empty()) return Fail("the compressed stream is cut short");
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return Fail(std::string("corrupt compressed stream: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

Result<void> readPackage(const std::function<Result<std::string_view>()>& next, size_t max_unpacked,
                         PackageOutput& out) {
  TarReader tar(out);
  if (auto r = decompress(next, max_unpacked, tar); !r) {
    // The archive's own faults are named as they are; the stream's get the
    // package's context.
    if (r.error().Is(kArchiveFault)) return Fail(r.error());
    return Fail(orvane::errors::Wrap(r.error(), "read the package"));
  }
  return tar.Finish();
}

}  // namespace

Result<std::vector<ReleaseFile>> ReadPackage(std::string_view compressed, size_t max_unpacked) {
  bool given = false;
  Collected out(max_unpacked);
  TRY(readPackage(
      [&]() -> Result<std::string_view> {
        // The whole input goes out as one piece; the empty view on later calls marks the end.
        if (given) return std::string_view();
        given = true;
        return compressed;
      },
      max_unpacked, out));
  // Gives the files in the order of kReleaseFiles, whatever their order in the archive. Each comes
  // exactly once, as header() refuses repeats and Finish refuses gaps.
  std::vector<ReleaseFile> ordered;
  for (std::string_view want : kReleaseFiles)
    for (auto& f : out.files)
      if (f.name == want) ordered.push_back(std::move(f));
  return ordered;
}

Result<void> ReadPackageFile(int fd, size_t max_unpacked, PackageOutput& out) {
  std::vector<char> buf(size_t{1} << 16);
  return readPackage(
      [&]() -> Result<std::string_view> {
        for (;;) {
          ssize_t n = ::read(fd, buf.data(), buf.size());
          // At the end of the file n is 0, which makes the empty piece that means no more. The
          // view lasts until the next call refills buf, and decompress asks again only when it has
          // used the piece up.
          if (n >= 0) return std::string_view(buf.data(), static_cast<size_t>(n));
          if (errno != EINTR) return Fail(orvane::errors::FromErrno(errno, "read", "the downloaded package"));
        }
      },
      max_unpacked, out);
}

}  // namespace desktop::updater
