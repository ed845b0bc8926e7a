#include "sim/devsim/witness_clock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tmx::sim {

WitnessClock* MapWitnessClock(const std::string& root) {
  const std::string path = root + "/" + kWitnessClockFile;
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* p = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      st.st_size == static_cast<off_t>(sizeof(WitnessClock)))
    p = mmap(nullptr, sizeof(WitnessClock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<WitnessClock*>(p);
}

}  // namespace tmx::sim
