// The shared record on Linux: a file under the runtime folder, mapped by every process that has
// the library loaded. Each such process holds a shared lock on the file for its lifetime (the
// kernel drops it when the process ends, killed or not), so a process that gets an exclusive
// lock knows that no other process has the record and writes the load values.
#include "platform/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "devhost/runtime_folder.h"
#include "platform/posix/notes.h"
#include "platform/posix/record_locks.h"
#include "platform/posix/settings.h"
#include "platform/posix/shared_record.h"

namespace tmx::posix {
namespace {

// Behind the record, in the same mapping, lie the arbitration lock and then the kMarkCount marks:
// robust process-shared mutexes, made when the record gets its load values. A process that dies
// holding one leaves it to the next taker, which finds EOWNERDEAD and makes it consistent again.
struct Mapping {
  size_t lock_offset;
  size_t marks_offset;
  size_t total;
};

Mapping Layout(size_t record_size) {
  const size_t offset = (record_size + 63) / 64 * 64;
  const size_t marks = offset + sizeof(pthread_mutex_t);
  return {offset, marks, marks + kMarkCount * sizeof(pthread_mutex_t)};
}

pthread_mutex_t* g_arbitration = nullptr;
pthread_mutex_t* g_marks = nullptr;
// Used when there is no shared record (it could not be made): the process then arbitrates alone.
std::mutex g_local_arbitration;

pthread_mutex_t* LockAt(void* record, size_t offset) {
  return reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(record) + offset);
}

bool InitLocks(void* record, const Mapping& layout) {
  if (!InitRobustMutex(LockAt(record, layout.lock_offset), true)) return false;
  for (DWORD mark = 0; mark < kMarkCount; ++mark)
    if (!InitRobustMutex(LockAt(record, layout.marks_offset) + mark, true)) return false;
  return true;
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
      // A file of the mapping's size is set up in place; one of any other size is cut to nothing
      // and made anew (cutting costs a file system transaction, on a disk far more than the rest
      // of the load). Either way every byte gets its value of this run: the load values, zeros up
      // to the end, then the locks made anew, so no byte of an earlier run's record or lock
      // survives.
      const bool sized = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == layout.total;
      if (sized ||
          (ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(layout.total)) == 0)) {
        record = mmap(nullptr, layout.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (record != MAP_FAILED) {
          std::memcpy(record, image, size);
          std::memset(static_cast<char*>(record) + size, 0, layout.total - size);
          if (!InitLocks(record, layout)) {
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
    if (record != nullptr) {
      g_arbitration = LockAt(record, layout.lock_offset);
      g_marks = LockAt(record, layout.marks_offset);
    }
  }
  close(setup);
  return record;
}

}  // namespace

bool InitRobustMutex(pthread_mutex_t* mutex, bool process_shared) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  const bool ok =
      pthread_mutexattr_setpshared(
          &attr, process_shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0 &&
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
      pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

pthread_mutex_t* SharedMarks() { return g_marks; }

pthread_mutex_t* SharedArbitrationLock() { return g_arbitration; }

namespace {

// Says once why this process has no shared record, and what follows from it.
void* NoSharedRecord(const std::string& why) {
  NoteOnce("shared record",
           "the runtime folder " + GetSettings().root + " cannot be used (" + why +
               "); this process shares no port state with the others, so every port acquire it "
               "makes is refused: set TULMEX_ROOT to a folder of yours with mode 0700, or unset "
               "it");
  return nullptr;
}

// Makes the arbitration lock anew when it has become unrecoverable (its holder died and the next
// taker let it go without making it consistent), and takes it. Under the set-up lock, so that one
// process alone makes it anew, and none while another already uses the new one: the lock is
// taken again first, and only a lock that is still unrecoverable is made anew. (A trylock is no
// test here: on an unrecoverable robust mutex it leaves the mutex taken.) Returns what
// pthread_mutex_lock returned at last.
int RenewArbitrationLock() {
  const int setup = OpenFile(GetSettings().root + "/shared.lock");
  if (setup < 0) return ENOTRECOVERABLE;
  int rc = ENOTRECOVERABLE;
  if (Flock(setup, LOCK_EX) == 0) {
    do rc = pthread_mutex_lock(g_arbitration);
    while (rc == EAGAIN || rc == EINTR);
    if (rc == ENOTRECOVERABLE && InitRobustMutex(g_arbitration, true)) {
      do rc = pthread_mutex_lock(g_arbitration);
      while (rc == EAGAIN || rc == EINTR);
    }
  }
  close(setup);
  return rc;
}

}  // namespace

void* SharedRecordOpen(void* image, size_t size) {
  std::string error;
  if (!EnsureRoot(&error)) return NoSharedRecord(error);
  const std::string path = GetSettings().root + "/shared.rec";
  const int fd = OpenFile(path);
  if (fd < 0) return NoSharedRecord(path + ": " + std::strerror(errno));
  // The file is this user's alone, or another user could read and change the port's state.
  if (!devhost::CheckOwnFile(fd, path, &error)) {
    close(fd);
    return NoSharedRecord(error);
  }
  void* record = MapRecord(fd, image, size);
  // The descriptor stays open, and with it the lock, for as long as the process lives.
  if (record == nullptr) {
    const int why = errno;
    close(fd);
    return NoSharedRecord(path + ": cannot be set up (" + std::strerror(why) + ")");
  }
  return record;
}

bool TakeArbitrationLock() {
  if (g_arbitration == nullptr) {
    g_local_arbitration.lock();
    return true;
  }
  int rc;
  do rc = pthread_mutex_lock(g_arbitration);
  while (rc == EAGAIN || rc == EINTR);
  if (rc == ENOTRECOVERABLE) rc = RenewArbitrationLock();
  // The holder died: what it changed under the lock is whole (each field is written whole), so
  // the lock is made usable again and taken.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(g_arbitration);
  if (rc == 0) return true;
  NoteOnce("arbitration lock", "the arbitration lock of " + GetSettings().root +
                                   "/shared.rec cannot be taken (" + std::strerror(rc) +
                                   "); this process refuses its arbitration calls");
  return false;
}

void GiveArbitrationLock() {
  if (g_arbitration == nullptr) {
    g_local_arbitration.unlock();
    return;
  }
  pthread_mutex_unlock(g_arbitration);
}

namespace {

// Whether the open file of /proc/PID/fd/FD holds a flock lock: its fdinfo then has a line such
// as "lock:\t1: FLOCK  ADVISORY  READ 1234 fe:00:10952901 0 EOF" (a request still waiting would
// read "1: -> FLOCK ...").
bool HoldsFlock(const std::string& fdinfo) {
  FILE* info = std::fopen(fdinfo.c_str(), "re");
  if (info == nullptr) return false;
  bool holds = false;
  char line[256];
  while (!holds && std::fgets(line, sizeof line, info) != nullptr)
    holds = std::strncmp(line, "lock:", 5) == 0 && std::strstr(line, " FLOCK ") != nullptr &&
            std::strstr(line, "->") == nullptr;
  std::fclose(info);
  return holds;
}

// The processes that hold a flock lock on the file (dev, ino): those with a descriptor of it whose
// open file holds the lock. Each process's descriptors are read from /proc one by one, so a
// process that holds the lock all through the look is always found (/proc/locks, read a page at
// a time, can pass over entries while other locks come and go).
bool LockHolders(dev_t dev, ino_t ino, std::vector<long>* pids) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (const dirent* process = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    if (end == process->d_name || *end != '\0') continue;
    const std::string base = std::string("/proc/") + process->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;  // ended meanwhile, or not ours to look at
    while (const dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st {};
      if (stat((base + "/fd/" + fd->d_name).c_str(), &st) != 0 || st.st_dev != dev ||
          st.st_ino != ino || !HoldsFlock(base + "/fdinfo/" + fd->d_name))
        continue;
      pids->push_back(pid);
      break;
    }
    closedir(fds);
  }
  closedir(proc);
  std::sort(pids->begin(), pids->end());
  return true;
}

}  // namespace

bool LookAtSharedRecord(const std::string& root, size_t size,
                        const std::function<void(const SharedRecordLook&)>& look,
                        std::string* error) {
  struct stat st {};
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = root + ": no such runtime folder";
    return false;
  }
  const int setup = OpenFile(root + "/shared.lock");
  if (setup < 0 || Flock(setup, LOCK_EX) != 0) {
    *error = root + "/shared.lock: " + std::strerror(errno);
    if (setup >= 0) close(setup);
    return false;
  }
  SharedRecordLook found;
  void* mapping = MAP_FAILED;
  // A descriptor of its own: a flock lock belongs to one open file, so neither the test below nor
  // closing this descriptor touches the lock that this process holds when it has the library
  // loaded.
  const int fd = open((root + "/shared.rec").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    found.users_known = errno == ENOENT;  // no record: nobody can have it
  } else {
    // The loader's test, given back at once; no loader runs while the set-up lock is held.
    found.in_use = Flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!found.in_use) Flock(fd, LOCK_UN);
    if (fstat(fd, &st) == 0) {
      found.users_known = LockHolders(st.st_dev, st.st_ino, &found.users);
      if (static_cast<size_t>(st.st_size) >= size)
        mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    }
  }
  if (mapping != MAP_FAILED) found.record = mapping;
  look(found);
  if (mapping != MAP_FAILED) munmap(mapping, size);
  if (fd >= 0) close(fd);
  close(setup);
  return true;
}

}  // namespace tmx::posix
