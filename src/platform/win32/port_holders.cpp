// Who holds the port, on Windows: the holders' board is not built here (devmon, which reads it,
// runs on Linux), so the library notes nothing and its results are those without the board. Who
// a process is and the time of day are the system's.
#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace tmx::win32 {

void* PortHolderBoard() {
  ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

void GetProcessIdentity(PROCESS_IDENTITY* identity) {
  *identity = PROCESS_IDENTITY{};
  identity->pid = ::GetCurrentProcessId();
  ::FILETIME created{}, ended{}, kernel{}, user{};
  if (::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user))
    identity->start_time = uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  if (n > 0 && n < sizeof path) {
    const char* base = std::strrchr(path, '\\');
    std::snprintf(identity->name, sizeof identity->name, "%s", base != nullptr ? base + 1 : path);
  }
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  ::FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  time->dwLowDateTime = now.dwLowDateTime;
  time->dwHighDateTime = now.dwHighDateTime;
}

}  // namespace tmx::win32
