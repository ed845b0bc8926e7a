// The shared record on Linux: a file under the runtime folder, mapped by every process that has
// the library loaded. Each such process holds a shared lock on the file for its lifetime (the
// kernel drops it when the process ends, killed or not), so a process that gets an exclusive
// lock knows that no other process has the record and writes the load values.
#include "platform/posix/posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/posix/settings.h"

namespace tmx::posix {
namespace {

int OpenFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int Flock(int fd, int op) {
  int rc;
  do rc = flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

void* MapRecord(int fd, void* image, size_t size) {
  // Set-up of the record is serialised by a second lock, so that no process maps a record that
  // another one is still filling with load values.
  const int setup = OpenFile(GetSettings().root + "/shared.lock");
  if (setup < 0) return nullptr;
  void* record = nullptr;
  if (Flock(setup, LOCK_EX) == 0) {
    const bool alone = Flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat st {};
    if (alone) {
      if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
        record = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (record != MAP_FAILED) std::memcpy(record, image, size);
      }
      Flock(fd, LOCK_SH);
    } else if (Flock(fd, LOCK_SH) == 0 && fstat(fd, &st) == 0 &&
               static_cast<size_t>(st.st_size) >= size) {
      record = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (record == MAP_FAILED) record = nullptr;
  }
  close(setup);
  return record;
}

}  // namespace

void* SharedRecordOpen(void* image, size_t size) {
  std::string error;
  if (!EnsureRoot(&error)) return nullptr;
  const int fd = OpenFile(GetSettings().root + "/shared.rec");
  if (fd < 0) return nullptr;
  void* record = MapRecord(fd, image, size);
  // The descriptor stays open, and with it the lock, for as long as the process lives.
  if (record == nullptr) close(fd);
  return record;
}

}  // namespace tmx::posix
