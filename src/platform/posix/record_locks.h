// The locks that live in the shared record's mapping, behind the record itself (shared_record.cpp):
// the arbitration lock and the marks.
#ifndef TULMEX_PLATFORM_POSIX_RECORD_LOCKS_H
#define TULMEX_PLATFORM_POSIX_RECORD_LOCKS_H

#include <pthread.h>

namespace tmx::posix {

// The kMarkCount marks, robust mutexes shared by every process that maps the record; null while
// this process has no shared record.
pthread_mutex_t* SharedMarks();
// The arbitration lock (LockArbitration); null while this process has no shared record.
pthread_mutex_t* SharedArbitrationLock();
// Takes the arbitration lock (a lock of this process alone while it has no shared record), or
// says once why it cannot be had; and gives it back. LockArbitration and UnlockArbitration
// (arbitration_lock.cpp) are these with the thread's requests to the device host bounded.
bool TakeArbitrationLock();
void GiveArbitrationLock();

// Makes a robust mutex: when the thread that holds it ends, or its process, the next taker gets
// it with EOWNERDEAD.
bool InitRobustMutex(pthread_mutex_t* mutex, bool process_shared);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_RECORD_LOCKS_H
