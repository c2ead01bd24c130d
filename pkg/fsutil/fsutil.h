// Files and paths. Every file the program reads goes through ReadFile, so
// that no file can make it wait or exhaust its memory; every file it writes
// goes through WriteFile or ReplaceFile, so that no reader ever sees a
// half-written file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "pkg/errors/errors.h"

namespace orvane::fsutil {

// The largest file ReadFile reads unless told otherwise: far above any real
// configuration or state file.
inline constexpr size_t kMaxReadSize = size_t{1} << 30;

// The limit for reading the programs' own files (settings, credentials,
// keys, state): a few MiB, far above any real one, so that a file grown huge
// is refused at once instead of read.
inline constexpr size_t kMaxOwnFileSize = size_t{4} << 20;

// The whole file. Only a regular file is read: a FIFO, a device, a socket or
// a directory at the path (also at the end of a symbolic link) fails at once,
// never waited on, with "read PATH: not a regular file (a FIFO)" and alike;
// a file of more than `limit` bytes fails with "read PATH: larger than
// 1 GiB" (the limit), also one that grows past it while being read. A
// missing file fails with an error of kind errors::kNotExist. With `lead`,
// the content starts after that many zero bytes; the string's capacity
// exceeds its size by at least `spare` bytes (room a parser may need past
// the end). Any thread.
errors::Result<std::string> ReadFile(const std::string& path, size_t spare = 0, size_t lead = 0,
                                     size_t limit = kMaxReadSize);

// Which file a path held and what was in it: the file itself (its device and
// inode), its size and a digest of its bytes; or that there was no file.
struct FileVersion {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t digest = 0;
  bool operator==(const FileVersion&) const = default;
};

// A write refused because the file was no longer the version it was to
// replace.
extern const errors::Kind kChanged;

// The version of the file at the path now (its links followed), as
// MappedFile::Version() gives it; one that does not exist when there is no
// file. Any thread.
errors::Result<FileVersion> VersionOf(const std::string& path);

// A file's bytes as ReadFile gives them, with the same checks and errors, for
// a file read once and left as it is (an edit of it is written elsewhere):
// a large file is mapped into memory instead of copied, which spares the
// copy and the fresh memory it would need; a small one is read. A mapped
// file's bytes are those it had when opened as long as no one writes it in
// place; if someone shortens it, the bytes past its new end read as zeros,
// never as a fault, and Truncated() tells. Moving a file over it changes
// nothing. Version() is the file as opened, its digest taken of the bytes
// read then (see Digesting). A mapped file stays open while the object
// lives. The object is used by one thread at a time.
class Digest;

class MappedFile {
 public:
  // When a mapped file's digest is taken: as it is opened, or of the bytes
  // as ReadAt reads them in order from the start (a reader that reads them
  // all pays for one pass over them, not two), the rest once Version() is
  // first asked for.
  enum class Digesting { kAtOpen, kAsRead };
  static errors::Result<MappedFile> Open(const std::string& path, size_t limit = kMaxReadSize,
                                         Digesting digesting = Digesting::kAtOpen);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view Text() const { return text_; }
  // Copies Text()'s bytes from `offset` on into `into` (for a mapped file,
  // read from the file, so that the mapping's pages are not read); how many,
  // 0 past the end.
  errors::Result<size_t> ReadAt(size_t offset, std::span<char> into) const;
  // True when the file was shortened while mapped: Text() is then not what
  // the file held at any time.
  bool Truncated() const;
  const FileVersion& Version() const;

