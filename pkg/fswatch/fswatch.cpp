/*
 * Turns inotify records into batches of events that carry paths and operation bits. Add files each
 * cleaned path under the watch descriptor the kernel returns, and Read drains the queue, looks
 * each record's descriptor up in that map and emits one event per path held there. An entry stays
 * until the kernel reports its watch gone.
 */
#include "pkg/fswatch/fswatch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

#include "pkg/fsutil/fsutil.h"

namespace orvane::fswatch {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                           IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

// A rename over a watched name arrives as IN_MOVED_TO, so an atomic save of a
// file counts as its creation; the watched object's own deletion or move
// counts like that of a name in a directory.
uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kChmod;
  return ops;
}

}  // namespace

errors::Result<std::unique_ptr<Watcher>> Watcher::Create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::FromErrno(errno, "inotify_init1", "inotify"));
  return std::unique_ptr<Watcher>(new Watcher(fd));
}

Watcher::~Watcher() { ::close(fd_); }

errors::Result<void> Watcher::Add(const std::string& path) {
  std::string clean = fsutil::Clean(path);
  int wd = ::inotify_add_watch(fd_, clean.c_str(), kMask);
  if (wd < 0) return errors::Fail(errors::FromErrno(errno, "watch", clean));
  // The kernel returns the same descriptor for the same inode, so two names of one file share an
  // entry; the search keeps a repeated Add from doubling its events.
  auto& names = paths_[wd];
  if (std::find(names.begin(), names.end(), clean) == names.end()) names.push_back(clean);
  return {};
}

Batch Watcher::Read() {
  Batch batch;
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means the queue is drained, the normal way out of the loop.
      if (errno != EAGAIN) batch.errors.push_back(errors::FromErrno(errno, "read", "inotify"));
      return batch;
    }
    if (n == 0) return batch;
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof ev;
      // Advanced before the continue statements below, which would otherwise loop on the same
      // record.
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      // An overflow record has descriptor -1, so the map lookup would drop it silently.
      if (ev.mask & IN_Q_OVERFLOW) {
        batch.errors.emplace_back("inotify queue overflow: events were lost");
        continue;
      }
      auto it = paths_.find(ev.wd);
      if (it == paths_.end()) continue;
      uint32_t ops = opsOf(ev.mask);
      // The name is padded with NULs up to ev.len.
      std::string_view entry(name, ev.len > 0 ? ::strnlen(name, ev.len) : 0);
      if (ops != 0) {
        for (const auto& watched : it->second) {
          batch.events.push_back(
              {entry.empty() ? watched : fsutil::Join({watched, entry}), ops});
        }
      }
      // Erased last, since the loop above reads the entry through the iterator.
      if (ev.mask & IN_IGNORED) paths_.erase(it);
    }
  }
}

}  // namespace orvane::fswatch
