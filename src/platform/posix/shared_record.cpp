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

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/posix/settings.h"

namespace tmx::posix {
namespace {

// Behind the record, in the same mapping, lies the arbitration lock: a robust process-shared
// mutex, made when the record gets its load values. A process that dies holding it leaves it to
// the next taker, which finds EOWNERDEAD and makes it consistent again.
struct Mapping {
  size_t lock_offset;
  size_t total;
};

Mapping Layout(size_t record_size) {
  const size_t offset = (record_size + 63) / 64 * 64;
  return {offset, offset + sizeof(pthread_mutex_t)};
}

pthread_mutex_t* g_arbitration = nullptr;
// Used when there is no shared record (it could not be made): the process then arbitrates alone.
std::mutex g_local_arbitration;

bool InitLock(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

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
  const Mapping layout = Layout(size);
  // Set-up of the record is serialised by a second lock, so that no process maps a record that
  // another one is still filling with load values.
  const int setup = OpenFile(GetSettings().root + "/shared.lock");
  if (setup < 0) return nullptr;
  void* record = nullptr;
  if (Flock(setup, LOCK_EX) == 0) {
    const bool alone = Flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat st {};
    if (alone) {
      // Cut to nothing first, so no byte of an earlier run's record or lock survives.
      if (ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(layout.total)) == 0) {
        record = mmap(nullptr, layout.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (record != MAP_FAILED) {
          std::memcpy(record, image, size);
          auto* lock =
              reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(record) + layout.lock_offset);
          if (!InitLock(lock)) {
            munmap(record, layout.total);
            record = MAP_FAILED;
          }
        }
      }
      Flock(fd, LOCK_SH);
    } else if (Flock(fd, LOCK_SH) == 0 && fstat(fd, &st) == 0 &&
               static_cast<size_t>(st.st_size) == layout.total) {
      record = mmap(nullptr, layout.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (record == MAP_FAILED) record = nullptr;
    if (record != nullptr)
      g_arbitration =
          reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(record) + layout.lock_offset);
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

void LockArbitration() {
  if (g_arbitration == nullptr) {
    g_local_arbitration.lock();
    return;
  }
  int rc;
  do rc = pthread_mutex_lock(g_arbitration);
  while (rc == EAGAIN || rc == EINTR);
  // The holder died: what it changed under the lock is whole (each field is written whole), so
  // the lock is made usable again and taken.
  if (rc == EOWNERDEAD) pthread_mutex_consistent(g_arbitration);
}

void UnlockArbitration() {
  if (g_arbitration == nullptr) {
    g_local_arbitration.unlock();
    return;
  }
  pthread_mutex_unlock(g_arbitration);
}

}  // namespace tmx::posix
