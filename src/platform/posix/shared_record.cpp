// The shared record on Linux: a file under the runtime folder, mapped by every process that has
// the library loaded. Each such process holds shared locks on the file for its lifetime (the
// kernel drops them when the process ends, killed or not), so a process that gets them
// exclusively knows that no other process has the record and writes the load values.
#include "platform/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "devhost/runtime_folder.h"
#include "devhost/system_folder.h"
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

int OpenFile(const std::string& path) { return devhost::OpenRuntimeFile(path); }

int Flock(int fd, int op) {
  int rc;
  do rc = flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Two bytes of the record's file carry record locks of its open file (F_OFD: they belong to the
// descriptor, as the flock lock does, and change from write to read in one step):
//  - the users' byte: every process that has the record set up and mapped holds it for reading;
//  - the loaders' byte: a loading process holds it for writing until it has joined the users, so
//    loaders pass one at a time; a look at the record holds it for reading.
// Holding the loaders' byte, a loader that gets the users' byte for writing knows that no process
// has the record and gives it its load values; one that is refused joins the readers, whose record
// is set up. A loader that dies leaves neither lock, and no byte of what it had set up half is read
// before the next loader has set it up again. The flock lock stays as well: the look counts the
// users by it, and builds before this one go by it and by the set-up lock.
constexpr off_t kUsersByte = 0;
constexpr off_t kLoadersByte = 1;

int RecordLock(int fd, int command, short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  int rc;
  do rc = fcntl(fd, command, &lock);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// The record's open file, and what is wrong with it when it is not this user's alone.
struct RecordFile {
  int fd;
  std::string path;
  std::string error;
};

// Whether the file is this user's alone (else another user could read and change the port's
// state), with its size in *size. Looked at under the record's locks: a loader of an earlier build
// may change the size until then.
bool Looked(RecordFile& file, size_t* size) {
  struct stat st {};
  if (fstat(file.fd, &st) != 0 || !devhost::CheckOwnFile(st, file.path, &file.error)) return false;
  *size = static_cast<size_t>(st.st_size);
  return true;
}

void* MapShared(int fd, size_t total) {
  void* record = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return record == MAP_FAILED ? nullptr : record;
}

// Gives the record of `file` its load values, holding it exclusively (flock), and then shares it. A
// file of the mapping's size is set up in place; one of any other size is cut to nothing and made
// anew (cutting costs a file system transaction, on a disk far more than the rest of the load).
// Either way every byte gets its value of this run: the load values, zeros up to the end, then the
// locks made anew, so no byte of an earlier run's record or lock survives.
void* SetUpRecord(RecordFile& file, void* image, size_t size, const Mapping& layout) {
  size_t had = 0;
  if (!Looked(file, &had) ||
      (had != layout.total && ((had != 0 && ftruncate(file.fd, 0) != 0) ||
                               ftruncate(file.fd, static_cast<off_t>(layout.total)) != 0)))
    return nullptr;
  void* record = MapShared(file.fd, layout.total);
  if (record == nullptr) return nullptr;
  std::memcpy(record, image, size);
  std::memset(static_cast<char*>(record) + size, 0, layout.total - size);
  // Set up, the record is shared with the processes that come next.
  if (!InitLocks(record, layout) || Flock(file.fd, LOCK_SH) != 0) {
    munmap(record, layout.total);
    return nullptr;
  }
  return record;
}

// Maps the record that the processes holding the flock lock share, once this one holds it too.
void* JoinRecord(RecordFile& file, const Mapping& layout) {
  size_t size = 0;
  if (Flock(file.fd, LOCK_SH) != 0 || !Looked(file, &size) || size != layout.total) return nullptr;
  return MapShared(file.fd, layout.total);
}

// The record as builds before this one make it, under the set-up lock: for a loader that holds the
// users' byte for writing and still finds the flock lock taken, by processes of such a build or by
// their look. Taken by a loader that holds the loaders' byte, and by a look after that byte, so
// neither waits for the other in turn.
void* RecordUnderSetUpLock(RecordFile& file, void* image, size_t size, const Mapping& layout) {
  const int fd = file.fd;
  const int setup = OpenFile(GetSettings().root + "/shared.lock");
  if (setup < 0) return nullptr;
  void* record = nullptr;
  if (Flock(setup, LOCK_EX) == 0) {
    record = Flock(fd, LOCK_EX | LOCK_NB) == 0 ? SetUpRecord(file, image, size, layout)
                                               : JoinRecord(file, layout);
  }
  close(setup);
  return record;
}

void* MapRecord(RecordFile& file, void* image, size_t size) {
  const int fd = file.fd;
  const Mapping layout = Layout(size);
  if (RecordLock(fd, F_OFD_SETLKW, F_WRLCK, kLoadersByte) != 0) return nullptr;
  void* record = nullptr;
  if (RecordLock(fd, F_OFD_SETLK, F_WRLCK, kUsersByte) == 0) {
    // No process of this build has the record. Set-up and the flock lock's change from exclusive
    // to shared happen while this process holds both bytes, so no other loader of this build
    // comes between.
    record = Flock(fd, LOCK_EX | LOCK_NB) == 0 ? SetUpRecord(file, image, size, layout)
                                               : RecordUnderSetUpLock(file, image, size, layout);
  } else if (errno == EAGAIN || errno == EACCES) {
    record = JoinRecord(file, layout);
  }
  if (record != nullptr && RecordLock(fd, F_OFD_SETLK, F_RDLCK, kUsersByte) != 0) {
    munmap(record, layout.total);
    record = nullptr;
  }
  const int why = errno;
  RecordLock(fd, F_OFD_SETLK, F_UNLCK, kLoadersByte);
  errno = why;
  if (record != nullptr) {
    g_arbitration = LockAt(record, layout.lock_offset);
    g_marks = LockAt(record, layout.marks_offset);
  }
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
               "makes is refused: " +
               devhost::FolderAdvice(GetSettings().root));
  return nullptr;
}

// Takes `lock` waiting in slices of 100 ms. A process killed at the wrong moment can leave the
// lock free while its waiters sleep on, their wake-up lost (seen under the contention stress's
// kills: the lock's word 0, every other process asleep in its wait for ever); a waiter whose slice
// ends looks at the lock again and takes it. The slice's end is read from the coarse clock, which
// costs a few nanoseconds.
int LockInSlices(pthread_mutex_t* lock) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer follows a robust lock through pthread_mutex_lock alone (its timed forms
  // lose track of an unrecoverable lock), so its builds wait without slices.
  int rc;
  do rc = pthread_mutex_lock(lock);
  while (rc == EAGAIN || rc == EINTR);
  return rc;
#else
  for (;;) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME_COARSE, &until);
    until.tv_nsec += 100 * 1000 * 1000;
    if (until.tv_nsec >= 1000 * 1000 * 1000) {
      until.tv_nsec -= 1000 * 1000 * 1000;
      ++until.tv_sec;
    }
    // A slice that a change of the system's time makes longer or shorter does no harm.
    const int rc = pthread_mutex_timedlock(lock, &until);
    if (rc != ETIMEDOUT && rc != EAGAIN && rc != EINTR) return rc;
  }
