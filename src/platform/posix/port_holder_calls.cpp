// The holders' board on Linux: a small file of fixed size beside the shared record, mapped by each
// process at its first grant or release of the port; who a process is, from /proc; the time.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/posix/notes.h"
#include "platform/posix/port_holders.h"
#include "platform/posix/posix.h"
#include "platform/posix/settings.h"

namespace tmx::posix {
namespace {

void* MapBoard() {
  std::string error;
  if (!EnsureRoot(&error)) return nullptr;  // the shared record has said why already
  const std::string path = PortHolderPath(GetSettings().root);
  const int fd = OpenPortHolderFile(path, O_RDWR | O_CREAT, &error);
  void* board = MAP_FAILED;
  if (fd >= 0) {
    struct stat st {};
    // A new file is grown to its size (zeros); one of another size is not the board. The first
    // grant of each process comes here under the arbitration lock, so no two grow it at once.
    if (fstat(fd, &st) != 0 || (st.st_size != 0 && st.st_size != kPortHolderBoardSize)) {
      error = path + ": not a board of this library; remove it";
    } else if (st.st_size == 0 && ftruncate(fd, kPortHolderBoardSize) != 0) {
      error = path + ": " + std::strerror(errno);
    } else {
      board = mmap(nullptr, kPortHolderBoardSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (board == MAP_FAILED) error = path + ": " + std::strerror(errno);
    }
    close(fd);
  }
  if (board != MAP_FAILED) return board;
  NoteOnce("port holders", error + "; who holds the port is not noted");
  return nullptr;
}

}  // namespace

void* PortHolderBoard() {
  // A function's static, not std::call_once: this runs at every grant and release, and
  // call_once reaches thread-local storage on each call.
  static void* const board = MapBoard();
  if (board == nullptr) SetLastError(ERROR_GEN_FAILURE);
  return board;
}

void GetProcessIdentity(PROCESS_IDENTITY* identity) {
  // Read once per process and kept: every grant and release asks, and a getpid and a lock each
  // time cost more than the rest of the pair. A forked child is another process with an id of
  // its own, so the child forgets what its parent read.
  static std::mutex mu;
  static PROCESS_IDENTITY known{};
  static std::atomic<bool> ready{false};
  static bool forget_on_fork = false;
  if (!ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mu);
    if (!forget_on_fork) {
      forget_on_fork = pthread_atfork(nullptr, nullptr, [] { ready.store(false); }) == 0;
    }
    if (!ready.load(std::memory_order_relaxed)) {
      const auto pid = static_cast<DWORD>(getpid());
      known = PROCESS_IDENTITY{};
      known.pid = pid;
      std::string name;
      if (ReadProcessStat(static_cast<long>(pid), &known.start_time, &name))
        std::snprintf(known.name, sizeof known.name, "%s", name.c_str());
      ready.store(true, std::memory_order_release);
    }
  }
  *identity = known;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  // 100 ns units between 1601-01-01 and 1970-01-01.
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  timespec now{};
  // The coarse clock, as the system time on Windows: ticks of a few ms, read in a few ns, since
  // every grant asks.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const uint64_t t = kUnixEpoch + static_cast<uint64_t>(now.tv_sec) * 10000000ULL +
                     static_cast<uint64_t>(now.tv_nsec) / 100;
  time->dwLowDateTime = static_cast<DWORD>(t);
  time->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

}  // namespace tmx::posix
