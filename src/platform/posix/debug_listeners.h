// How many debug listeners the runtime folder has: a counter in the file <root>/debug.listeners,
// mapped by the library in every process of the folder and by each listener. A listener counts
// itself in once its socket is bound and out before it lets the socket go, so a process that
// reads the counter after a listener said it listens also finds its socket; the library then
// makes its texts only while the counter is above 0, at the price of one load. A listener that
// was killed leaves the counter up: the library then only looks for a socket that is not there,
// as it would without the counter.
#ifndef TULMEX_PLATFORM_POSIX_DEBUG_LISTENERS_H
#define TULMEX_PLATFORM_POSIX_DEBUG_LISTENERS_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "devhost/runtime_folder.h"
#include "devhost/system_folder.h"

namespace tmx::posix {

using DebugListenerCount = std::atomic<uint32_t>;
static_assert(DebugListenerCount::is_always_lock_free, "a counter shared between processes");

inline std::string DebugListenersPath(const std::string& root) { return root + "/debug.listeners"; }

// The folder's counter, made at 0 when missing; null when it cannot be had (no folder yet, or a
// file there that the folder's checks refuse: devhost::CheckOwnFile). Never unmapped.
inline DebugListenerCount* MapDebugListeners(const std::string& root) {
  const std::string path = DebugListenersPath(root);
  const int fd = devhost::OpenRuntimeFile(path);
  if (fd < 0) return nullptr;
  void* counter = MAP_FAILED;
  struct stat st {};
  std::string ignored;
  const bool usable = devhost::IsSystemRoot(root)
                          ? devhost::CheckOwnFile(fd, path, &ignored)
                          : fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                                (st.st_mode & 077) == 0;
  // Two processes that make the file at once both cut it to the size of a zero counter.
  if (usable && fstat(fd, &st) == 0 &&
      (st.st_size >= static_cast<off_t>(sizeof(DebugListenerCount)) ||
       ftruncate(fd, sizeof(DebugListenerCount)) == 0))
    counter = mmap(nullptr, sizeof(DebugListenerCount), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return counter == MAP_FAILED ? nullptr : static_cast<DebugListenerCount*>(counter);
}

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_DEBUG_LISTENERS_H
