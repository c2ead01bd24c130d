// Watching files and directories for changes, on the kernel's inotify.
// A Watcher belongs to one thread: it adds paths, waits on Fd() (with poll,
// beside other descriptors) and reads what came with Read().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::fswatch {

// Operation bits of an event; one event may carry several.
enum Op : uint32_t {
  kCreate = 1 << 0,  // a name appeared in a watched directory, also by a rename into it
  kWrite = 1 << 1,   // the content was written
  kRemove = 1 << 2,  // the name or the watched file itself was deleted
  kRename = 1 << 3,  // the name or the watched file itself was moved away
  kChmod = 1 << 4,   // attributes changed (mode, owner, times, link count)
};

struct Event {
  // Cleaned: the watched file's path as added, or for a name in a watched
  // directory the directory's path joined with the name.
  std::string path;
  uint32_t ops = 0;
  bool Has(Op op) const { return (ops & op) != 0; }
};

// What one Read() found, in the order the kernel reported it.
struct Batch {
  std::vector<Event> events;
  // Lost events (the kernel's queue overflowed) and failed reads.
  std::vector<errors::Error> errors;
};

class Watcher {
 public:
  // A watcher with no paths; fails when the kernel gives no inotify instance.
  static errors::Result<std::unique_ptr<Watcher>> Create();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  // Watches a file, or a directory and the names in it (not its
  // subdirectories' contents). A symbolic link is followed. Fails for a
  // missing path with kind errors::kNotExist. Adding a path again is harmless.
  errors::Result<void> Add(const std::string& path);

  // Readable (POLLIN) when Read() has something; close-on-exec, non-blocking.
  int Fd() const { return fd_; }

  // Everything queued now, without blocking; empty when nothing is.
  Batch Read();

 private:
  explicit Watcher(int fd) : fd_(fd) {}
  int fd_;
  // The paths each watch descriptor was added under.
  std::map<int, std::vector<std::string>> paths_;
};

}  // namespace orvane::fswatch
