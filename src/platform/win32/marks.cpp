// The marks: one named mutex each, shared by every process of the machine. Windows gives a mutex
// back (abandoned) when the thread that owns it ends, which is what tells a live holder from one
// that was killed.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

#include <cstdio>
#include <mutex>

namespace tmx::win32 {
namespace {

// One name in every session; systems before Windows 2000 know no "Global\" names and get the
// plain one.
::HANDLE OpenMark(DWORD mark) {
  char name[32];
  std::snprintf(name, sizeof name, "Global\\tulmex.mark.%u", static_cast<unsigned>(mark));
  ::HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name);
  if (mutex == nullptr) mutex = ::CreateMutexA(nullptr, FALSE, name + 7);
  return mutex;
}

struct NamedMarks {
  ::HANDLE mutex[kMarkCount];
  NamedMarks() {
    for (DWORD i = 0; i < kMarkCount; ++i) mutex[i] = OpenMark(i);
  }
};

// Null for a mark whose mutex could not be made.
::HANDLE Named(DWORD mark) {
  static const NamedMarks marks;
  return marks.mutex[mark];
}

// A mark without a mutex is known to this process only. Its holder's thread is watched through a
// handle of it, so that the mark is free again once that thread has ended.
struct LocalMark {
  DWORD owner = 0;
  ::HANDLE thread = nullptr;
};
std::mutex g_local_lock;
LocalMark g_local[kMarkCount];

BOOL TryLockLocal(DWORD mark) {
  std::lock_guard<std::mutex> hold(g_local_lock);
  LocalMark& m = g_local[mark];
  if (m.owner != 0) {
    if (m.thread == nullptr || ::WaitForSingleObject(m.thread, 0) != WAIT_OBJECT_0) {
      ::SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    ::CloseHandle(m.thread);
  }
  m.owner = ::GetCurrentThreadId();
  // Without a handle the mark stays held until it is let go.
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                         &m.thread, SYNCHRONIZE, FALSE, 0))
    m.thread = nullptr;
  return TRUE;
}

void UnlockLocal(DWORD mark) {
  std::lock_guard<std::mutex> hold(g_local_lock);
  LocalMark& m = g_local[mark];
  if (m.owner != ::GetCurrentThreadId()) return;
  if (m.thread != nullptr) ::CloseHandle(m.thread);
  m = LocalMark{};
}

}  // namespace

BOOL TryLockMark(DWORD mark) {
  if (mark >= kMarkCount) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::HANDLE mutex = Named(mark);
  if (mutex == nullptr) return TryLockLocal(mark);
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
  ::HANDLE mutex = Named(mark);
  if (mutex == nullptr) {
    UnlockLocal(mark);
    return;
  }
  ::ReleaseMutex(mutex);
}

}  // namespace tmx::win32
