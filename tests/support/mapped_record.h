// The library's shared record as a client process of the library sees it: the runtime folder's
// shared.rec mapped read-only beside the library's own mapping.
#ifndef TULMEX_TESTS_SUPPORT_MAPPED_RECORD_H
#define TULMEX_TESTS_SUPPORT_MAPPED_RECORD_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "core/shared_state.h"
#include "tulmex/host.h"

namespace systest {

// Null when the folder has no record (the library is not loaded, or failed to make it).
inline const tmx::MonitorShared* MapSharedRecord() {
  const int fd =
      open((std::string(tulmex_runtime_folder()) + "/shared.rec").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, sizeof(tmx::MonitorShared), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<const tmx::MonitorShared*>(p);
}

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_MAPPED_RECORD_H
