// The marks: robust mutexes, so that a mark whose holder ended (its thread or its whole process,
// however it ended) goes to the next taker. They live in the shared record's mapping; a process
// without a shared record has marks of its own, which tell the same about its own threads.
#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/posix.h"
#include "platform/posix/record_locks.h"

namespace tmx::posix {
namespace {

pthread_mutex_t* LocalMarks() {
  static pthread_mutex_t* const marks = [] {
    auto* made = new pthread_mutex_t[kMarkCount];  // never destroyed: threads may outlive statics
    for (DWORD mark = 0; mark < kMarkCount; ++mark) InitRobustMutex(&made[mark], false);
    return made;
  }();
  return marks;
}

// The marks that the calling thread holds, one bit each: UnlockMark lets go only of those, so
// that a thread never unlocks a mutex it does not hold.
thread_local uint32_t t_held = 0;
static_assert(kMarkCount <= 32, "one bit for each mark");

pthread_mutex_t* MarkLock(DWORD mark) {
  pthread_mutex_t* const shared = SharedMarks();
  return (shared != nullptr ? shared : LocalMarks()) + mark;
}

}  // namespace

BOOL TryLockMark(DWORD mark) {
  if (mark >= kMarkCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  pthread_mutex_t* const lock = MarkLock(mark);
  int rc = pthread_mutex_trylock(lock);
  if (rc == EOWNERDEAD) {
    // Its holder ended without letting go: the mark is this thread's now.
    rc = pthread_mutex_consistent(lock);
    if (rc != 0) pthread_mutex_unlock(lock);
  }
  if (rc == 0) {
    t_held |= uint32_t{1} << mark;
    return 1;
  }
  SetLastError(rc == EBUSY ? ERROR_SHARING_VIOLATION : ERROR_GEN_FAILURE);
  return 0;
}

void UnlockMark(DWORD mark) {
  if (mark >= kMarkCount || (t_held & (uint32_t{1} << mark)) == 0) return;
  t_held &= ~(uint32_t{1} << mark);
  pthread_mutex_unlock(MarkLock(mark));
}

}  // namespace tmx::posix
