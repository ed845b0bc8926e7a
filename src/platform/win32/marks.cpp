// The marks: one named mutex each, shared by every process of the machine. Windows gives a mutex
// back (abandoned) when the thread that owns it ends, which is what tells a live holder from one
// that was killed.
#include "platform/win32/named_mutex.h"

#include <cstdio>
#include <mutex>

namespace tmx::win32 {
namespace {

std::mutex g_open;
::HANDLE g_marks[kMarkCount] = {};

// The mark's mutex, opened at the first use that can have it; null, with the system's error,
// while it cannot be had (a later call tries again).
::HANDLE Named(DWORD mark, bool open) {
  std::lock_guard<std::mutex> hold(g_open);
  if (g_marks[mark] == nullptr && open) {
    char name[32];
    std::snprintf(name, sizeof name, "tulmex.mark.%u", static_cast<unsigned>(mark));
    g_marks[mark] = OpenMachineMutex(name);
  }
  return g_marks[mark];
}

}  // namespace

BOOL TryLockMark(DWORD mark) {
  if (mark >= kMarkCount) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A mark that cannot be had is refused like a held one: no process may take it for itself.
  ::HANDLE mutex = Named(mark, true);
  if (mutex == nullptr) return FALSE;
  switch (::WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without letting go
      return TRUE;
    case WAIT_TIMEOUT:
      ::SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    default:
      return FALSE;
  }
}

void UnlockMark(DWORD mark) {
  if (mark >= kMarkCount) return;
  ::HANDLE mutex = Named(mark, false);
  if (mutex != nullptr) ::ReleaseMutex(mutex);
}

}  // namespace tmx::win32