#endif
}

// Makes the arbitration lock anew when it has become unrecoverable (its holder died and the next
// taker let it go without making it consistent), and takes it. Under the set-up lock, so that one
// process alone makes it anew, and none while another already uses the new one: the lock is
// taken again first, and only a lock that is still unrecoverable is made anew. (A trylock is no
// test here: on an unrecoverable robust mutex it leaves the mutex taken.) Returns what
// the lock returned at last.
int RenewArbitrationLock() {
  const int setup = OpenFile(GetSettings().root + "/shared.lock");
  if (setup < 0) return ENOTRECOVERABLE;
  int rc = ENOTRECOVERABLE;
  if (Flock(setup, LOCK_EX) == 0) {
    rc = LockInSlices(g_arbitration);
    if (rc == ENOTRECOVERABLE && InitRobustMutex(g_arbitration, true))
      rc = LockInSlices(g_arbitration);
  }
  close(setup);
  return rc;
}

}  // namespace

void* SharedRecordOpen(void* image, size_t size) {
  std::string error;
  if (!EnsureRoot(&error)) return NoSharedRecord(error);
  RecordFile file{-1, GetSettings().root + "/shared.rec", {}};
  file.fd = OpenFile(file.path);
  if (file.fd < 0) return NoSharedRecord(file.path + ": " + std::strerror(errno));
  void* record = MapRecord(file, image, size);
  // The descriptor stays open, and with it the locks, for as long as the process lives.
  if (record == nullptr) {
    const int why = errno;
    close(file.fd);
    if (!file.error.empty()) return NoSharedRecord(file.error);
    return NoSharedRecord(file.path + ": cannot be set up (" + std::strerror(why) + ")");
  }
  return record;
}

