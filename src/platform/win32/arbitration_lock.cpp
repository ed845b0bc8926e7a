// The machine-wide arbitration lock: a named mutex that every process of the machine shares. A
// process that ends while holding it leaves it abandoned, and the next wait takes it.
//
// Unlike the marks, which belong to one shared record (marks.cpp), the lock stays one for the
// machine, whatever copy of the DLL takes it: it also keeps the exchanges with the port contention
// driver, of which the machine has one for every copy, from interleaving. Two copies side by side
// only take turns for the short steps of a call; no holder waits for a poll cycle while it holds
// the lock.
#include "platform/win32/named_mutex.h"

#include <mutex>

namespace tmx::win32 {
namespace {

std::mutex g_open;
::HANDLE g_lock = nullptr;

// The lock's mutex, opened at the first use that can have it; null, with the system's error,
// while it cannot be had (a later call tries again).
::HANDLE Lock() {
  std::lock_guard<std::mutex> hold(g_open);
  if (g_lock == nullptr) g_lock = OpenMachineMutex("tulmex.arbitration");
  return g_lock;
}

}  // namespace

BOOL LockArbitration() {
  ::HANDLE lock = Lock();
  if (lock == nullptr) return FALSE;
  switch (::WaitForSingleObject(lock, INFINITE)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the holder ended without letting go; the lock is ours all the same
      return TRUE;
    default:
      return FALSE;
  }
}

void UnlockArbitration() {
  ::HANDLE lock = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_open);
    lock = g_lock;
  }
  if (lock != nullptr) ::ReleaseMutex(lock);
}

// The contention driver's device is opened under the lock as a local driver is: nothing to make
// ready before.
void PrepareDeviceRequests() {}

}  // namespace tmx::win32
