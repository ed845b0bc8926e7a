// The machine-wide arbitration lock: a named mutex. A process that ends while holding it leaves
// it abandoned, and the next wait takes it.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

#include <mutex>

namespace tmx::win32 {
namespace {

// One name in every session; systems before Windows 2000 know no "Global\" names and get the
// plain one.
::HANDLE OpenLock() {
  ::HANDLE mutex = ::CreateMutexA(nullptr, FALSE, "Global\\tulmex.arbitration");
  if (mutex == nullptr) mutex = ::CreateMutexA(nullptr, FALSE, "tulmex.arbitration");
  return mutex;
}

::HANDLE Lock() {
  static const ::HANDLE mutex = OpenLock();
  return mutex;
}

// Without the mutex the process arbitrates alone.
std::mutex g_local;

}  // namespace

void LockArbitration() {
  if (Lock() == nullptr) {
    g_local.lock();
    return;
  }
  // WAIT_ABANDONED: the holder ended without letting go; the lock is ours now all the same.
  ::WaitForSingleObject(Lock(), INFINITE);
}

void UnlockArbitration() {
  if (Lock() == nullptr) {
    g_local.unlock();
    return;
  }
  ::ReleaseMutex(Lock());
}

}  // namespace tmx::win32