bool TakeArbitrationLock() {
  if (g_arbitration == nullptr) {
    g_local_arbitration.lock();
    return true;
  }
  // (Not a trylock first: on an unrecoverable lock it leaves the lock taken, and the wait that
  // follows would wait for this very thread.)
  int rc = LockInSlices(g_arbitration);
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

// Opens the record of `root` to be looked at: read-only, no link followed, and not held up by a
// FIFO in its place. -1 with errno ENOENT when there is none; -1 with *error when it is there but
// is no file the library would take as its record.
int OpenRecordToLook(const std::string& root, std::string* error) {
  const std::string path = root + "/shared.rec";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int why = errno;
    if (why != ENOENT)
      *error = path + ": " +
               (why == ELOOP ? std::string("a symbolic link, which the library does not follow")
                             : std::strerror(why));
    errno = why;
    return -1;
  }
  if (!devhost::CheckOwnFile(fd, path, error)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

bool CheckSharedRecordFile(const std::string& root, std::string* error) {
  const int fd = OpenRecordToLook(root, error);
  if (fd < 0) return errno == ENOENT;
  close(fd);
  return true;
}

bool LookAtSharedRecord(const std::string& root, size_t size,
                        const std::function<void(const SharedRecordLook&)>& look,
                        std::string* error) {
  struct stat st {};
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = root + ": no such runtime folder";
    return false;
  }
  // A descriptor of its own: a lock belongs to one open file, so neither the tests below nor
  // closing this descriptor touches the locks that this process holds when it has the library
  // loaded. Holding the loaders' byte for reading keeps loaders of this build out for the look;
  // the set-up lock, taken after it as a loader takes it, keeps out those of earlier builds.
  // Opened without blocking and refused unless it is the library's own (not a FIFO, say).
  const int fd = OpenRecordToLook(root, error);
  if (fd < 0 && errno != ENOENT) return false;
  const bool no_record = fd < 0;
  if (fd >= 0 && RecordLock(fd, F_OFD_SETLKW, F_RDLCK, kLoadersByte) != 0) {
    *error = root + "/shared.rec: " + std::strerror(errno);
    close(fd);
    return false;
  }
  const int setup = OpenFile(root + "/shared.lock");
  if (setup < 0 || Flock(setup, LOCK_EX) != 0) {
    *error = root + "/shared.lock: " + std::strerror(errno);
    if (setup >= 0) close(setup);
    if (fd >= 0) close(fd);
    return false;
  }
  SharedRecordLook found;
  void* mapping = MAP_FAILED;
  if (fd < 0) {
    found.users_known = no_record;  // no record: nobody can have it
  } else {
    // The loader's test, given back at once.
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