 private:
  MappedFile() = default;
  friend errors::Result<void> ReplaceFileIf(const std::string&, const MappedFile&, std::span<const std::string_view>,
                                            mode_t);
  void release();
  std::string copy_;       // a small file's bytes
  std::string_view text_;  // into copy_ or the mapping
  int slot_ = -1;          // the mapping's place among the guarded ones
  int fd_ = -1;            // the mapped file, open for reading
  std::string path_;       // its path, for errors
  // A mapped file's digest, taken as its bytes are read.
  mutable FileVersion version_;
  std::unique_ptr<Digest> digest_;
  mutable uint64_t digested_ = 0;
  mutable bool digesting_ = false;
};

// The two writers below replace a file's content whole: they write a
// temporary file beside it, flush it to disk and rename it over the old one,
// so a crash leaves either the old content or the new. When the path is a
// symbolic link, the link stays and its final target is replaced. The
// directory must exist. Any thread may call them; concurrent writers of one
// path each leave a whole file, the last rename winning. A path whose file
// is not a regular file (a device, a FIFO, a directory, also at the end of
// a link) is refused with "refusing to write PATH: it is a FIFO, not a
// regular file" and alike, and nothing is written.
//
// No temporary outlives its write: SIGINT, SIGTERM, SIGHUP and SIGQUIT are
// held back in the writing thread until the temporary is renamed or removed,
// and one of them that another thread takes meanwhile waits for that too
// before it ends the process as it would have. A temporary of this file left
// by a process that no longer runs (killed with SIGKILL, say, also when
// another process has its number since), and one of the earlier form
// ".NAME.tmp-XXXXXX" older than five minutes, is removed by the next write
// of the file; a temporary of a running writer never is.

// For the program's own files: the file gets exactly `mode`, and the
// writing user as owner.
errors::Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// For files that belong to the user and to other programs: writes the
// pieces one after another, without joining them in memory. An existing
// file keeps its mode, and its owner and group where the system allows it
// (always for root; for another user the file is normally their own); a new
// file gets new_mode less the umask, as creating it in place would. A path
// that reaches a file of another user than the effective one through a
// symbolic link, of the file or of any folder on its way, is refused, with
// nothing written ("refusing to write PATH: it links to TARGET, which
// belongs to another user", TARGET with every link resolved); so is a new
// file that such a link would put in another user's folder, and a path
// that a link leads into a folder of another user than the effective one and
// root, on any folder of its way ("refusing to write PATH: it links into
// FOLDER, which belongs to another user").
errors::Result<void> ReplaceFile(const std::string& path, std::span<const std::string_view> pieces,
                                 mode_t new_mode);

// Removes what the next write of the file at `path` would remove before it
// writes: the temporaries of it that no writer will rename any more (see
// above), where a link at the path leads. Best effort; any thread. For a
// program's start, so that nothing a killed write left waits for the next.
void RemoveStaleTemporaries(const std::string& path);

// As ReplaceFile, for a file that other programs rewrite as they please:
// the new content takes the path's place only while the file there is still
// `expected` (the same file, size and bytes; for a version that does not
// exist, while there is no file). Otherwise nothing is written and it fails
// with kind kChanged ("PATH changed while it was being replaced"). The file
// that the new one displaces is checked once more after the swap, and put
// back if it changed in the instant before; a writer that still holds the
// old file open and writes it after that is not seen.
errors::Result<void> ReplaceFileIf(const std::string& path, const FileVersion& expected,
                                   std::span<const std::string_view> pieces, mode_t new_mode);

// As ReplaceFileIf over source.Version(), for an edit of that file: the
// pieces that lie inside source.Text() are copied from the file itself,
// inside the kernel, rather than from the memory that shows it; the same
// bytes while the file is the version read, which the swap checks as above
// (a file shortened meanwhile fails with kind kChanged before the swap).
errors::Result<void> ReplaceFileIf(const std::string& path, const MappedFile& source,
                                   std::span<const std::string_view> pieces, mode_t new_mode);

// For the program's own files, which no other user's may stand in for:
// fails unless the folder that holds the file, and the file where it exists,
// belong to the effective user, each judged where its links lead ("refusing
// to use PATH: it belongs to another user (uid N)", naming the folder or the
// file). A folder or file that does not exist yet passes. Any thread.
errors::Result<void> CheckOwnFile(const std::string& path);

// For a file that holds a secret of the program's own, or the folder that
// holds such files: a file that grants its group or others anything (mode
// bits 077), or a folder in which they may add, replace or remove entries
// (bits 022), loses every group and other bit, the owner's kept. The result
// then says so in a sentence ("PATH was open to other users (mode 0644); it
// is now 0600"), else it is empty, as it is for a missing path, one that is
// neither a regular file nor a folder, one of another user and one its user
// may not open. Never adds a bit. Fails, changing nothing, when the mode
// cannot be changed ("refusing to use PATH: it is open to other users (mode
// 0644), and its mode cannot be changed: ..."). Any thread.
errors::Result<std::string> MakePrivate(const std::string& path);

// Flushes the folder's entries (a rename or a new file in it) to the disk.
errors::Result<void> SyncDir(const std::string& dir);

// Writes all of data to the open descriptor, going on after short writes
// and interruptions; the error names the path. For a file that is written
// as it comes (a download), not one that must appear whole.
errors::Result<void> WriteAll(int fd, std::string_view data, const std::string& path);

// Creates the directory and its missing parents with the mode; an existing
// directory is left as it is.
errors::Result<void> MkdirAll(const std::string& path, mode_t mode);

// For a file that ReplaceFile is to write: makes the folders missing on the
// way to it, as MkdirAll does, unless an existing folder on the way is one
// that ReplaceFile refuses to write into through a link; then nothing is
// made, with ReplaceFile's error.
errors::Result<void> MakeFoldersFor(const std::string& path, mode_t mode);

// Removes a file; a missing file fails with kind errors::kNotExist.
errors::Result<void> Remove(const std::string& path);

// Lexical path operations on '/'-separated paths.
// Clean: the shortest equivalent path ("a//b/../c/" -> "a/c", "" -> ".").
std::string Clean(std::string_view path);
// Join: the non-empty parts joined with '/' and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> parts);
// Dir: all but the last element, cleaned ("a/b" -> "a", "b" -> ".").
std::string Dir(std::string_view path);

}  // namespace orvane::fsutil
